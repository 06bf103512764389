// A quit while the transcription service works: a file transcription, or the speaker labelling a stop
// starts. Each case runs in a child process (this program), which quits in the middle of the work as the
// application does (the service goes as main returns, then the program's statics) and must end with status
// 0, its input kept as it was. Every line the work writes (the console's, and the process log echoed to
// the console) shows when it ran: one after the line the program's end prints is work that outlived the
// quit.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Diagnostics/EngineLogSink.hpp"
#include "Tonwick/Services/Transcription/AudioResampler.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Tonwick;
using namespace transcriptiontest;

namespace {

constexpr const char* folderVariable = "TONWICK_QUIT_FOLDER";
constexpr const char* quitLine = "quit";
constexpr const char* staticsGoLine = "the program's statics are going";
constexpr const char* endLine = "the program ends";

// Every record of the process log as a console line, after the application's own sink (the session log).
class EchoSink : public foundation::LogSink {
 public:
  explicit EchoSink(std::shared_ptr<foundation::LogSink> next) : next_(std::move(next)) {}
  void write(const foundation::LogRecord& record) override {
    if (record.message.starts_with("Offline segmentation:")) ++segmentations;
    Console::print("[log " + record.category + "] " + record.message);
    if (next_) next_->write(record);
  }
  std::atomic<int> segmentations{0};  // runs of the diarizer's segmentation begun

 private:
  std::shared_ptr<foundation::LogSink> next_;
};

// Made after the process log and the console, so destroyed before them: the first of the program's statics
// to go. Work still running then writes its next line after this one's first.
struct ProgramEnd {
  ~ProgramEnd() {
    Console::print(staticsGoLine);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Console::print(endLine);
  }
};

// The child's set-up, as the application's main makes it: the engine's log in the session log (here also
// echoed), then the statics whose end is watched.
std::shared_ptr<EchoSink> quittingProgram() {
  EngineLogSink::install();
  auto echo = std::make_shared<EchoSink>(foundation::currentLogSink());
  foundation::setLogSink(echo);
  Console::print("the work starts");
  static ProgramEnd end;
  return echo;
}

fs::path quitFolder() {
  const char* folder = std::getenv(folderVariable);
  return folder ? fs::path(folder) : fs::path();
}

// The first held-out recording of several voices, three times over (16 kHz mono).
std::vector<float> voices() {
  const auto once = heldOutRecording().first;
  std::vector<float> samples;
  for (int i = 0; i < 3; ++i) samples.insert(samples.end(), once.begin(), once.end());
  return samples;
}

// A speaker labelling whose work ends only at its token: the application's diarizer for its models, and a
// run that clusters the embeddings of a very long recording again and again. Nothing but the clustering's
// stop at the token ends it: a service that only waited for its work would wait for ever.
class EndlessClustering : public RealModelsDiarizer {
 public:
  std::vector<DiarizedTurn> process(const std::vector<float>&, const std::optional<DiarizationClustering>&,
                                    const foundation::CancellationToken& cancellation) override {
    std::mt19937 rng(9);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> embeddings(8000, std::vector<double>(256));
    for (auto& e : embeddings)
      for (auto& x : e) x = normal(rng);
    for (;;) {
      Sonarch::AHCClustering().cluster(embeddings, 0.6, &cancellation);
      ++clusterings;
    }
  }
  std::atomic<int> clusterings{0};
};

}  // namespace

// Run in a child process by the test below: a file transcription with the small trained model, quit once
// its first window is done and the next is under way.
TEST(QuitDuringWork, DISABLED_FileTranscription) {
  const auto echo = quittingProgram();
  const fs::path audio = quitFolder() / "talk.wav";
  ASSERT_TRUE(fs::exists(audio));
  SpeechHub hub(true);
  ServiceFolders folders;
  auto service = std::make_shared<TranscriptionService>(folders.options(hub.hub.endpoint()));
  service->setSelectedModel("tiny");
  service->setLanguage("en");
  bool finished = false;
  QObject::connect(service.get(), &TranscriptionService::fileTranscriptionFinished, [&] { finished = true; });
  service->transcribeFileToMarkdown(QString::fromStdString(audio.string()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return service->fileTranscriptionProgress() > 0 || finished; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(240))));
  ASSERT_FALSE(finished);
  ASSERT_LT(service->fileTranscriptionProgress(), 1.0);
  Console::print(quitLine);
  service.reset();
}

// Run in a child process by the test below: the speaker labelling a stop starts over its recording, with
// the small speaker models, quit once the diarizer's run has begun.
TEST(QuitDuringWork, DISABLED_SpeakerLabellingAfterAStop) {
  const auto echo = quittingProgram();
  const fs::path recording = quitFolder() / "recording.wav";
  ASSERT_TRUE(fs::exists(recording));
  ServiceFolders folders;
  auto options = folders.options("http://127.0.0.1:9");  // nothing is fetched
  fs::copy(diarizationData / "small", *options.diarizationModelsDirectory, fs::copy_options::recursive);
  auto service = std::make_shared<TranscriptionService>(options);
  service->setDiarizationEnabled(true);
  const TranscriptionResult transcript = transcriptOver(200);
  bool finished = false;
  int segmentationsBefore = 0;
  QObject::connect(service.get(), &TranscriptionService::diarizationStateChanged, [&] {
    if (service->diarizationState().kind == DiarizationState::Kind::processing)
      segmentationsBefore = echo->segmentations.load();
  });
  service->labelRecordingSpeakers(
      transcript, recording,
      [&](TranscriptionResult, TranscriptionServicing::SpeakerLabelling) { finished = true; });
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return finished || (service->diarizationState().kind == DiarizationState::Kind::processing &&
                            echo->segmentations > segmentationsBefore);
      },
      testsupport::sanitizerScaled(std::chrono::seconds(240))));
  ASSERT_FALSE(finished);
  Console::print(quitLine);
  service.reset();
}

// Run in a child process by the test below: the speaker labelling a stop starts, with a run that ends only
// at its token, quit once it has clustered once.
TEST(QuitDuringWork, DISABLED_SpeakerLabellingThatEndsOnlyAtItsToken) {
  const auto echo = quittingProgram();
  const fs::path recording = quitFolder() / "recording.wav";
  ASSERT_TRUE(fs::exists(recording));
  ServiceFolders folders;
  auto options = folders.options("http://127.0.0.1:9");  // nothing is fetched
  fs::copy(diarizationData / "small", *options.diarizationModelsDirectory, fs::copy_options::recursive);
  const auto endless = std::make_shared<EndlessClustering>();
  options.diarizer = endless;
  auto service = std::make_shared<TranscriptionService>(options);
  service->setDiarizationEnabled(true);
  const TranscriptionResult transcript = transcriptOver(200);
  bool finished = false;
  service->labelRecordingSpeakers(
      transcript, recording,
      [&](TranscriptionResult, TranscriptionServicing::SpeakerLabelling) { finished = true; });
  ASSERT_TRUE(testsupport::waitUntil([&] { return finished || endless->clusterings > 0; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(240))));
  ASSERT_FALSE(finished);
  Console::print(quitLine);
  service.reset();
}

TEST(QuitDuringWork, TheProgramEndsCleanlyAndNoWorkOutlivesIt) {
  struct Case {
    const char* name;
    const char* test;
    const char* input;
    std::chrono::milliseconds wait;  // for the child to end by itself
  } cases[] = {
      {"a file transcription", "DISABLED_FileTranscription", "talk.wav", std::chrono::seconds(600)},
      {"the speaker labelling after a stop", "DISABLED_SpeakerLabellingAfterAStop", "recording.wav",
       std::chrono::seconds(600)},
      // Its work would never end on its own: the child ends only when the quit stops it.
      {"a speaker labelling that ends only at its token", "DISABLED_SpeakerLabellingThatEndsOnlyAtItsToken",
       "recording.wav", testsupport::sanitizerScaled(std::chrono::seconds(120))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const foundation::TemporaryDirectory dir("quit-during-work");
    const fs::path input = dir.path() / c.input;
    if (std::string(c.input) == "talk.wav") {
      // Held-out speech twice over: ten windows, so the first is long done before the last.
      const auto speech = testsupport::trainedspeech::heldOut("long-en");
      ASSERT_FALSE(speech.path.empty()) << "the held-out speech (target modelgen_speech_heldout) is missing";
      const auto once = AudioResampler::loadAudioFile(speech.path);
      auto samples = once;
      samples.insert(samples.end(), once.begin(), once.end());
      pipelinetest::writeWav(input, samples);
    } else {
      const auto samples = voices();
      ASSERT_FALSE(samples.empty());
      pipelinetest::writeWav(input, samples);
    }
    const std::string before = foundation::readFile(input);
    const fs::path output = dir.path() / "output";
    testsupport::ChildProcess child(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         std::string("--gtest_filter=QuitDuringWork.") + c.test},
        {std::string(folderVariable) + "=" + dir.path().string()}, false, output);
    const auto status = child.waitFor(c.wait);
    ASSERT_TRUE(status.has_value()) << "the child program did not end";
    const std::string text = foundation::readFile(output);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << text;
    // The quit came in the middle of the work, and nothing of it ran once the statics began to go.
    std::istringstream lines(text);
    std::string line, late;
    bool quit = false, going = false, ended = false;
    while (std::getline(lines, line)) {
      if (line == quitLine) quit = true;
      if (line == endLine) ended = true;
      if (going && !ended && line != endLine) late += line + "\n";
      if (line == staticsGoLine) going = true;
    }
    EXPECT_TRUE(quit) << text;
    EXPECT_TRUE(ended) << text;
    EXPECT_EQ(late, "") << "work ran on after the program's statics began to go";
    // What was there is kept, and nothing half-done is written beside it.
    EXPECT_EQ(foundation::readFile(input), before);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"output", c.input}));
  }
}

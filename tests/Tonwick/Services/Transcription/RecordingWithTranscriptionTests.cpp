// End to end: a player speaks (espeak-ng) into the private sound server's microphone while the recording
// manager records it with live transcription by the real service; at the stop the Markdown transcript
// lies beside the recording, with segments placed on the recording's own time line and speakers from the
// offline diarizer.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "tests/Tonwick/Services/Transcription/MicrophoneRecorder.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/SignalAnalysis.hpp"

using namespace Tonwick;
using namespace transcriptiontest;
using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t i = 0; i <= dirs.size();) {
    const std::size_t j = std::min(dirs.find(':', i), dirs.size());
    if (::access((dirs.substr(i, j - i) + "/" + program).c_str(), X_OK) == 0) return true;
    i = j + 1;
  }
  return false;
}

// Start and end seconds of every "[mm:ss.mmm - mm:ss.mmm]" segment line.
std::vector<std::pair<double, double>> segmentTimes(const std::string& markdown) {
  std::vector<std::pair<double, double>> out;
  const std::regex line(R"(\n\[(\d+):(\d+)\.(\d+) - (\d+):(\d+)\.(\d+)\] )");
  for (std::sregex_iterator it(markdown.begin(), markdown.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    const auto seconds = [&](int i) {
      return std::stod(m[i]) * 60 + std::stod(m[i + 1]) + std::stod(m[i + 2]) / 1000;
    };
    out.emplace_back(seconds(1), seconds(4));
  }
  return out;
}

}  // namespace

// A microphone that keeps saying a sentence, a service with the scripted speech model loaded and a
// recording manager that records the microphone with live transcription.
class RecordingWithTranscription : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::PrivateSoundServer::isAvailable())
        << "the Debian packages pulseaudio and pulseaudio-utils are needed";
    ASSERT_TRUE(onPath("espeak-ng")) << "the Debian package espeak-ng is needed";
    ASSERT_TRUE(onPath("paplay")) << "the Debian package pulseaudio-utils is needed";
    fs::create_directories(folders.root.path() / "home");

    const fs::path speech = folders.root.path() / "speech.wav";
    {
      testsupport::ChildProcess say({"espeak-ng", "-v", "en", "-w", speech.string(),
                                     "Hello world. How are you? The recorder writes down what it hears."},
                                    {}, false);
      ASSERT_EQ(say.waitFor(testsupport::sanitizerScaled(30s)), 0);
    }
    server.emplace();
    auto options = folders.options(hub.hub.endpoint());
    // The offline diarizer's small trained models, in place (nothing is downloaded).
    options.diarizationModelsDirectory = folders.root.path() / "SonarchModels";
    fs::create_directories(*options.diarizationModelsDirectory);
    fs::copy(fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "small",
             *options.diarizationModelsDirectory, fs::copy_options::recursive);
    service = std::make_shared<TranscriptionService>(options);
    service->setSelectedModel("tiny");
    service->setLanguage("en");
    service->setLiveTranscriptionEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return service->isModelLoaded(); }, testsupport::sanitizerScaled(120s)))
        << service->state().message;

    manager = microphoneRecorder(folders, center, service);

    speaker.emplace(std::vector<std::string>{"sh", "-c",
                                             "while :; do paplay --device=" +
                                                 std::string(testsupport::PrivateSoundServer::feedSink) +
                                                 " '" + speech.string() + "'; done"},
                    server->clientEnvironment(), false);
  }

  void TearDown() override {
    if (speaker) speaker->terminate();
  }

  // Records for `seconds` after live transcription has begun, and stops.
  void record(std::chrono::milliseconds time) {
    manager->startRecording();
    ASSERT_TRUE(waitUntil([&] { return !manager->isBusy(); },
                          testsupport::sanitizerScaled(20s)));  // the captures start off this thread
    ASSERT_TRUE(manager->isRecording()) << manager->lastErrorDescriptionText();
    ASSERT_TRUE(waitUntil([&] { return service->state().kind == TranscriptionState::Kind::transcribing; },
                          testsupport::sanitizerScaled(30s)));
    testsupport::spinFor(time);
    manager->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); },
                          testsupport::sanitizerScaled(60s)));
  }

  SpeechHub hub;
  ServiceFolders folders;
  ScopedEnv home{"HOME", (folders.root.path() / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (folders.root.path() / "config").string()};
  std::optional<testsupport::PrivateSoundServer> server;
  NotificationCenter center;
  std::shared_ptr<TranscriptionService> service;
  std::unique_ptr<RecordingManager> manager;
  std::optional<testsupport::ChildProcess> speaker;
};

TEST_F(RecordingWithTranscription, SpokenAudioIsTranscribedLiveAndSavedBesideTheRecording) {
  service->setDiarizationEnabled(true);
  manager->startRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isBusy(); },
                        testsupport::sanitizerScaled(20s)));  // the captures start off this thread
  ASSERT_TRUE(manager->isRecording()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return service->state().kind == TranscriptionState::Kind::transcribing; },
                        testsupport::sanitizerScaled(30s)));
  // The first window (10 s) is transcribed while the recording runs, within 3.5 s of its end: a bound.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      waitUntil([&] { return !service->segments().empty(); }, 10s + testsupport::sanitizerScaled(3500ms)));
  // The recording goes on to 13.5 s of audio at least: a stretch after the first window.
  testsupport::spinFor(std::max<std::chrono::milliseconds>(
      0ms, 13500ms - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           began)));
  manager->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); },
                        testsupport::sanitizerScaled(60s)));
  speaker->terminate();

  const fs::path audioFile = *manager->currentSession()->filePath;
  audio::AudioFileReader reader(audioFile);
  const double fileSeconds = reader.duration();
  const auto recorded = reader.readAll();
  EXPECT_GT(testsupport::SignalAnalysis::rms(recorded.floatChannel(0)), 0.01) << "nothing was spoken";

  fs::path md = audioFile;
  md.replace_extension(".md");
  ASSERT_TRUE(fs::exists(md));
  const std::string text = foundation::readFile(md);
  EXPECT_TRUE(text.starts_with("# Trascrizione: " + audioFile.stem().string() + "\n")) << text;
  EXPECT_NE(text.find("**Lingua**: en\n**Modello**: tiny\n"), std::string::npos) << text;
  // The duration is the recording's length, not the end of its last words.
  const std::smatch duration = [&] {
    std::smatch m;
    std::regex_search(text, m, std::regex(R"(\*\*Durata\*\*: (\d+):(\d+)\n)"));
    return m;
  }();
  ASSERT_EQ(duration.size(), 3u) << text;
  EXPECT_NEAR(std::stoi(duration[1]) * 60 + std::stoi(duration[2]), fileSeconds, 1.01) << text;
  EXPECT_NE(text.find("Hello world"), std::string::npos) << text;
  // One voice: one speaker, found by the offline diarizer on the recorded file.
  EXPECT_NE(text.find("**Partecipanti**: Speaker 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] **Speaker 1**: "), std::string::npos) << text;
  const auto times = segmentTimes(text);
  // A full window (four scripted steps) at the start of the recording, then what the last stretch held.
  ASSERT_GE(times.size(), 8u) << text;
  EXPECT_NEAR(times[0].first, 1.0, 0.5) << text;
  for (std::size_t i = 8; i < times.size(); ++i) EXPECT_GE(times[i].first, 10.5) << text;
  for (const auto& [start, end] : times) {
    EXPECT_LE(start, end);
    EXPECT_LE(end, fileSeconds + 1.5) << text;
  }
}

// The disk fills up between the recording's end and its transcript: the recording stays whole, no
// transcript lies beside it, not even in part, and the user is told why.
TEST_F(RecordingWithTranscription, ATranscriptThatCannotBeSavedIsReportedAndTheRecordingKept) {
  // A file-size limit stands in for a full disk: writes beyond it fail as they would with ENOSPC. It
  // starts once the recording's file is closed (the finished session is published).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  bool limited = false;
  QObject scope;
  QObject::connect(manager.get(), &RecordingManager::currentSessionChanged, &scope, [&] {
    const auto session = manager->currentSession();
    if (limited || !session || !session->endDate) return;
    rlimit small = old;
    small.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &small);
    limited = true;
  });
  record(2500ms);
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(limited);
  EXPECT_FALSE(service->segments().empty()) << "nothing to save: the test shows nothing";

  const fs::path audioFile = *manager->currentSession()->filePath;
  audio::AudioFileReader reader(audioFile);
  EXPECT_GT(reader.duration(), 2.0);
  EXPECT_GT(testsupport::SignalAnalysis::rms(reader.readAll().floatChannel(0)), 0.01);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(audioFile.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{audioFile.filename().string()});
  const std::string message = manager->lastErrorDescriptionText();
  EXPECT_TRUE(message.starts_with("The recording is saved, but its transcript could not be saved: "))
      << message;
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;

  // The next recording, with room again, saves both.
  manager->clearLastError();
  record(1500ms);
  fs::path md = *manager->currentSession()->filePath;
  md.replace_extension(".md");
  EXPECT_TRUE(fs::exists(md));
  EXPECT_FALSE(manager->lastError());
}

// A file is being transcribed when a recording with live transcription starts: the recording's live
// transcription is refused with a word why, and the file's transcript is never saved as the recording's.
TEST_F(RecordingWithTranscription, ARecordingMadeWhileAFileIsTranscribedGetsNoneOfTheFilesTranscript) {
  const fs::path file = folders.root.path() / "long.wav";
  pipelinetest::writeWav(file, pipelinetest::speechLike(60.0));
  bool fileDone = false;
  service->transcribeFile(file,
                          [&](std::optional<TranscriptionResult>, std::exception_ptr) { fileDone = true; });
  manager->startRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isBusy(); },
                        testsupport::sanitizerScaled(20s)));  // the captures start off this thread
  ASSERT_TRUE(manager->isRecording()) << manager->lastErrorDescriptionText();
  EXPECT_EQ(service->liveNotice().toStdString(),
            "Trascrizione di un file in corso: la trascrizione dal vivo non è partita");
  // The file's words are in the service's transcript while the recording runs.
  ASSERT_TRUE(waitUntil([&] { return !service->segments().empty(); }, testsupport::sanitizerScaled(60s)));
  testsupport::spinFor(1000ms);
  manager->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); },
                        testsupport::sanitizerScaled(60s)));
  ASSERT_TRUE(waitUntil([&] { return fileDone; }, testsupport::sanitizerScaled(120s)));

  fs::path md = *manager->currentSession()->filePath;
  md.replace_extension(".md");
  EXPECT_FALSE(fs::exists(md));
}

// Speaker labels asked for, their models not downloaded: the stop saves the transcript at once without
// them, fetches nothing, and says why.
TEST_F(RecordingWithTranscription, WithoutSpeakerModelsTheTranscriptIsSavedAtOnceWithoutSpeakers) {
  fs::remove_all(folders.root.path() / "SonarchModels");
  fs::create_directories(folders.root.path() / "SonarchModels");
  service->setDiarizationEnabled(true);
  const auto requests = hub.hub.requests().size();
  record(2500ms);
  EXPECT_EQ(hub.hub.requests().size(), requests);
  EXPECT_EQ(service->speakerLabelling().toStdString(), "withoutSpeakers");
  EXPECT_EQ(service->speakerLabellingMessage().toStdString(),
            "the speaker models are not downloaded (Settings, Transcription)");
  fs::path md = *manager->currentSession()->filePath;
  md.replace_extension(".md");
  ASSERT_TRUE(fs::exists(md));
  const std::string text = foundation::readFile(md);
  EXPECT_NE(text.find("Hello world"), std::string::npos) << text;
  EXPECT_EQ(text.find("Partecipanti"), std::string::npos) << text;
}

// The application with the real transcription service (the small model trained on synthetic speech,
// placed by hand, nothing downloaded) in a real window on a private X server, recording speech played
// through the private sound server: what the window says of a recording's speaker labels, the transcript
// kept while a recording runs (and after the process is told to end), and the file manager's answer.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QQmlProperty>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Transcription/SpeakerDiarizationService.hpp"
#include "Tonwick/Services/Transcription/TranscriptionService.hpp"
#include "Tonwick/Views/MainWindow/MainWindowModel.hpp"
#include "tests/Tonwick/App/AppHarness.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TrainedSpeech.hpp"

using namespace std::chrono_literals;
using apptest::AppHarness;
namespace fs = std::filesystem;
namespace speech = testsupport::trainedspeech;

namespace {

QString text(QQuickItem* item) {
  return item ? QQmlProperty::read(item, "text").toString() : QString();
}

void screenshot(const AppHarness& h, QQuickWindow* window, const char* name) {
  const QString dir = qEnvironmentVariable("TONWICK_SCREENSHOT_DIR");
  if (!dir.isEmpty()) h.grab(window, dir + "/" + name + ".png");
}

// A diarizer whose models are at hand and whose runs go as the test says: fail, find two voices, or find
// none.
class ScriptedDiarizer : public Tonwick::OfflineDiarizing {
 public:
  enum class Run { fails, findsTwoVoices, findsNone };
  std::atomic<Run> next{Run::findsTwoVoices};
  std::atomic<int> runs{0};

  void prepareModels(const fs::path&, const foundation::CancellationToken&, bool) override {}
  bool hasModels(const fs::path&) override { return true; }
  std::vector<Tonwick::DiarizedTurn> process(const std::vector<float>& samples,
                                             const std::optional<Tonwick::DiarizationClustering>&,
                                             const foundation::CancellationToken&) override {
    ++runs;
    const float seconds = float(samples.size()) / 16000;
    switch (next.load()) {
      case Run::fails:
        throw std::runtime_error("not enough memory for the speaker embeddings");
      case Run::findsNone:
        return {};
      case Run::findsTwoVoices:
        break;
    }
    return {{"A", 0, seconds / 2}, {"B", seconds / 2, seconds}};
  }
};

class TranscriptWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(speech::heldOutFolder / "manifest.json"))
        << "the held-out speech (target modelgen_speech_heldout) needs the Debian packages espeak-ng and sox";
    // The model placed by hand where a download puts it; no hub answers.
    speech::assembleModelFolder(root.path() / "WhisperModels" / "models" / "corvaneco" / "parlatrix-coreml" /
                                "openai_whisper-tiny");
    Tonwick::TranscriptionService::Options o;
    o.settings = std::make_shared<QSettings>(
        QString::fromStdString((root.path() / "Transcription.conf").string()), QSettings::IniFormat);
    o.modelsDirectory = root.path() / "WhisperModels";
    o.hubEndpoint = "http://127.0.0.1:9";
    o.documentsDirectory = root.path() / "Documents";
    o.diarizationModelsDirectory = root.path() / "SonarchModels";
    o.diarizer = diarizer;
    service = std::make_shared<Tonwick::TranscriptionService>(o);
    service->setSelectedModel("tiny");
    service->setLanguage("en");
    service->setDiarizationEnabled(true);
    service->setLiveTranscriptionEnabled(true);
    harness = std::make_unique<AppHarness>(
        AppHarness::Options{.transcription = service.get(), .servicing = service});
    AppHarness& h = *harness;
    ASSERT_TRUE(h.waitUntil([&] { return service->isModelLoaded(); }, testsupport::sanitizerScaled(60s)))
        << service->state().message;
    ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2; }, testsupport::sanitizerScaled(15s)));
    ASSERT_NE(h.waitForItem("mainView"), nullptr);
    ASSERT_TRUE(h.waitUntil([&] { return h.window()->isExposed(); }));
    h.click(h.waitForItem("sourcePickerButton"));
    QQuickItem* row = h.waitForItem("sourceRow_system-audio", testsupport::sanitizerScaled(15s));
    ASSERT_NE(row, nullptr);
    h.click(row);
    ASSERT_TRUE(h.waitUntil([&] { return h.app().mainModel().sourceId() == "system-audio"; }));
  }
  void TearDown() override {
    harness.reset();
    service.reset();
  }

  // Plays the held-out English speech through the sound server (the whole system is recorded).
  std::unique_ptr<testsupport::ChildProcess> playSpeech() {
    return std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"paplay", speech::heldOut("en").path.string()},
        harness->server()->clientEnvironment(), false);
  }

  // Records `seconds` of the speech with the record button and stops with the floating bar's button; the
  // recording's file, once the stop has ended.
  QString record(std::chrono::milliseconds length) {
    AppHarness& h = *harness;
    auto& model = h.app().mainModel();
    auto player = playSpeech();
    h.click(h.item("recordButton"));
    EXPECT_TRUE(h.waitUntil([&] { return model.isRecording() && h.bar()->isVisible(); }));
    h.settle(length);
    h.click(h.item("barStopButton"));
    EXPECT_TRUE(h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); },
                            testsupport::sanitizerScaled(60s)));
    EXPECT_NE(h.waitForItem("savedFileRow"), nullptr);
    return model.savedFilePath();
  }

  // The transcript in the recordings folder, if there is one.
  QString keptTranscript() const {
    const QStringList md = QDir(harness->outputFolder()).entryList({"*.md"}, QDir::Files);
    return md.isEmpty() ? QString() : QDir(harness->outputFolder()).filePath(md[0]);
  }

  static QString markdownBeside(const QString& audio) {
    const QFileInfo info(audio);
    return info.path() + "/" + info.completeBaseName() + ".md";
  }

  QTemporaryDir dir;
  foundation::TemporaryDirectory root{"transcript-window"};
  std::shared_ptr<ScriptedDiarizer> diarizer = std::make_shared<ScriptedDiarizer>();
  std::shared_ptr<Tonwick::TranscriptionService> service;
  std::unique_ptr<AppHarness> harness;
};

}  // namespace

// "Recording saved" says why a transcript has no speaker labels only when this recording's own labelling
// says so: not with a failure an earlier recording left in the service, not for a recording made with
// speaker labels off, and not under labels that were found. A run that finds no voice says so.
TEST_F(TranscriptWindowTest, TheSavedRowGivesOnlyThisRecordingsReasonForMissingSpeakers) {
  AppHarness& h = *harness;
  struct Step {
    const char* name;
    bool identify;
    ScriptedDiarizer::Run run;
    const char* notice;  // empty: no notice shows
  };
  const Step steps[] = {
      {"the labelling fails", true, ScriptedDiarizer::Run::fails,
       "not enough memory for the speaker embeddings"},
      {"speaker labels switched off after that failure", false, ScriptedDiarizer::Run::findsTwoVoices, ""},
      {"the next labelling finds two voices", true, ScriptedDiarizer::Run::findsTwoVoices, ""},
      {"a labelling that finds no voice", true, ScriptedDiarizer::Run::findsNone, "no speaker was found"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    service->setDiarizationEnabled(step.identify);
    diarizer->next = step.run;
    const QString audio = record(3500ms);
    const QString md = markdownBeside(audio);
    ASSERT_TRUE(QFileInfo::exists(md)) << "no transcript beside " << audio.toStdString();
    const std::string transcript = foundation::readFile(md.toStdString());
    // The transcript's length is the recording's.
    const double seconds = audio::AudioFileReader(audio.toStdString()).duration();
    EXPECT_NE(transcript.find("**Durata**: " + Tonwick::TranscriptionResult::formatDuration(seconds) + "\n"),
              std::string::npos)
        << seconds << " s recorded\n"
        << transcript;
    EXPECT_EQ(transcript.find("**Partecipanti**") != std::string::npos,
              step.identify && step.run == ScriptedDiarizer::Run::findsTwoVoices)
        << transcript;
    h.settle(300ms);
    QQuickItem* notice = h.item("speakerNotice");
    if (*step.notice) {
      ASSERT_NE(notice, nullptr) << "nothing says why the transcript has no speaker labels";
      EXPECT_TRUE(text(notice).contains(step.notice)) << text(notice).toStdString();
      screenshot(
          h, h.window(),
          step.run == ScriptedDiarizer::Run::fails ? "saved-labelling-failed" : "saved-no-speaker-found");
    } else {
      EXPECT_EQ(notice, nullptr) << "a reason that is not this recording's: " << text(notice).toStdString();
      if (step.identify) screenshot(h, h.window(), "saved-with-speakers");
    }
  }
}

// While a recording with live transcription runs, the transcript made so far is kept beside it: a process
// that ends before the stop (told to end, a logout) leaves it there.
TEST_F(TranscriptWindowTest, TheTranscriptSoFarIsBesideTheRecordingWhileItRuns) {
  AppHarness& h = *harness;
  auto& model = h.app().mainModel();
  auto player = playSpeech();
  h.click(h.item("recordButton"));
  ASSERT_TRUE(h.waitUntil([&] { return model.isRecording() && h.bar()->isVisible(); }));
  // The first window is transcribed after 10 s.
  QString md;
  ASSERT_TRUE(
      h.waitUntil([&] { return !(md = keptTranscript()).isEmpty(); }, testsupport::sanitizerScaled(30s)))
      << "nothing kept while recording";
  EXPECT_TRUE(model.isRecording());
  const std::string kept = foundation::readFile(md.toStdString());
  EXPECT_NE(kept.find("## Segmenti con Timestamp"), std::string::npos) << kept;
  std::size_t words = 0;
  for (const auto& w : speech::normalizedWords(kept.substr(kept.find("## Testo Completo"))))
    words += w.size() > 2 ? 1 : 0;
  EXPECT_GE(words, 5u) << kept;
  h.click(h.item("barStopButton"));
  ASSERT_TRUE(h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); },
                          testsupport::sanitizerScaled(60s)));
  EXPECT_TRUE(QFileInfo::exists(md));
}

// The same in a separate process told to end with SIGTERM while it records: the audio file is finished
// and the transcript made so far is beside it. The child is this test program, running the application
// as above until the first window is transcribed.
TEST_F(TranscriptWindowTest, DISABLED_RecordUntilTold) {
  AppHarness& h = *harness;
  auto& model = h.app().mainModel();
  auto player = playSpeech();
  h.click(h.item("recordButton"));
  ASSERT_TRUE(h.waitUntil([&] { return model.isRecording(); }));
  ASSERT_TRUE(h.waitUntil([&] { return !service->segments().empty(); }, testsupport::sanitizerScaled(30s)));
  h.settle(1500ms);  // at least one look at the transcript since the words came
  const QStringList audio = QDir(h.outputFolder()).entryList({"*.wav"}, QDir::Files);
  ASSERT_EQ(audio.size(), 1) << audio.join(", ").toStdString();
  std::ofstream(qEnvironmentVariable("TONWICK_CHILD_REPORT").toStdString())
      << QDir(h.outputFolder()).filePath(audio[0]).toStdString() << "\n";
  h.waitUntil([] { return false; }, testsupport::sanitizerScaled(120s));  // until the signal
}

namespace {

// The processes below `pid` (its display, its sound server), found through /proc.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    std::istringstream(line.substr(close + 1)) >> state >> parent;
    if (parent == pid) {
      const pid_t child = std::stoi(name);
      found.push_back(child);
      for (pid_t below : descendants(child)) found.push_back(below);
    }
  }
  return found;
}

}  // namespace

TEST(QuitWhileRecording, SigtermKeepsTheLiveTranscriptBesideTheRecording) {
  QTemporaryDir dir;
  const QString report = dir.filePath("report");
  testsupport::ChildProcess child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=TranscriptWindowTest.DISABLED_RecordUntilTold"},
      {"TONWICK_CHILD_REPORT=" + report.toStdString(), "TMPDIR=" + dir.path().toStdString()}, false);
  // A process ended by a signal leaves its display and sound server behind: they are ended here.
  struct EndHelpers {
    std::vector<pid_t> pids;
    ~EndHelpers() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  } helpers;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::sanitizerScaled(120s);
  while (!QFileInfo(report).size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_GT(QFileInfo(report).size(), 0) << "the child never reached its recording's first words";
  std::string audio;
  {
    std::ifstream in(report.toStdString());
    std::getline(in, audio);
  }
  helpers.pids = descendants(child.pid());
  ::kill(child.pid(), SIGTERM);
  ASSERT_TRUE(child.waitFor(testsupport::sanitizerScaled(30s)).has_value())
      << "the program did not end on SIGTERM";
  ASSERT_TRUE(fs::exists(audio));
  EXPECT_GT(fs::file_size(audio), 44u);
  fs::path md = audio;
  md.replace_extension(".md");
  ASSERT_TRUE(fs::exists(md)) << "the live transcript was lost";
  const std::string kept = foundation::readFile(md);
  EXPECT_NE(kept.find("## Segmenti con Timestamp"), std::string::npos) << kept;
}

// "Show in File Manager" where no file manager runs and xdg-open goes on trying its fallbacks for a long
// time: the window says so, with the path, within a second or two.
TEST_F(TranscriptWindowTest, ShowInFileManagerAnswersAtOnceWhenNothingCanShowTheFolder) {
  AppHarness& h = *harness;
  service->setLiveTranscriptionEnabled(false);
  const QString audio = record(1500ms);
  QTemporaryDir programs;
  {
    std::ofstream(programs.filePath("xdg-open").toStdString()) << "#!/bin/sh\nexec sleep 30\n";
    std::ofstream(programs.filePath("xdg-mime").toStdString()) << "#!/bin/sh\nexit 0\n";
  }
  for (const char* name : {"xdg-open", "xdg-mime"})
    fs::permissions(programs.filePath(name).toStdString(), fs::perms::owner_all);
  testsupport::ScopedEnvironment path("PATH", programs.path().toStdString() + ":/usr/bin:/bin");
  const auto clicked = std::chrono::steady_clock::now();
  h.click(h.waitForItem("revealButton"));
  QQuickItem* message = h.waitForItem("revealFailedText", testsupport::sanitizerScaled(15s));
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_NE(message, nullptr) << "nothing said that no file manager answered";
  EXPECT_TRUE(text(message).contains(audio)) << text(message).toStdString();
  EXPECT_LT(answered - clicked, 4s) << "the answer came after "
                                    << std::chrono::duration<double>(answered - clicked).count() << " s";
  h.click(h.waitForItem("revealFailedOkButton"));
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  return apptest::runApplication(argc, argv, false, [] { return RUN_ALL_TESTS(); });
}

// End to end with the small speech model trained on synthetic speech: a player speaks held-out sentences
// (voices and word orders the model never met) once into the private sound server's microphone while the
// recording manager records it with live transcription, and the Markdown transcript beside the recording
// holds their words; a held-out file transcribed through the service holds them too.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "tests/Tonwick/Services/Transcription/MicrophoneRecorder.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Tonwick;
using namespace transcriptiontest;
using namespace std::chrono_literals;
using testsupport::waitUntil;

class RecordingHeldOutSpeech : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::PrivateSoundServer::isAvailable())
        << "the Debian packages pulseaudio and pulseaudio-utils are needed";
    ASSERT_TRUE(fs::exists(testsupport::trainedspeech::heldOutFolder / "manifest.json"))
        << "the held-out speech (target modelgen_speech_heldout) needs the Debian packages espeak-ng and sox";
    fs::create_directories(folders.root.path() / "home");
    server.emplace();
    service = std::make_shared<TranscriptionService>(folders.options(hub.hub.endpoint()));
    service->setSelectedModel("tiny");
    service->setLanguage("en");
    service->setLiveTranscriptionEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return service->isModelLoaded(); }, testsupport::sanitizerScaled(120s)))
        << service->state().message;

    manager = microphoneRecorder(folders, center, service);
  }

  SpeechHub hub{true};
  ServiceFolders folders;
  ScopedEnv home{"HOME", (folders.root.path() / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (folders.root.path() / "config").string()};
  std::optional<testsupport::PrivateSoundServer> server;
  NotificationCenter center;
  std::shared_ptr<TranscriptionService> service;
  std::unique_ptr<RecordingManager> manager;
};

namespace {

// The words of a Markdown transcript's timed segments, in order.
std::vector<std::string> transcriptWords(const std::string& text) {
  std::vector<std::string> heard;
  const std::regex line(R"(\n\[\d+:\d+\.\d+ - \d+:\d+\.\d+\] ([^\n]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    const auto words = testsupport::trainedspeech::normalizedWords((*it)[1]);
    heard.insert(heard.end(), words.begin(), words.end());
  }
  return heard;
}

// The service transcribes a recording in fixed 10 s windows, so a word that straddles an edge is cut in
// two, and where the edge falls in the speech depends on when the player starts after the recording. On a
// short file one such word decides the error bound, so the player starts when the first edge falls in the
// middle of the pause around the file's 10 s (the file's own 10 s cut is what the file tests check). The
// delay counts from the recording's start: the player's own start takes a few milliseconds here.
std::chrono::milliseconds playerDelay(const testsupport::trainedspeech::HeldOutFile& file) {
  constexpr double edge = 10.0;
  double pauseStart = 0, pauseEnd = 0;  // no pause found: the check below fails
  for (std::size_t i = 0; i + 1 < file.sentences.size(); ++i)
    if (file.sentences[i].end <= edge && file.sentences[i + 1].start > file.sentences[i].end) {
      pauseStart = file.sentences[i].end;
      pauseEnd = file.sentences[i + 1].start;
    }
  EXPECT_GE(pauseEnd - pauseStart, 0.3) << "the held-out file pauses between its sentences before 10 s";
  const double delay = edge - (pauseStart + pauseEnd) / 2;
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, delay) * 1000));
}

}  // namespace

TEST_F(RecordingHeldOutSpeech, TheMarkdownTranscriptHoldsTheSpokenWords) {
  namespace speech = testsupport::trainedspeech;
  const auto said = speech::heldOut("en");
  const auto delay = playerDelay(said);
  manager->startRecording();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return !manager->isBusy(); },
                        testsupport::sanitizerScaled(20s)));  // the captures start off this thread
  ASSERT_TRUE(manager->isRecording()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return service->state().kind == TranscriptionState::Kind::transcribing; },
                        testsupport::sanitizerScaled(30s)));
  waitUntil([&] { return std::chrono::steady_clock::now() >= started + delay; },
            testsupport::sanitizerScaled(30s));
  {
    testsupport::ChildProcess player(
        {"paplay", "--device=" + std::string(testsupport::PrivateSoundServer::feedSink), said.path.string()},
        server->clientEnvironment(), false);
    // The player ends when the file has been played through the server.
    ASSERT_TRUE(waitUntil([&] { return !player.isRunning(); }, testsupport::sanitizerScaled(120s)));
  }
  testsupport::spinFor(1500ms);  // the last words reach the recording
  manager->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); },
                        testsupport::sanitizerScaled(120s)));

  fs::path md = *manager->currentSession()->filePath;
  md.replace_extension(".md");
  ASSERT_TRUE(fs::exists(md));
  const std::string text = foundation::readFile(md);
  EXPECT_NE(text.find("**Lingua**: en\n**Modello**: tiny\n"), std::string::npos) << text;
  const auto heard = transcriptWords(text);
  EXPECT_LE(speech::wordErrorRate(said.words(), heard), 0.05)
      << "heard: " << speech::joinedWords(heard) << "\nsaid:  " << speech::joinedWords(said.words()) << "\n"
      << text;
}

// An existing file transcribed to Markdown through the service comes back as its words, whatever the
// language setting: left to the model, or set, which gives the model the service's previous-text prompt for
// the language (none for English), with the user's vocabulary prompt after it where one is set.
struct FileSetting {
  const char* file;
  const char* language;
  const char* vocabulary;
};

void PrintTo(const FileSetting& s, std::ostream* out) {
  *out << s.file << " file, language " << s.language << ", vocabulary \"" << s.vocabulary << '"';
}

class FileHeldOutSpeech : public testing::TestWithParam<FileSetting> {};

TEST_P(FileHeldOutSpeech, TheMarkdownBesideTheFileHoldsItsWords) {
  namespace speech = testsupport::trainedspeech;
  const FileSetting setting = GetParam();
  ASSERT_TRUE(fs::exists(speech::heldOutFolder / "manifest.json"))
      << "the held-out speech (target modelgen_speech_heldout) needs the Debian packages espeak-ng and sox";
  SpeechHub hub{true};
  ServiceFolders folders;
  TranscriptionService service(folders.options(hub.hub.endpoint()));
  service.setSelectedModel("tiny");
  service.setLanguage(setting.language);
  service.setVocabularyPrompt(setting.vocabulary);
  const auto said = speech::heldOut(setting.file);
  const fs::path file =
      folders.root.path() / ("held-out-" + std::string(setting.file) + said.path.extension().string());
  fs::copy_file(said.path, file, fs::copy_options::overwrite_existing);
  QString markdown, failure;
  bool finished = false;
  QObject::connect(&service, &TranscriptionService::fileTranscriptionFinished,
                   [&](const QString&, const QString& path, const QString& error) {
                     markdown = path;
                     failure = error;
                     finished = true;
                   });
  service.transcribeFileToMarkdown(QString::fromStdString(file.string()));
  ASSERT_TRUE(waitUntil([&] { return finished; }, testsupport::sanitizerScaled(300s)));
  ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
  const std::string text = foundation::readFile(markdown.toStdString());
  // Left to the model, the language it found.
  const std::string language = std::string(setting.language) == "auto" ? setting.file : setting.language;
  EXPECT_NE(text.find("**Lingua**: " + language + "\n**Modello**: tiny\n"), std::string::npos) << text;
  const auto heard = transcriptWords(text);
  EXPECT_LE(speech::wordErrorRate(said.words(), heard), 0.05)
      << "heard: " << speech::joinedWords(heard) << "\nsaid:  " << speech::joinedWords(said.words()) << "\n"
      << text;
}

INSTANTIATE_TEST_SUITE_P(Settings, FileHeldOutSpeech,
                         testing::Values(FileSetting{"en", "auto", ""}, FileSetting{"it", "auto", ""},
                                         FileSetting{"en", "en", ""}, FileSetting{"it", "it", ""},
                                         FileSetting{"en", "en", "garden, candle, mirror"},
                                         FileSetting{"it", "it", "giardino, candela, specchio"}),
                         [](const testing::TestParamInfo<FileSetting>& info) {
                           const FileSetting& s = info.param;
                           return std::string(s.file) + "_language_" + s.language +
                                  (*s.vocabulary ? "_with_vocabulary" : "");
                         });

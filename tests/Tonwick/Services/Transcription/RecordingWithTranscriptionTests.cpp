// End to end: a player speaks (espeak-ng) into the private sound server's microphone while the recording
// manager records it with live transcription by the real service; at the stop the Markdown transcript
// lies beside the recording, with segments placed on the recording's own time line and speakers from the
// offline diarizer.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/PrivateSoundServer.hpp"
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

TEST(RecordingWithTranscription, SpokenAudioIsTranscribedLiveAndSavedBesideTheRecording) {
  ASSERT_TRUE(testsupport::PrivateSoundServer::isAvailable())
      << "the Debian packages pulseaudio and pulseaudio-utils are needed";
  ASSERT_TRUE(onPath("espeak-ng")) << "the Debian package espeak-ng is needed";
  ASSERT_TRUE(onPath("paplay")) << "the Debian package pulseaudio-utils is needed";

  SpeechHub hub;
  ServiceFolders folders;
  ScopedEnv home("HOME", (folders.root.path() / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (folders.root.path() / "config").string());
  fs::create_directories(folders.root.path() / "home");

  const fs::path speech = folders.root.path() / "speech.wav";
  {
    testsupport::ChildProcess say({"espeak-ng", "-v", "en", "-w", speech.string(),
                                   "Hello world. How are you? The recorder writes down what it hears."},
                                  {}, false);
    ASSERT_EQ(say.waitFor(30s), 0);
  }

  testsupport::PrivateSoundServer server;
  NotificationCenter center;
  auto options = folders.options(hub.hub.endpoint());
  // The offline diarizer's small trained models, in place (nothing is downloaded).
  options.diarizationModelsDirectory = folders.root.path() / "SonarchModels";
  fs::create_directories(*options.diarizationModelsDirectory);
  fs::copy(fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "small",
           *options.diarizationModelsDirectory, fs::copy_options::recursive);
  auto service = std::make_shared<TranscriptionService>(options);
  service->setSelectedModel("tiny");
  service->setDiarizationEnabled(true);
  service->setLanguage("en");
  service->setLiveTranscriptionEnabled(true);
  ASSERT_TRUE(waitUntil([&] { return service->isModelLoaded(); }, 120s)) << service->state().message;

  auto manager =
      std::make_unique<RecordingManager>(QString::fromStdString(folders.settingsFile().string()), &center);
  manager->setOutputDirectoryPath((folders.root.path() / "out").string());
  AudioDeviceInfo microphone;
  microphone.uid = testsupport::PrivateSoundServer::microphoneSource;
  microphone.name = "Test Microphone";
  microphone.isInput = true;
  manager->setSelectedSource(AudioSource::audioDevice(microphone));
  manager->setTranscriptionService(service);

  testsupport::ChildProcess speaker(
      {"sh", "-c",
       "while :; do paplay --device=" + std::string(testsupport::PrivateSoundServer::feedSink) + " '" +
           speech.string() + "'; done"},
      server.clientEnvironment(), false);

  manager->startRecording();
  ASSERT_TRUE(manager->isRecording()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(
      waitUntil([&] { return service->state().kind == TranscriptionState::Kind::transcribing; }, 30s));
  testsupport::spinFor(13500ms);
  // A window has been transcribed while the recording runs.
  EXPECT_FALSE(service->segments().empty());
  manager->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 60s));
  speaker.terminate();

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

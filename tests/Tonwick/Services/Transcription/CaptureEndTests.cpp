// A recording of a player (a shell loop of paplay) whose speech is transcribed live, with speaker labels on:
// when the player is killed, the capture ends once the application counts as quit, and the stop that this
// begins finishes at once, whatever the live transcription's model is doing; so does the user's own stop.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Capture/PulseClient.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Audio/AppAudioCapture.hpp"
#include "Tonwick/Services/Audio/CaptureError.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "Tonwick/Services/SourceDiscovery/ApplicationIdentity.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Tonwick;
using namespace transcriptiontest;
using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

// What the live transcription's model does when the recording ends, and who ends it.
struct Ending {
  const char* name;
  bool modelDownloading;  // still coming from the hub (held there), not yet on disk
  bool playerKilled;      // the capture ends by itself; otherwise the user stops
};

void PrintTo(const Ending& e, std::ostream* out) {
  *out << e.name;
}

// Far above what a stop takes on a loaded machine (the last window transcribed and the speakers labelled),
// scaled with the sanitizer's slowdown; always below the live transcription's own limit for a stop (30 s for
// this model), so that a stop that waited for it still fails.
const auto atOnce = std::min<std::chrono::milliseconds>(testsupport::sanitizerScaled(10s), 25s);

}  // namespace

class CaptureEnd : public testing::TestWithParam<Ending> {
 protected:
  void SetUp() override {
    TONWICK_REQUIRE_SOUND_SERVER();
    ASSERT_TRUE(fs::exists(testsupport::trainedspeech::heldOutFolder / "manifest.json"))
        << "the held-out speech (target modelgen_speech_heldout) needs the Debian packages espeak-ng and sox";
    ASSERT_TRUE(fs::exists(diarization / "speaker-diarization-coreml"))
        << "build the modelgen_diarization target (needs espeak-ng and python3-torch)";
    // The player counts as quit after a second without its process here (a user's player is given half
    // a minute).
    AppAudioCapture::setGoneAfterSeconds(1.0);
    fs::create_directories(folders.root.path() / "home");
    fs::copy(diarization, folders.root.path() / "SonarchModels", fs::copy_options::recursive);
    server.emplace();
    if (GetParam().modelDownloading) hub.hub.holdDownloads("AudioEncoder");
    service = std::make_shared<TranscriptionService>(folders.options(hub.hub.endpoint()));
    service->setSelectedModel("tiny");
    service->setLanguage("en");
    service->setDiarizationEnabled(true);
    service->setLiveTranscriptionEnabled(true);
    if (GetParam().modelDownloading) {
      ASSERT_TRUE(waitUntil([&] { return hub.hub.heldDownloads() > 0; }, testsupport::sanitizerScaled(30s)));
    } else {
      ASSERT_TRUE(waitUntil([&] { return service->isModelLoaded(); }, testsupport::sanitizerScaled(120s)))
          << service->state().message;
    }
  }
  void TearDown() override {
    if (manager) {
      manager->stopRecording();
      waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); },
                testsupport::sanitizerScaled(60s));
    }
    hub.hub.releaseDownloads();
    manager.reset();
    service.reset();
    AppAudioCapture::setGoneAfterSeconds(AppAudioCapture::applicationGoneSeconds);
  }

  const fs::path diarization = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "small";
  SpeechHub hub{true};
  ServiceFolders folders;
  ScopedEnv home{"HOME", (folders.root.path() / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (folders.root.path() / "config").string()};
  std::optional<testsupport::PrivateSoundServer> server;
  NotificationCenter center;
  std::shared_ptr<TranscriptionService> service;
  std::unique_ptr<RecordingManager> manager;
};

TEST_P(CaptureEnd, TheStopFinishesAtOnce) {
  const Ending ending = GetParam();
  const auto said = testsupport::trainedspeech::heldOut("en");
  testsupport::ChildProcess loop({"sh", "-c", "while true; do paplay '" + said.path.string() + "'; done"},
                                 server->clientEnvironment(), false);
  // The player as the source list offers it: the application of its playback stream.
  std::optional<AppInfo> player;
  capture::PulseClient probe("Test probe");
  const auto findPlayer = [&] {
    for (const auto& input : probe.sinkInputs())
      if (input.applicationName == "paplay") return std::optional<capture::SinkInputInfo>(input);
    return std::optional<capture::SinkInputInfo>();
  };
  ASSERT_TRUE(waitUntil([&] { return findPlayer().has_value(); }, testsupport::sanitizerScaled(10s)))
      << "paplay does not play";
  player = applicationOfStream(*findPlayer());

  manager =
      std::make_unique<RecordingManager>(QString::fromStdString(folders.settingsFile().string()), &center);
  manager->setOutputDirectoryPath((folders.root.path() / "out").string());
  manager->setSelectedSource(AudioSource::application(*player));
  manager->setTranscriptionService(service);
  manager->startRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isBusy(); }, testsupport::sanitizerScaled(20s)));
  ASSERT_TRUE(manager->isRecording()) << manager->lastErrorDescriptionText();
  testsupport::spinFor(3s);  // speech reaches the file and the live transcription

  if (ending.playerKilled) {
    // The shell first, so that it starts no other player.
    ::kill(loop.pid(), SIGKILL);
    if (const auto playing = findPlayer()) ::kill(static_cast<pid_t>(playing->processId), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return manager->isBusy() || !manager->isRecording(); },
                          testsupport::sanitizerScaled(20s)))
        << "the recording did not end with its player";
    EXPECT_EQ(manager->lastError() ? manager->lastErrorDescriptionText() : "",
              CaptureError(CaptureError::Case::captureEnded).what());
  } else {
    manager->stopRecording();
  }
  const auto stopBegan = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); },
                        testsupport::sanitizerScaled(60s)));
  const auto stopTook = Clock::now() - stopBegan;
  EXPECT_LT(stopTook, atOnce) << "the stop took " << std::chrono::duration<double>(stopTook).count() << " s";

  // Everything recorded is kept.
  ASSERT_TRUE(manager->currentSession() && manager->currentSession()->filePath)
      << manager->lastErrorDescriptionText();
  const fs::path file = *manager->currentSession()->filePath;
  EXPECT_GT(audio::AudioFileReader(file).duration(), 2.5);
  fs::path markdown = file;
  markdown.replace_extension(".md");
  const auto entries = SessionLogger::shared().entries();
  const bool toldWhy = std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.message ==
           "Live transcription stopped without a transcript: the model tiny is still downloading";
  });
  if (ending.modelDownloading) {
    // No transcript, and the log says why.
    EXPECT_FALSE(fs::exists(markdown));
    EXPECT_TRUE(toldWhy);
  } else {
    // The last window was transcribed with the loaded model: the transcript holds words that were said.
    ASSERT_TRUE(fs::exists(markdown));
    const std::string text = foundation::readFile(markdown);
    const auto heard = testsupport::trainedspeech::normalizedWords(text);
    const auto spoken = said.sentences.front().words;
    EXPECT_TRUE(std::any_of(spoken.begin(), spoken.end(), [&](const std::string& word) {
      return std::find(heard.begin(), heard.end(), word) != heard.end();
    })) << text;
    EXPECT_FALSE(toldWhy);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, CaptureEnd,
                         testing::Values(Ending{"PlayerKilledModelLoaded", false, true},
                                         Ending{"PlayerKilledModelStillDownloading", true, true},
                                         Ending{"UserStopsModelStillDownloading", true, false}),
                         [](const testing::TestParamInfo<Ending>& info) { return info.param.name; });

// Application, system and device capture, and the mixer, against a private sound server.
#include <gtest/gtest.h>

#include <QStandardPaths>
#include <cmath>
#include <fstream>
#include <future>

#include "Platform/Capture/PulseClient.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Services/Audio/AppAudioCapture.hpp"
#include "Tonwick/Services/Audio/AudioFileWriter.hpp"
#include "Tonwick/Services/Audio/AudioMixer.hpp"
#include "Tonwick/Services/Audio/CaptureError.hpp"
#include "Tonwick/Services/Audio/DeviceAudioCapture.hpp"
#include "Tonwick/Services/Audio/DeviceCaptureError.hpp"
#include "tests/Tonwick/Services/Audio/CaptureRecorder.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/SignalAnalysis.hpp"

using namespace Tonwick;
using testsupport::PrivateSoundServer;
using testsupport::SignalAnalysis;
using testsupport::waitUntil;
using Tonwick::testing::CaptureRecorder;
using namespace std::chrono_literals;

namespace {

template <typename Error>
typename Error::Case caseOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Error& error) {
    return error.errorCase();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected error: " << other.what();
  }
  return {};
}

template <typename Error, typename F>
typename Error::Case caseThrown(F&& f) {
  try {
    f();
  } catch (const Error& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

AppInfo appOf(const testsupport::TonePlayer& player) {
  return AppInfo(player.options().applicationName, player.options().applicationId, player.processId());
}

AudioDeviceInfo deviceNamed(const std::string& uid) {
  AudioDeviceInfo d;
  d.uid = uid;
  d.name = uid;
  d.isInput = true;
  return d;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TONWICK_REQUIRE_SOUND_SERVER();
    server = std::make_unique<PrivateSoundServer>();
    // An application whose process has gone counts as quit after a second of silence here, not after
    // the half minute a user's player is given: the tests that need the long bound set it themselves.
    AppAudioCapture::setGoneAfterSeconds(1.0);
  }
  void TearDown() override { AppAudioCapture::setGoneAfterSeconds(AppAudioCapture::applicationGoneSeconds); }
  std::unique_ptr<PrivateSoundServer> server;
  std::shared_ptr<CaptureRecorder> recorder = std::make_shared<CaptureRecorder>();
};

}  // namespace

TEST_F(CaptureTest, OneApplicationIsRecordedWithoutTheOther) {
  auto alpha =
      server->playTone({.applicationName = "Alpha", .applicationId = "org.test.alpha", .frequency = 440});
  auto beta =
      server->playTone({.applicationName = "Beta", .applicationId = "org.test.beta", .frequency = 1000});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupCapture(appOf(*alpha), 48000, 2);
  EXPECT_EQ(capture.sourceName(), "speaker.monitor");
  capture.startCapture();
  capture.startCapture();  // a second start while capturing does nothing
  EXPECT_TRUE(capture.isCapturing());
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 36000; }));
  capture.stopCapture();
  EXPECT_FALSE(capture.isCapturing());
  EXPECT_EQ(capture.audioLevels(), AudioLevels{});

  std::lock_guard lock(recorder->mutex);
  ASSERT_EQ(recorder->channels.size(), 2u);
  for (std::uint32_t c = 0; c < 2; ++c) {
    std::span<const float> tail(recorder->channels[c].end() - 12000, recorder->channels[c].end());
    EXPECT_NEAR(SignalAnalysis::toneLevel(tail, 48000, 440), 0.5, 0.05);
    EXPECT_LT(SignalAnalysis::decibels(SignalAnalysis::toneLevel(tail, 48000, 1000)), -50);
  }
  // Buffer then levels, stamped sample time 0, never through the GUI thread (a busy window must not hold
  // up the sound); a 0.5 sine reads -9 dB: 0.85.
  EXPECT_TRUE(recorder->receivedBeforeLevels);
  for (auto id : recorder->threads) EXPECT_NE(id, std::this_thread::get_id());
  for (const auto& t : recorder->times) EXPECT_EQ(t.sampleTime, 0);
  EXPECT_EQ(recorder->bufferRates.back(), 48000);
  EXPECT_NEAR(recorder->levels[recorder->levels.size() / 2].left, 0.85f, 0.02f);
}

TEST_F(CaptureTest, TheWholeSystemIsRecordedAtTheAskedFormat) {
  auto alpha = server->playTone({.applicationName = "Alpha", .frequency = 440, .amplitude = 0.3});
  auto beta = server->playTone({.applicationName = "Beta", .frequency = 1000, .amplitude = 0.3});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupSystemAudioCapture(44100, 1);
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 33000; }));
  capture.stopCapture();
  auto tail = recorder->tail(0, 11025);
  EXPECT_EQ(recorder->channels.size(), 1u);
  EXPECT_EQ(recorder->bufferRates.front(), 44100);
  EXPECT_NEAR(SignalAnalysis::toneLevel(tail, 44100, 440), 0.3, 0.03);
  EXPECT_NEAR(SignalAnalysis::toneLevel(tail, 44100, 1000), 0.3, 0.03);
}

TEST_F(CaptureTest, ApplicationCaptureStateErrors) {
  AppAudioCapture capture;
  EXPECT_EQ(caseThrown<CaptureError>([&] { capture.startCapture(); }),
            CaptureError::Case::streamNotConfigured);
  capture.stopCapture();  // not capturing: nothing happens
  EXPECT_FALSE(capture.isCapturing());
  EXPECT_EQ(caseThrown<CaptureError>(
                [&] { capture.setupCapture(AppInfo("Ghost", "org.ghost", 999999), 48000, 2); }),
            CaptureError::Case::applicationNotPlaying);
  // Event sounds are not an application's playback.
  auto ding = server->playTone({.applicationName = "Ding", .mediaRole = "event"});
  EXPECT_EQ(caseThrown<CaptureError>([&] { capture.setupCapture(appOf(*ding), 48000, 2); }),
            CaptureError::Case::applicationNotPlaying);
}

TEST_F(CaptureTest, ApplicationQuittingAndServerLeavingReachTheDelegate) {
  auto alpha = server->playTone({.applicationName = "Alpha"});
  AppAudioCapture app;
  app.delegate = recorder;
  app.setupCapture(appOf(*alpha), 48000, 2);
  app.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 4800; }));
  alpha->kill();
  ASSERT_TRUE(waitUntil([&] { return recorder->failureCount() == 1; }));
  EXPECT_EQ(caseOf<CaptureError>(recorder->failures[0]), CaptureError::Case::captureEnded);
  EXPECT_FALSE(app.isCapturing());
  EXPECT_FALSE(app.errorDescription().isEmpty());

  auto system = std::make_shared<CaptureRecorder>();
  AppAudioCapture whole;
  whole.delegate = system;
  whole.setupSystemAudioCapture(48000, 2);
  whole.startCapture();
  ASSERT_TRUE(waitUntil([&] { return system->frames() >= 4800; }));
  server->stop();
  ASSERT_TRUE(waitUntil([&] { return system->failureCount() == 1; }));
  EXPECT_EQ(caseOf<CaptureError>(system->failures[0]), CaptureError::Case::soundServerLost);
  whole.stopCapture();
  EXPECT_EQ(caseThrown<CaptureError>([&] { whole.setupSystemAudioCapture(48000, 2); }),
            CaptureError::Case::soundServerLost);
}

TEST_F(CaptureTest, AnApplicationThatClosesItsStreamIsFollowedWithSilenceMeanwhile) {
  // The "application" is a long-lived process; its players announce its process id, as one program
  // opening and closing playback streams would.
  testsupport::ChildProcess application({"sleep", "600"}, {}, false);
  const int pid = application.pid();
  auto first = server->playTone({.applicationName = "Radio", .frequency = 440, .announcedProcessId = pid});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupCapture(AppInfo("Radio", "radio", pid), 48000, 2);
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 9600; }));

  first->kill();  // the stream ends, the application runs on
  ASSERT_TRUE(waitUntil([&] { return capture.isWaitingForApplication(); }));
  const auto pausedAt = recorder->frames();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= pausedAt + 14400; }));
  EXPECT_LT(SignalAnalysis::rms(recorder->tail(0, 9600)), 1e-6);  // silence keeps time meanwhile
  EXPECT_TRUE(capture.isCapturing());
  EXPECT_EQ(recorder->failureCount(), 0u);

  auto second = server->playTone({.applicationName = "Radio", .frequency = 660, .announcedProcessId = pid});
  ASSERT_TRUE(waitUntil([&] { return !capture.isWaitingForApplication(); }));
  const auto resumedAt = recorder->frames();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= resumedAt + 24000; }));
  EXPECT_NEAR(SignalAnalysis::toneLevel(recorder->tail(0, 9600), 48000, 660), 0.5, 0.05);

  // Now the application quits: that is the end of the recording.
  application.terminate();
  second->kill();
  ASSERT_TRUE(waitUntil([&] { return recorder->failureCount() == 1; }));
  EXPECT_EQ(caseOf<CaptureError>(recorder->failures[0]), CaptureError::Case::captureEnded);
  EXPECT_FALSE(capture.isCapturing());
}

TEST_F(CaptureTest, EveryStreamOfTheApplicationIsRecordedAndNewOnesJoin) {
  testsupport::ChildProcess application({"sleep", "600"}, {}, false);
  const int pid = application.pid();
  auto music = server->playTone(
      {.applicationName = "Game", .frequency = 440, .amplitude = 0.3, .announcedProcessId = pid});
  auto effects = server->playTone(
      {.applicationName = "Game", .frequency = 660, .amplitude = 0.3, .announcedProcessId = pid});
  auto other = server->playTone({.applicationName = "Other", .frequency = 1000, .amplitude = 0.3});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupCapture(AppInfo("Game", "game", pid), 48000, 2);
  capture.startCapture();
  EXPECT_EQ(capture.recordedStreams().size(), 2u);
  // Half a second settles the streams; a second is measured, as the median of short blocks, so the few
  // gaps a sound server leaves just after streams start (broadband clicks) do not decide it.
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 72000; }, testsupport::sanitizerScaled(10s)));
  auto both = recorder->tail(0, 48000);
  EXPECT_NEAR(SignalAnalysis::toneLevel(both, 48000, 440), 0.3, 0.04);
  EXPECT_NEAR(SignalAnalysis::toneLevel(both, 48000, 660), 0.3, 0.04);
  EXPECT_LT(SignalAnalysis::toneLevel(both, 48000, 1000), 0.003);

  // A stream that ends is dropped, a new one joins; the recording goes on.
  effects->kill();
  auto voice = server->playTone(
      {.applicationName = "Game", .frequency = 880, .amplitude = 0.3, .announcedProcessId = pid});
  ASSERT_TRUE(waitUntil([&] { return capture.recordedStreams().size() == 2 && !recorder->failureCount(); }));
  const auto joinedAt = recorder->frames();
  // A second on: what the ended stream still had on its way (PipeWire delivers in larger bursts) is past.
  ASSERT_TRUE(
      waitUntil([&] { return recorder->frames() >= joinedAt + 72000; }, testsupport::sanitizerScaled(10s)));
  auto later = recorder->tail(0, 24000);
  EXPECT_NEAR(SignalAnalysis::toneLevel(later, 48000, 440), 0.3, 0.04);
  EXPECT_NEAR(SignalAnalysis::toneLevel(later, 48000, 880), 0.3, 0.04);
  EXPECT_LT(SignalAnalysis::toneLevel(later, 48000, 660), 0.003);
  EXPECT_TRUE(capture.isCapturing());
  EXPECT_EQ(recorder->failureCount(), 0u);
  capture.stopCapture();
}

TEST_F(CaptureTest, StreamsMovedToAnotherOutputAreFollowed) {
  // The user sends the application's streams to another output one after the other (as a sound settings
  // panel does): PulseAudio ends the monitor of a moved stream, PipeWire keeps it open but not always
  // linked. Either way the recording goes on with every stream, from the new output.
  testsupport::ChildProcess application({"sleep", "600"}, {}, false);
  const int pid = application.pid();
  auto music = server->playTone(
      {.applicationName = "Game", .frequency = 440, .amplitude = 0.3, .announcedProcessId = pid});
  auto effects = server->playTone(
      {.applicationName = "Game", .frequency = 660, .amplitude = 0.3, .announcedProcessId = pid});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupCapture(AppInfo("Game", "game", pid), 48000, 2);
  capture.startCapture();
  auto streams = capture.recordedStreams();
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 24000; }));

  server->loadModule("module-null-sink",
                     "sink_name=headphones rate=48000 channels=2 format=float32le"
                     " sink_properties=device.description=Headphones");
  for (std::uint32_t moved : streams) {  // first one of two (the other goes on), then the last
    // pactl returns once the server has moved the stream.
    server->pactl({"move-sink-input", std::to_string(moved), "headphones"});
    const auto movedAt = recorder->frames();
    ASSERT_TRUE(
        waitUntil([&] { return recorder->frames() >= movedAt + 48000; }, testsupport::sanitizerScaled(10s)));
    ASSERT_EQ(capture.recordedStreams().size(), 2u);
    auto later = recorder->tail(0, 9600);
    EXPECT_NEAR(SignalAnalysis::toneLevel(later, 48000, 440), 0.3, 0.04) << "after moving " << moved;
    EXPECT_NEAR(SignalAnalysis::toneLevel(later, 48000, 660), 0.3, 0.04) << "after moving " << moved;
  }
  EXPECT_TRUE(capture.isCapturing());
  EXPECT_EQ(recorder->failureCount(), 0u);
  capture.stopCapture();
}

TEST_F(CaptureTest, MonoMicrophoneIsWidenedWithGainAndTheDefaultInputStays) {
  auto voice = server->playTone({.applicationName = "Voice",
                                 .sink = PrivateSoundServer::feedSink,
                                 .frequency = 700,
                                 .amplitude = 0.2,
                                 .channels = 1});
  int usb = server->addInputDevice("usbmic", 44100, 2);
  DeviceAudioCapture capture;
  capture.delegate = recorder;
  capture.setInputGain(2.0f);
  capture.setupCapture(deviceNamed("microphone"), 44100.0, 2);
  ASSERT_TRUE(capture.outputFormat());
  EXPECT_TRUE(capture.needsMonoToStereo());
  EXPECT_EQ(capture.inputFormat()->channelCount(), 1u);
  EXPECT_EQ(capture.outputFormat()->channelCount(), 2u);
  EXPECT_EQ(capture.outputFormat()->sampleRate(), 48000);  // the device's own rate
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 4096 * 8; }));
  capture.stopCapture();
  EXPECT_EQ(recorder->bufferFrames.front(), 4096u);
  auto left = recorder->tail(0, 12000), right = recorder->tail(1, 12000);
  EXPECT_EQ(left, right);
  EXPECT_NEAR(SignalAnalysis::toneLevel(left, 48000, 700), 0.4, 0.03);  // 0.2 at gain 2, below the knee
  // Levels are of the gained signal: a 0.4 sine is -11 dB.
  EXPECT_NEAR(recorder->levels[recorder->levels.size() / 2].left,
              (20 * std::log10(0.4 / std::sqrt(2)) + 60) / 60, 0.02);
  EXPECT_GT(recorder->times.back().sampleTime, 0);

  // Another device is opened directly: the server's default input is not touched.
  DeviceAudioCapture other;
  other.setupCapture(deviceNamed("usbmic"), std::nullopt, 1);
  EXPECT_FALSE(other.needsMonoToStereo());
  EXPECT_EQ(other.outputFormat()->channelCount(), 2u);  // a two-channel device keeps its channels
  // The device's own rate: PulseAudio keeps the asked 44.1 kHz, PipeWire runs every device at its graph rate.
  EXPECT_EQ(other.outputFormat()->sampleRate(),
            server->kind() == PrivateSoundServer::Kind::pipewire ? 48000 : 44100);
  other.startCapture();
  EXPECT_NE(server->pactl({"info"}).find("Default Source: microphone"), std::string::npos);
  other.cleanup();
  server->unloadModule(usb);
}

TEST_F(CaptureTest, DeviceCaptureErrorsAndRemoval) {
  DeviceAudioCapture capture;
  EXPECT_EQ(caseThrown<DeviceCaptureError>([&] { capture.startCapture(); }),
            DeviceCaptureError::Case::engineNotConfigured);
  EXPECT_EQ(caseThrown<DeviceCaptureError>([&] { capture.setupCapture(deviceNamed("no-such-device")); }),
            DeviceCaptureError::Case::deviceNotFound);
  EXPECT_EQ(caseThrown<DeviceCaptureError>([&] { capture.setupCapture(deviceNamed("speaker.monitor")); }),
            DeviceCaptureError::Case::deviceNotFound);  // a monitor is not an input device

  int usb = server->addInputDevice("usbmic");
  capture.delegate = recorder;
  capture.setupCapture(deviceNamed("usbmic"));
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 4096; }));
  server->unloadModule(usb);
  ASSERT_TRUE(waitUntil([&] { return recorder->failureCount() == 1; }));
  EXPECT_EQ(caseOf<DeviceCaptureError>(recorder->failures[0]), DeviceCaptureError::Case::deviceDisconnected);
  EXPECT_FALSE(capture.isCapturing());
}

namespace {

// The forwarding delegates of mixed capture, as the recording manager wires them.
struct SourceForwarder : AudioCaptureDelegate {
  std::weak_ptr<AudioMixer> mixer;
  void audioCaptureDidReceive(const audio::PCMBuffer& b, const AudioTime& t) override {
    if (auto m = mixer.lock()) m->receiveSourceBuffer(b, t);
  }
  void audioCaptureDidUpdateLevels(float, float) override {}
  void audioCaptureDidFail(std::exception_ptr) override {}
};
struct MicForwarder : SourceForwarder {
  void audioCaptureDidReceive(const audio::PCMBuffer& b, const AudioTime& t) override {
    if (auto m = mixer.lock()) m->receiveMicrophoneBuffer(b, t);
  }
};
struct MixCollector : AudioMixerDelegate {
  std::mutex mutex;
  std::vector<float> left, right;
  AudioLevels lastSource, lastMic;
  void audioMixerDidProduceMixedBuffer(const audio::PCMBuffer& b, const AudioTime&) override {
    std::lock_guard lock(mutex);
    left.insert(left.end(), b.floatChannel(0).begin(), b.floatChannel(0).end());
    right.insert(right.end(), b.floatChannel(1).begin(), b.floatChannel(1).end());
  }
  void audioMixerDidUpdateLevels(AudioLevels s, AudioLevels m) override {
    std::lock_guard lock(mutex);
    lastSource = s;
    lastMic = m;
  }
  void audioMixerDidFail(std::exception_ptr) override {}
  std::size_t frames() {
    std::lock_guard lock(mutex);
    return left.size();
  }
};

}  // namespace

TEST_F(CaptureTest, MixedCaptureHoldsSourceAndMicrophoneAtTheirVolumes) {
  auto alpha = server->playTone({.applicationName = "Alpha", .frequency = 440, .amplitude = 0.5});
  auto voice = server->playTone({.applicationName = "Voice",
                                 .sink = PrivateSoundServer::feedSink,
                                 .frequency = 700,
                                 .amplitude = 0.4,
                                 .channels = 1});
  auto mixer = std::make_shared<AudioMixer>(48000, 2);
  auto mixed = std::make_shared<MixCollector>();
  mixer->delegate = mixed;
  mixer->setMicrophoneVolume(0.7f);
  auto sourceForwarder = std::make_shared<SourceForwarder>();
  auto micForwarder = std::make_shared<MicForwarder>();
  sourceForwarder->mixer = mixer;
  micForwarder->mixer = mixer;

  AppAudioCapture app;
  app.delegate = sourceForwarder;
  app.setupCapture(appOf(*alpha), 48000, 2);
  DeviceAudioCapture mic;
  mic.delegate = micForwarder;
  mic.setupCapture(deviceNamed("microphone"), std::nullopt, 2);
  mixer->configureMicrophoneFormat(*mic.outputFormat());
  app.startCapture();
  mic.startCapture();
  ASSERT_TRUE(waitUntil([&] { return mixed->frames() >= 48000; }));
  app.stopCapture();
  mic.stopCapture();

  std::lock_guard lock(mixed->mutex);
  for (const auto* channel : {&mixed->left, &mixed->right}) {
    std::span<const float> tail(channel->end() - 16384, channel->end());
    EXPECT_NEAR(SignalAnalysis::toneLevel(tail, 48000, 440), 0.5, 0.05);
    // 0.4 at volume 0.7. A block the microphone is late for has no microphone part (its frames wait for
    // the next block), so a loaded machine may leave a short gap in the window: hence the wider margin.
    EXPECT_NEAR(SignalAnalysis::toneLevel(tail, 48000, 700), 0.28, 0.05);
    for (float s : tail) ASSERT_LT(std::fabs(s), 1.0f);
  }
  EXPECT_GT(mixed->lastSource.left, 0.8f);
  EXPECT_GT(mixed->lastMic.left, 0.7f);
}

TEST_F(CaptureTest, AFrozenGuiThreadLeavesTheApplicationAlignedWithTheMicrophone) {
  auto alpha = server->playTone({.applicationName = "Alpha", .frequency = 440, .amplitude = 0.5});
  auto voice = server->playTone({.applicationName = "Voice",
                                 .sink = PrivateSoundServer::feedSink,
                                 .frequency = 700,
                                 .amplitude = 0.4,
                                 .channels = 1});
  auto mixer = std::make_shared<AudioMixer>(48000, 2);
  auto mixed = std::make_shared<MixCollector>();
  mixer->delegate = mixed;
  auto sourceForwarder = std::make_shared<SourceForwarder>();
  auto micForwarder = std::make_shared<MicForwarder>();
  sourceForwarder->mixer = mixer;
  micForwarder->mixer = mixer;
  AppAudioCapture app;
  app.delegate = sourceForwarder;
  app.setupCapture(appOf(*alpha), 48000, 2);
  DeviceAudioCapture mic;
  mic.delegate = micForwarder;
  mic.setupCapture(deviceNamed("microphone"), std::nullopt, 2);
  mixer->configureMicrophoneFormat(*mic.outputFormat());
  app.startCapture();
  mic.startCapture();
  ASSERT_TRUE(waitUntil([&] { return mixed->frames() >= 24000; }));
  // The window freezes for a second and a half (a long layout, a slow disk): the microphone goes on
  // meanwhile, and so must the application's sound, or the mix fills the gap with silence and shifts
  // the application's sound after it.
  std::this_thread::sleep_for(1500ms);
  const std::size_t frozenUntil = mixed->frames();
  ASSERT_TRUE(waitUntil([&] { return mixed->frames() >= frozenUntil + 24000; }));
  app.stopCapture();
  mic.stopCapture();

  std::lock_guard lock(mixed->mutex);
  ASSERT_GT(mixed->left.size(), 96000u);
  // Every tenth of a second after the first quarter holds the application's tone at its level.
  for (std::size_t at = 12000; at + 4800 <= mixed->left.size() - 4800; at += 4800) {
    const std::span<const float> window(mixed->left.data() + at, 4800);
    EXPECT_NEAR(SignalAnalysis::toneLevel(window, 48000, 440), 0.5, 0.1) << "at " << at / 48000.0 << " s";
  }
}

TEST_F(CaptureTest, StreamChangesOnAHungServerNeverHoldUpTheGuiThread) {
  auto alpha = server->playTone({.applicationName = "Alpha", .frequency = 440});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupCapture(appOf(*alpha), 48000, 2);
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 4800; }));
  // Another program starts playing; the capture looks whether it is the application's, and the server
  // stops answering just then.
  auto other = server->playTone({.applicationName = "Other", .frequency = 1000});
  std::this_thread::sleep_for(300ms);  // the change has reached the capture
  server->setAnswering(false);
  testsupport::EventLoopStallMeter meter;
  testsupport::spinFor(4000ms);
  const auto longest = meter.longest();
  server->setAnswering(true);
  EXPECT_LT(longest, 1500ms);  // the client waits 3 s for a server that never answers
  // Once the server answers again the recording goes on.
  const auto resumedAt = recorder->frames();
  ASSERT_TRUE(
      waitUntil([&] { return recorder->frames() >= resumedAt + 24000; }, testsupport::sanitizerScaled(10s)));
  EXPECT_TRUE(capture.isCapturing());
  EXPECT_EQ(recorder->failureCount(), 0u);
  capture.stopCapture();
}

TEST_F(CaptureTest, WhatTheServerReportsJustBeforeAStopIsNotActedOn) {
  // The application's stream ends and another of its streams appears just before the user stops, and
  // both reports still wait for the capture's thread when the stop comes: the stop ends the recording,
  // nothing is opened on the server after it and no failure is reported.
  const auto events = server->directory() / "events.txt";
  testsupport::ChildProcess watcher({"pactl", "subscribe"}, server->clientEnvironment(), false, events);
  int volume = 0;
  const auto count = [&](const std::string& what) {
    const std::string seen = foundation::readFile(events);
    std::size_t n = 0;
    for (auto at = seen.find(what); at != std::string::npos; at = seen.find(what, at + 1)) ++n;
    return n;
  };
  // Everything the server did before a volume change has been reported once the change is.
  const auto settle = [&] {
    const auto before = count("on sink #");
    return waitUntil([&] {
      server->pactl(
          {"set-sink-volume", PrivateSoundServer::speakerSink, std::to_string(80 + volume++ % 10) + "%"});
      return count("on sink #") > before;
    });
  };
  ASSERT_TRUE(settle());

  testsupport::ChildProcess application({"sleep", "600"}, {}, false);
  const int pid = application.pid();
  auto first = server->playTone({.applicationName = "Radio", .frequency = 440, .announcedProcessId = pid});
  capture::PulseClient client("Test");
  const auto streamsOfApplication = [&] {
    std::size_t n = 0;
    for (const auto& stream : client.sinkInputs()) n += stream.processId == pid;
    return n;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto recorded = std::make_shared<CaptureRecorder>();
    AppAudioCapture capture;
    capture.delegate = recorded;
    capture.setupCapture(AppInfo("Radio", "radio", pid), 48000, 2);
    capture.startCapture();
    ASSERT_TRUE(waitUntil([&] { return recorded->frames() >= 4800; }));

    // The capture's thread is held while the server reports the change.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    capture.queueOnCaptureThread([held] { held.wait(); });
    auto second = server->playTone({.applicationName = "Radio", .frequency = 660, .announcedProcessId = pid});
    first->kill();
    first = std::move(second);
    const bool changed = waitUntil([&] { return streamsOfApplication() == 1; });
    std::this_thread::sleep_for(300ms);  // both reports have reached the capture and wait for its thread
    const bool settled = settle();
    const std::size_t openedBefore = count("'new' on source-output");
    std::thread stopper([&] { capture.stopCapture(); });
    std::this_thread::sleep_for(200ms);  // the stop has begun: it waits for the capture's thread too
    release.set_value();
    stopper.join();
    ASSERT_TRUE(changed && settled);
    const auto framesAtStop = recorded->frames();
    EXPECT_FALSE(capture.isCapturing());
    testsupport::spinFor(500ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(count("'new' on source-output"), openedBefore) << "a stream was opened after the stop";
    EXPECT_TRUE(capture.recordedStreams().empty());
    EXPECT_FALSE(capture.isWaitingForApplication());
    EXPECT_EQ(recorded->frames(), framesAtStop);  // nothing recorded after the stop
    EXPECT_EQ(recorded->failureCount(), 0u);
    EXPECT_EQ(capture.audioLevels(), AudioLevels{});
  }
  watcher.terminate();
}

TEST_F(CaptureTest, TheWholeSystemFollowsTheDefaultOutput) {
  // A headset becomes the default output and the playing stream moves there; later it is unplugged and
  // the stream comes back. The whole system is whatever the default output plays: the recording follows
  // within about a second each time and goes on.
  auto alpha = server->playTone({.applicationName = "Alpha", .frequency = 440, .amplitude = 0.3});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupSystemAudioCapture(48000, 2);
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 24000; }));
  EXPECT_NEAR(SignalAnalysis::toneLevel(recorder->tail(0, 9600), 48000, 440), 0.3, 0.03);

  capture::PulseClient client("Test");
  const auto moveTone = [&](const std::string& sink) {
    for (const auto& stream : client.sinkInputs())
      if (stream.applicationName == "Alpha")
        server->pactl({"move-sink-input", std::to_string(stream.index), sink});
  };
  const int headset = server->loadModule("module-null-sink",
                                         "sink_name=headset rate=48000 channels=2 format=float32le"
                                         " sink_properties=device.description=Headset");
  server->pactl({"set-default-sink", "headset"});
  moveTone("headset");  // where the server has not moved it itself
  auto after = recorder->frames();
  ASSERT_TRUE(
      waitUntil([&] { return recorder->frames() >= after + 72000; }, testsupport::sanitizerScaled(10s)));
  EXPECT_NEAR(SignalAnalysis::toneLevel(recorder->tail(0, 24000), 48000, 440), 0.3, 0.03) << "on the headset";
  EXPECT_EQ(capture.sourceName(), "headset.monitor");

  // The recorded output is removed: the server plays on the speaker again, and so does the recording.
  server->unloadModule(headset);
  server->pactl({"set-default-sink", PrivateSoundServer::speakerSink});
  moveTone(PrivateSoundServer::speakerSink);
  after = recorder->frames();
  ASSERT_TRUE(
      waitUntil([&] { return recorder->frames() >= after + 72000; }, testsupport::sanitizerScaled(10s)));
  EXPECT_NEAR(SignalAnalysis::toneLevel(recorder->tail(0, 24000), 48000, 440), 0.3, 0.03)
      << "back on the speaker";
  EXPECT_EQ(capture.sourceName(), "speaker.monitor");
  EXPECT_TRUE(capture.isCapturing());
  EXPECT_EQ(recorder->failureCount(), 0u);
  capture.stopCapture();
}

TEST_F(CaptureTest, AnOutputRemovedWhileTheApplicationPausesDoesNotEndTheFollowing) {
  // The application pauses while a headset is the default output (the silence keeps its time), and the
  // headset is unplugged: the silence goes on from the new default, and the application's next sound is
  // recorded.
  testsupport::ChildProcess application({"sleep", "600"}, {}, false);
  const int pid = application.pid();
  const int headset = server->loadModule("module-null-sink",
                                         "sink_name=headset rate=48000 channels=2 format=float32le"
                                         " sink_properties=device.description=Headset");
  server->pactl({"set-default-sink", "headset"});
  auto first = server->playTone(
      {.applicationName = "Radio", .sink = "headset", .frequency = 440, .announcedProcessId = pid});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupCapture(AppInfo("Radio", "radio", pid), 48000, 2);
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 4800; }));
  first->kill();
  ASSERT_TRUE(waitUntil([&] { return capture.isWaitingForApplication(); }));
  server->pactl({"set-default-sink", PrivateSoundServer::speakerSink});
  server->unloadModule(headset);
  const auto removedAt = recorder->frames();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= removedAt + 48000 || !capture.isCapturing(); },
                        testsupport::sanitizerScaled(10s)));
  EXPECT_TRUE(capture.isCapturing());
  EXPECT_EQ(recorder->failureCount(), 0u);

  auto second = server->playTone({.applicationName = "Radio", .frequency = 660, .announcedProcessId = pid});
  ASSERT_TRUE(waitUntil([&] { return !capture.isWaitingForApplication() || !capture.isCapturing(); }));
  const auto resumedAt = recorder->frames();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= resumedAt + 24000 || !capture.isCapturing(); },
                        testsupport::sanitizerScaled(10s)));
  EXPECT_NEAR(SignalAnalysis::toneLevel(recorder->tail(0, 9600), 48000, 660), 0.5, 0.05);
  EXPECT_EQ(recorder->failureCount(), 0u);
  capture.stopCapture();
}

TEST_F(CaptureTest, SoundsTooShortToOpenDoNotEndTheFollowing) {
  // The application waits between sounds; each sound comes from a short-lived process of its own and is
  // often gone before the capture can open it. None of that ends the recording: the application still
  // runs, and the next sound that lasts is recorded.
  const QString paplay = QStandardPaths::findExecutable("paplay");
  TONWICK_REQUIRE(!paplay.isEmpty(), "paplay", "pulseaudio-utils");
  testsupport::ChildProcess application({"sleep", "600"}, {}, false);
  const int pid = application.pid();
  // Sounds of 1 to 8 ms: the shorter ones are often gone before the capture sees them, the longer ones
  // after it has opened them, and some in the few milliseconds between.
  std::vector<std::filesystem::path> blips;
  for (std::uint32_t ms = 1; ms <= 8; ++ms) {
    blips.push_back(server->directory() / ("blip" + std::to_string(ms) + ".wav"));
    AudioFileWriter writer(blips.back(), {AudioFileFormat::wav, SampleRate::rate48000, BitDepth::bit16,
                                          ChannelConfig::stereo, std::nullopt});
    writer.open();
    audio::PCMBuffer buffer(audio::Format::standard(48000, 2), 48 * ms);
    buffer.setFrameLength(48 * ms);
    writer.write(buffer);
    writer.close();
  }
  auto first = server->playTone({.applicationName = "Bell", .frequency = 440, .announcedProcessId = pid});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupCapture(AppInfo("Bell", "bell", pid), 48000, 2);
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 4800; }));
  first->kill();
  ASSERT_TRUE(waitUntil([&] { return capture.isWaitingForApplication(); }));
  const std::string announced = "--property=application.process.id=" + std::to_string(pid);
  for (int sound = 0; sound < 80 && capture.isCapturing(); ++sound) {
    testsupport::ChildProcess player(
        {paplay.toStdString(), "--client-name=Bell", announced, blips[sound % blips.size()].string()},
        server->clientEnvironment(), false);
    player.waitFor(testsupport::sanitizerScaled(5s));
  }
  EXPECT_TRUE(capture.isCapturing());
  EXPECT_EQ(recorder->failureCount(), 0u) << "the recording ended while the application ran";
  auto last = server->playTone({.applicationName = "Bell", .frequency = 660, .announcedProcessId = pid});
  ASSERT_TRUE(waitUntil([&] { return !capture.isWaitingForApplication() || !capture.isCapturing(); }));
  const auto resumedAt = recorder->frames();
  ASSERT_TRUE(
      waitUntil([&] { return recorder->frames() >= resumedAt + 24000; }, testsupport::sanitizerScaled(10s)));
  EXPECT_NEAR(SignalAnalysis::toneLevel(recorder->tail(0, 9600), 48000, 660), 0.5, 0.05);
  capture.stopCapture();
}

TEST_F(CaptureTest, AFollowedApplicationIsGivenHalfAMinuteBetweenItsProcesses) {
  // A player that starts a process per track: the process chosen at the start has ended, and the next
  // track starts after a pause of a few seconds. The application has not quit: the pause is recorded as
  // silence and the next track follows.
  AppAudioCapture::setGoneAfterSeconds(AppAudioCapture::applicationGoneSeconds);
  auto track =
      server->playTone({.applicationName = "Jukebox", .applicationId = "org.test.jukebox", .frequency = 440});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupCapture(appOf(*track), 48000, 2);
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 4800; }));
  track->kill();
  ASSERT_TRUE(waitUntil([&] { return capture.isWaitingForApplication(); }));
  const auto pausedAt = recorder->frames();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= pausedAt + 3 * 48000 || !capture.isCapturing(); },
                        testsupport::sanitizerScaled(10s)));
  EXPECT_TRUE(capture.isCapturing()) << "a pause of three seconds ended the recording";
  auto next =
      server->playTone({.applicationName = "Jukebox", .applicationId = "org.test.jukebox", .frequency = 660});
  ASSERT_TRUE(waitUntil([&] { return !capture.isWaitingForApplication() || !capture.isCapturing(); }));
  const auto resumedAt = recorder->frames();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= resumedAt + 24000 || !capture.isCapturing(); },
                        testsupport::sanitizerScaled(10s)));
  EXPECT_NEAR(SignalAnalysis::toneLevel(recorder->tail(0, 9600), 48000, 660), 0.5, 0.05);
  EXPECT_EQ(recorder->failureCount(), 0u);
  capture.stopCapture();
}

TEST_F(CaptureTest, TheChosenProcessPlayingAgainIsRecordedAlone) {
  // Two windows of one application: the chosen one pauses (its stream closes) and the other one's sound
  // is recorded meanwhile; once the chosen one plays again, only its sound is.
  testsupport::ChildProcess chosenWindow({"sleep", "600"}, {}, false);
  testsupport::ChildProcess otherWindow({"sleep", "600"}, {}, false);
  const int chosen = chosenWindow.pid(), other = otherWindow.pid();
  auto a = server->playTone({.applicationName = "Radio",
                             .applicationId = "org.test.radio",
                             .frequency = 440,
                             .announcedProcessId = chosen});
  auto b = server->playTone({.applicationName = "Radio",
                             .applicationId = "org.test.radio",
                             .frequency = 660,
                             .announcedProcessId = other});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupCapture(AppInfo("Radio", "org.test.radio", chosen), 48000, 2);
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 24000; }));
  auto window = recorder->tail(0, 9600);
  EXPECT_NEAR(SignalAnalysis::toneLevel(window, 48000, 440), 0.5, 0.05);
  EXPECT_LT(SignalAnalysis::toneLevel(window, 48000, 660), 0.01);

  a->kill();  // the chosen window pauses
  auto at = recorder->frames();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= at + 48000; }, testsupport::sanitizerScaled(10s)));
  window = recorder->tail(0, 9600);
  EXPECT_LT(SignalAnalysis::toneLevel(window, 48000, 440), 0.01);
  EXPECT_NEAR(SignalAnalysis::toneLevel(window, 48000, 660), 0.5, 0.05) << "the other window meanwhile";

  a = server->playTone({.applicationName = "Radio",
                        .applicationId = "org.test.radio",
                        .frequency = 440,
                        .announcedProcessId = chosen});
  at = recorder->frames();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= at + 48000; }, testsupport::sanitizerScaled(10s)));
  window = recorder->tail(0, 9600);
  EXPECT_NEAR(SignalAnalysis::toneLevel(window, 48000, 440), 0.5, 0.05);
  EXPECT_LT(SignalAnalysis::toneLevel(window, 48000, 660), 0.01)
      << "the other window after the chosen one is back";
  EXPECT_EQ(capture.recordedStreams().size(), 1u);
  EXPECT_EQ(recorder->failureCount(), 0u);
  capture.stopCapture();
}

TEST_F(CaptureTest, AProcessIdGivenToAnotherProgramIsNotTheApplication) {
  // The application quits while it plays nothing, and the system gives its process id to a new program
  // at once: the application has still quit.
  std::ofstream nextPid("/proc/sys/kernel/ns_last_pid");
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(nextPid.good(),
                                       "setting the next process id (/proc/sys/kernel/ns_last_pid)");
  nextPid.close();
  auto application = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{"sleep", "600"},
                                                                 std::vector<std::string>{}, false);
  const int pid = application->pid();
  auto player = server->playTone({.applicationName = "Radio", .frequency = 440, .announcedProcessId = pid});
  AppAudioCapture capture;
  capture.delegate = recorder;
  capture.setupCapture(AppInfo("Radio", "radio", pid), 48000, 2);
  capture.startCapture();
  ASSERT_TRUE(waitUntil([&] { return recorder->frames() >= 4800; }));
  player->kill();
  ASSERT_TRUE(waitUntil([&] { return capture.isWaitingForApplication(); }));

  application->terminate();
  application.reset();
  std::unique_ptr<testsupport::ChildProcess> newcomer;
  for (int attempt = 0; attempt < 20 && !newcomer; ++attempt) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    auto started = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{"sleep", "600"},
                                                               std::vector<std::string>{}, false);
    if (started->pid() == pid) newcomer = std::move(started);
  }
  ASSERT_TRUE(newcomer) << "no new process got the id " << pid;
  ASSERT_TRUE(waitUntil([&] { return recorder->failureCount() == 1; }, testsupport::sanitizerScaled(10s)));
  EXPECT_EQ(caseOf<CaptureError>(recorder->failures[0]), CaptureError::Case::captureEnded);
  EXPECT_FALSE(capture.isCapturing());
}

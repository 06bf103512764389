// Recordings from start to stop through the manager, against a private sound server: real captures,
// real files read back, the session log, the hub and the desktop notification on a private bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QWindow>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/WriterExitHook.hpp"
#include "Platform/Capture/PulseClient.hpp"
#include "Platform/Foundation/DateFormatting.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/WorkerThreads.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Models/TimeTexts.hpp"
#include "Tonwick/Services/Audio/AppAudioCapture.hpp"
#include "Tonwick/Services/Audio/AudioFileWriter.hpp"
#include "Tonwick/Services/Audio/CaptureError.hpp"
#include "Tonwick/Services/Audio/FileWriterError.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "Tonwick/Services/SourceDiscovery/ApplicationIdentity.hpp"
#include "tests/Tonwick/Managers/FakeTranscriptionService.hpp"
#include "tests/Tonwick/Managers/InPlaceEdit.hpp"
#include "tests/Tonwick/Managers/ManagerFixture.hpp"
#include "tests/Tonwick/Services/Notifications/PrivateBus.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "tests/support/FailingReads.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/SignalAnalysis.hpp"
#include "tests/support/SmallDisk.hpp"
#include "tests/support/VirtualDisplay.hpp"

namespace fs = std::filesystem;
using namespace Tonwick;
using namespace std::chrono_literals;
using testsupport::PrivateSoundServer;
using testsupport::SignalAnalysis;
using testsupport::waitUntil;

namespace {

constexpr double kSourceTone = 440, kSourceAmplitude = 0.5;
constexpr double kVoiceTone = 1000, kVoiceAmplitude = 0.2;  // recorded with the gain of 2.0

struct Recorded {
  audio::Format format;
  std::string codec;
  int bits = 0;
  std::int64_t frames = 0;
  double source = 0, voice = 0;  // tone amplitudes on channel 0, away from the edges
};

Recorded readBack(const fs::path& file) {
  audio::AudioFileReader reader(file);
  Recorded r;
  r.format = reader.processingFormat();
  r.codec = reader.codecName();
  r.bits = reader.bitsPerSample();
  auto all = reader.readAll();
  r.frames = all.frameLength();
  auto ch = all.floatChannel(0);
  const auto rate = r.format.sampleRate();
  // The middle of the recording: no start-up or AAC edge effects.
  const std::size_t skip = static_cast<std::size_t>(0.25 * rate);
  if (ch.size() > 2 * skip + 4096) {
    auto middle = ch.subspan(skip, ch.size() - 2 * skip);
    r.source = SignalAnalysis::toneLevel(middle, rate, kSourceTone);
    // The voice over its loudest quarter second: in a mixed recording the microphone may join the
    // application's sound a little later (much later on a slow or loaded machine), which is no loss.
    for (std::size_t at = 0; at + skip <= middle.size(); at += skip / 2)
      r.voice = std::max(r.voice, SignalAnalysis::toneLevel(middle.subspan(at, skip), rate, kVoiceTone));
  }
  return r;
}

template <typename Error>
std::optional<typename Error::Case> caseOf(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const Error& error) {
    return error.errorCase();
  } catch (...) {
  }
  return std::nullopt;
}

// The bit rates the audio decoder configuration (esds box) of an MPEG-4 file declares: the peak is the
// encoder's target rate, or the stream's own average when that went above it.
struct DeclaredBitRates {
  std::int64_t peak = 0, average = 0;
};
std::optional<DeclaredBitRates> declaredBitRates(const fs::path& file) {
  const std::string bytes = foundation::readFile(file);
  std::size_t at = bytes.rfind("esds");  // in the index at the end, after the audio
  if (at == std::string::npos) return std::nullopt;
  std::size_t p = at + 8;  // box type, version and flags
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes.at(i)); };
  const auto descriptor = [&](std::uint8_t tag) {
    if (byte(p++) != tag) return false;
    for (int i = 0; i < 4 && (byte(p++) & 0x80); ++i) {
    }
    return true;
  };
  const auto be32 = [&](std::size_t i) {
    return std::int64_t(byte(i)) << 24 | std::int64_t(byte(i + 1)) << 16 | std::int64_t(byte(i + 2)) << 8 |
           std::int64_t(byte(i + 3));
  };
  if (!descriptor(0x03)) return std::nullopt;  // elementary stream
  p += 2;
  const std::uint8_t flags = byte(p++);
  if (flags & 0x80) p += 2;
  if (flags & 0x40) p += 1 + byte(p);
  if (flags & 0x20) p += 2;
  if (!descriptor(0x04)) return std::nullopt;  // decoder configuration
  p += 5;                                      // object type, stream type, buffer size
  return DeclaredBitRates{be32(p), be32(p + 4)};
}

// What FFmpeg's AAC encoder picks when it is given no bit rate.
std::int64_t defaultAacBitRate(int rate, int channels) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = rate;
  av_channel_layout_default(&context->ch_layout, channels);
  std::int64_t bitRate = -1;
  if (avcodec_open2(context, codec, nullptr) == 0) bitRate = context->bit_rate;
  avcodec_free_context(&context);
  return bitRate;
}

AudioDeviceInfo device(const std::string& uid) {
  AudioDeviceInfo d;
  d.uid = uid;
  d.name = uid == "microphone" ? "Test Microphone" : uid;
  d.isInput = true;
  return d;
}

}  // namespace

class RecordingEndToEnd : public ManagerFixture {
 protected:
  static void SetUpTestSuite() {
    if (!PrivateSoundServer::isAvailable()) return;
    server_ = new PrivateSoundServer();
    source_ = server_
                  ->playTone({.applicationName = "Alpha",
                              .applicationId = "org.test.alpha",
                              .frequency = kSourceTone,
                              .amplitude = kSourceAmplitude})
                  .release();
    voice_ = server_
                 ->playTone({.applicationName = "Voice",
                             .sink = PrivateSoundServer::feedSink,
                             .frequency = kVoiceTone,
                             .amplitude = kVoiceAmplitude,
                             .channels = 1})
                 .release();
  }
  static void TearDownTestSuite() {
    delete voice_;
    delete source_;
    delete server_;
    voice_ = nullptr;
    source_ = nullptr;
    server_ = nullptr;
  }

  void SetUp() override {
    TONWICK_REQUIRE_SOUND_SERVER();
    // An application whose process has gone counts as quit after a second of silence here (a user's
    // player is given half a minute).
    AppAudioCapture::setGoneAfterSeconds(1.0);
    ManagerFixture::SetUp();
    manager = std::make_unique<RecordingManager>(settingsFile(), &center);
    manager->setOutputDirectoryPath((dir.path() / "out").string());
    QObject::connect(
        &center, &NotificationCenter::notificationPosted,
        [this](const QString& name, const QVariant& object) {
          posted.push_back(name);
          if (name == NotificationCenter::recordingDidStop && object.canConvert<RecordingSession>())
            stoppedSession = object.value<RecordingSession>();
        });
  }
  void TearDown() override {
    if (manager) {
      manager->stopRecording();
      waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s);
    }
    manager.reset();
    ManagerFixture::TearDown();
    AppAudioCapture::setGoneAfterSeconds(AppAudioCapture::applicationGoneSeconds);
  }

  // Starts a recording and waits until the start has completed (the captures are set up off this
  // thread); true when it records.
  bool start() {
    manager->startRecording();
    return waitUntil([&] { return !manager->isBusy(); }, 20s) && manager->isRecording();
  }

  AudioSource alphaApp() const {
    return AudioSource::application(AppInfo("Alpha", "org.test.alpha", source_->processId()));
  }

  // The next recording: the application "Alpha" into "<label>.<extension>" with the preset, transcribed live
  // by a fake service, which gives the transcript so far while it records when `wordsWhileRecording`.
  std::shared_ptr<fakes::FakeTranscriptionService> transcribing(const std::string& label,
                                                                const std::string& preset,
                                                                bool wordsWhileRecording) {
    auto service = std::make_shared<fakes::FakeTranscriptionService>();
    service->liveEnabled = true;
    service->wordsWhileTranscribing = wordsWhileRecording;
    manager->setTranscriptionService(service);
    manager->setSelectedSource(alphaApp());
    manager->setFilenameTemplate("{source}");
    manager->setCustomLabel(label);
    manager->setSelectedPresetRaw(preset);
    return service;
  }

  // Records for about `seconds` of audio. Returns two wall-clock spans that bound what the file may hold:
  // from the first audio seen to the stop (at least that much was captured) and from the start to the end
  // of the stop (at most that much). Every source here plays a tone, so the first levels mark the first
  // buffer; a loaded machine may take a while to deliver it or to run this thread, which only widens the
  // bounds.
  struct Spans {
    double fromFirstAudio = 0, whole = 0;
  };
  Spans record(double seconds) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(start()) << manager->lastErrorDescriptionText();
    EXPECT_TRUE(waitUntil(
        [&] {
          return manager->audioLevels() != AudioLevels{} || manager->microphoneLevels() != AudioLevels{};
        },
        10s))
        << "no audio arrived";
    const auto started = std::chrono::steady_clock::now();
    testsupport::spinFor(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    const auto stopping = std::chrono::steady_clock::now();
    manager->stopRecording();
    EXPECT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
    const auto since = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    return {since(started, stopping), since(began, std::chrono::steady_clock::now())};
  }

  // Records into `folder` (the next recording set up by transcribing()) until its file `audio` is larger
  // than `bytes`, with a transcript kept beside it.
  void recordUntilLargerThan(const fs::path& folder, const fs::path& audio, std::uintmax_t bytes) {
    manager->setOutputDirectoryPath(folder.string());
    ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
    fs::path md = audio;
    md.replace_extension(".md");
    ASSERT_TRUE(waitUntil(
        [&] {
          std::error_code ec;
          return fs::exists(md) && fs::file_size(audio, ec) > bytes;
        },
        testsupport::sanitizerScaled(30s)))
        << "no transcript kept";
  }

  static PrivateSoundServer* server_;
  static testsupport::TonePlayer* source_;
  static testsupport::TonePlayer* voice_;
  std::unique_ptr<RecordingManager> manager;
  std::vector<QString> posted;
  std::optional<RecordingSession> stoppedSession;
};

PrivateSoundServer* RecordingEndToEnd::server_ = nullptr;
testsupport::TonePlayer* RecordingEndToEnd::source_ = nullptr;
testsupport::TonePlayer* RecordingEndToEnd::voice_ = nullptr;

TEST_F(RecordingEndToEnd, EachSourceKindWritesItsPresetsFile) {
  // A 16 kHz mono input device: its buffers must be converted to the 48 kHz file, not written as they are.
  const int lowRate =
      server_->loadModule("module-remap-source", std::string("master=") + PrivateSoundServer::feedSink +
                                                     ".monitor source_name=lowmic rate=16000 channels=1");
  testbus::PrivateBus bus;
  testbus::FakeService notifications;
  QDBusConnection client = bus.connect("client"), serverSide = bus.connect("server");
  ASSERT_TRUE(serverSide.registerVirtualObject("/org/freedesktop/Notifications", &notifications));
  ASSERT_TRUE(serverSide.registerService("org.freedesktop.Notifications"));
  notifications.respond = [](const QDBusMessage& m) { return m.createReply(QVariantList{quint32(1)}); };
  manager->setNotificationBus(client);

  struct Case {
    std::string name;
    AudioSource source;
    bool microphone;
    QualityPreset preset;
    double rate;
    std::uint32_t channels;
    std::string codec;
    bool hasSource, hasVoice;
    double voiceLevel;
  };
  const Case cases[] = {
      {"application", alphaApp(), false, QualityPreset::music, 48000, 2, "flac", true, false, 0},
      {"application mono AAC", alphaApp(), false, QualityPreset::podcast, 44100, 1, "aac", true, false, 0},
      {"system at 96 kHz", AudioSource::systemAudio(), false, QualityPreset::professional, 96000, 2,
       "pcm_s24le", true, false, 0},
      {"device", AudioSource::audioDevice(device("microphone")), true, QualityPreset::compressed, 48000, 2,
       "aac", false, true, 0.4},
      {"device at 16 kHz", AudioSource::audioDevice(device("lowmic")), false, QualityPreset::music, 48000, 2,
       "flac", false, true, 0.4},
      {"application + microphone", alphaApp(), true, QualityPreset::podcast, 48000, 2, "aac", true, true,
       0.28},
      {"system + microphone", AudioSource::systemAudio(), true, QualityPreset::music, 48000, 2, "flac", true,
       true, 0.28},
  };
  manager->setSelectedMicrophone(device("microphone"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    stoppedSession.reset();
    notifications.calls.clear();
    manager->setSelectedSource(c.source);
    manager->setMicrophoneEnabled(c.microphone);
    manager->setSelectedPresetRaw(std::string(rawValue(c.preset)));

    const auto before = std::chrono::system_clock::now();
    const Spans wall = record(1.5);
    ASSERT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();

    // The session and the file under the naming rule.
    const auto& session = manager->currentSession();
    ASSERT_TRUE(session && session->filePath && session->endDate);
    EXPECT_EQ(session->sourceName, c.source.displayName());
    EXPECT_EQ(session->preset, c.preset);
    EXPECT_EQ(session->formatConfig, formatConfig(c.preset));  // the configured format, whatever was written
    EXPECT_EQ(session->sourceType, sourceType(c.source));
    const fs::path file = *session->filePath;
    EXPECT_EQ(file.parent_path(), dir.path() / "out");
    const std::string stamp = foundation::formatLocalDate(before, "yyyy-MM-dd HH-mm-ss");
    EXPECT_EQ(file.filename().string().substr(0, c.source.displayName().size() + 3),
              c.source.displayName() + " - ");
    EXPECT_EQ(file.extension().string(), "." + std::string(fileExtension(formatConfig(c.preset).fileFormat)));
    EXPECT_LE(file.filename().string().substr(c.source.displayName().size() + 3, stamp.size()), stamp);

    // The file: format, length within the server's latency, the tones at their levels.
    const Recorded r = readBack(file);
    EXPECT_EQ(r.format.sampleRate(), c.rate);
    EXPECT_EQ(r.format.channelCount(), c.channels);
    EXPECT_EQ(r.codec, c.codec);
    const double seconds = double(r.frames) / c.rate;
    EXPECT_GE(seconds, wall.fromFirstAudio - 0.4) << "frames " << r.frames;
    EXPECT_LE(seconds, wall.whole + 0.4) << "frames " << r.frames;
    if (c.hasSource)
      EXPECT_NEAR(r.source, kSourceAmplitude, 0.08);
    else
      EXPECT_LT(r.source, 0.01);
    if (c.hasVoice)
      EXPECT_NEAR(r.voice, c.voiceLevel, 0.06);
    else
      EXPECT_LT(r.voice, 0.01);

    // Announcements, the state after the stop, the session log and its export.
    EXPECT_EQ(posted, (std::vector<QString>{NotificationCenter::recordingDidStart,
                                            NotificationCenter::recordingDidStop}));
    ASSERT_TRUE(stoppedSession);
    EXPECT_EQ(*stoppedSession, *session);
    EXPECT_FALSE(manager->isPaused());
    EXPECT_FALSE(manager->isDualCaptureActive());
    EXPECT_EQ(manager->audioLevels(), AudioLevels{});
    EXPECT_EQ(manager->microphoneLevels(), AudioLevels{});
    EXPECT_GT(manager->recordingDuration(), 1.0);

    auto entries = SessionLogger::shared().entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, "Session started");
    EXPECT_EQ(entries[1].category, "Recording");
    EXPECT_EQ(entries[1].message, "Source: " + c.source.displayName() + ", Format: " +
                                      std::string(fileExtension(formatConfig(c.preset).fileFormat)) +
                                      ", Transcription: false");
    EXPECT_EQ(entries[2].category, "Session");
    EXPECT_EQ(entries[2].message, "Session ended");
    const std::string exported = SessionLogger::shared().exportLog();
    EXPECT_TRUE(exported.starts_with(std::string(44, '=') + "\nTonwick Diagnostic Log\n" +
                                     std::string(44, '=') + "\n"));
    EXPECT_NE(exported.find("\nTotal Entries: 3\n" + std::string(44, '=') + "\n\n["), std::string::npos);

    // The server is asked for its capabilities first, then sent the notification.
    ASSERT_TRUE(testbus::waitFor(
        [&] { return !notifications.calls.empty() && notifications.calls.back().member() == "Notify"; }));
    const auto args = notifications.calls.back().arguments();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[3].toString(), "Recording Complete");
    EXPECT_EQ(args[4].toString().toStdString(), "Saved: " + file.filename().string());
  }
  server_->unloadModule(lowRate);
}

TEST_F(RecordingEndToEnd, LiveTranscriptionIsSavedBesideTheRecording) {
  auto service = std::make_shared<fakes::FakeTranscriptionService>();
  service->liveEnabled = true;
  service->diarizationEnabled = true;  // and the models are not on disk
  service->delay = 300ms;
  manager->setTranscriptionService(service);
  manager->setSelectedSource(alphaApp());

  manager->startRecording();
  manager->startRecording();  // while the captures are set up: nothing
  ASSERT_TRUE(waitUntil([&] { return !manager->isBusy(); }));
  manager->startRecording();  // while live transcription is still starting: nothing
  EXPECT_TRUE(manager->isRecording());
  EXPECT_TRUE(posted.empty());  // announced only once live transcription runs
  ASSERT_TRUE(waitUntil([&] { return !posted.empty(); }));
  EXPECT_EQ(service->startCalls, 1);
  testsupport::spinFor(2200ms);

  manager->stopRecording();
  manager->stopRecording();             // while the first stop waits for transcription: nothing
  EXPECT_TRUE(manager->isRecording());  // until the transcript is saved
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording(); }, 10s));
  EXPECT_EQ(service->stopCalls, 1);
  EXPECT_EQ(service->labelCalls, 1);
  EXPECT_EQ(service->prepareCalls, 0);
  EXPECT_EQ(service->diarizeCalls, 0);
  EXPECT_GE(service->resampler.receivedSeconds(), 1.5);
  EXPECT_EQ(service->resampler.lastFormat, audio::Format::standard(48000, 2));

  const fs::path audioFile = *manager->currentSession()->filePath;
  fs::path md = audioFile;
  md.replace_extension(".md");
  ASSERT_TRUE(fs::exists(md));
  const std::string text = foundation::readFile(md);
  EXPECT_TRUE(text.starts_with("# Trascrizione: " + audioFile.stem().string() + "\n"));
  EXPECT_NE(text.find("] window 1\n"), std::string::npos);
  EXPECT_EQ(text.find("Partecipanti"), std::string::npos);  // saved without speakers
  EXPECT_EQ(std::count(posted.begin(), posted.end(), NotificationCenter::recordingDidStop), 1);

  // The next recording with the models on disk gets its speakers.
  service->diarizationModelsOnDisk = true;
  record(1.6);
  fs::path md2 = *manager->currentSession()->filePath;
  md2.replace_extension(".md");
  ASSERT_TRUE(fs::exists(md2));
  EXPECT_EQ(service->loadCalls.load(), 1);
  EXPECT_NE(foundation::readFile(md2).find("**Partecipanti**: Speaker 1"), std::string::npos);
  EXPECT_NE(foundation::readFile(md2).find("] **Speaker 1**: window 1"), std::string::npos);
}

TEST_F(RecordingEndToEnd, TheManagerMayGoWhileSpeakerModelsArePrepared) {
  auto service = std::make_shared<fakes::FakeTranscriptionService>();
  service->liveEnabled = true;
  service->diarizationEnabled = true;
  service->diarizationModelsOnDisk = true;
  service->delay = 200ms;
  manager->setTranscriptionService(service);
  manager->setSelectedSource(alphaApp());
  ASSERT_TRUE(start());
  // A whole second of audio gives the transcript a window, and with it speakers to prepare (a loaded
  // machine may deliver the first audio late, so its amount is waited for, not the time).
  ASSERT_TRUE(waitUntil([&] { return service->resampler.receivedSeconds() >= 1.3; }, 10s));
  manager->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return service->labelCalls == 1; }, 10s));
  const fs::path audioFile = *manager->currentSession()->filePath;
  manager.reset();  // the speakers are still being labelled

  // The labelling ends for a manager that is gone: nothing is saved, nothing breaks.
  ASSERT_TRUE(waitUntil([&] { return service->labelsDone == 1; }, 10s));
  testsupport::spinFor(200ms);
  fs::path md = audioFile;
  md.replace_extension(".md");
  EXPECT_FALSE(fs::exists(md));
  EXPECT_GT(readBack(audioFile).frames, 0);
}

TEST_F(RecordingEndToEnd, AnEarlierTranscriptIsNotSavedWithANewRecording) {
  auto service = std::make_shared<fakes::FakeTranscriptionService>();
  TranscriptionResult earlier;
  earlier.text = "from another file";
  earlier.segments.push_back({"id", "from another file", 0, 1, {}, {}, {}});
  service->held = earlier;  // live transcription stays off
  manager->setTranscriptionService(service);
  manager->setSelectedSource(AudioSource::systemAudio());
  record(0.6);
  fs::path md = *manager->currentSession()->filePath;
  md.replace_extension(".md");
  EXPECT_FALSE(fs::exists(md));
  EXPECT_EQ(service->startCalls, 0);
  EXPECT_EQ(service->stopCalls, 1);
  EXPECT_GT(service->resampler.receivedSeconds(),
            0.3);  // buffers reach the service whether or not it transcribes
}

TEST_F(RecordingEndToEnd, TheSourceVanishingStopsAndKeepsTheRecording) {
  auto gamma =
      server_->playTone({.applicationName = "Gamma", .applicationId = "org.test.gamma", .frequency = 700});
  manager->setSelectedSource(
      AudioSource::application(AppInfo("Gamma", "org.test.gamma", gamma->processId())));
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  testsupport::spinFor(800ms);
  gamma->kill();
  // Once the capture has ended, the recording stops at once: nothing waits for the user's stop.
  ASSERT_TRUE(waitUntil([&] { return manager->lastError() != nullptr; }, 10s));
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s);

  EXPECT_EQ(caseOf<CaptureError>(manager->lastError()), CaptureError::Case::captureEnded)
      << manager->lastErrorDescriptionText();
  EXPECT_GT(readBack(*manager->currentSession()->filePath).frames, 48000 / 4);
  const auto entries = SessionLogger::shared().entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.level == LogLevel::error && e.message.starts_with("Capture failed: ");
  }));
  EXPECT_EQ(posted.back(), NotificationCenter::recordingDidStop);

  // Ready for the next one.
  manager->setSelectedSource(AudioSource::systemAudio());
  record(0.5);
  EXPECT_FALSE(manager->lastError());
}

TEST_F(RecordingEndToEnd, AnUnwritableFolderFailsTheStartCleanly) {
  // As root no permission bit stops a write; /proc takes no files from anyone.
  fs::path folder = dir.path() / "locked";
  if (geteuid() == 0) {
    folder = "/proc";
  } else {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  manager->setOutputDirectoryPath(folder.string());
  manager->setSelectedSource(AudioSource::systemAudio());
  manager->startRecording();
  EXPECT_FALSE(manager->isRecording());
  EXPECT_FALSE(manager->isBusy());
  // The alert names the folder and why it cannot be used.
  EXPECT_THROW(std::rethrow_exception(manager->lastError()), OutputFolderError);
  EXPECT_TRUE(manager->lastErrorDescriptionText().starts_with("Cannot save the recording in the folder \"" +
                                                              folder.string() + "\": "))
      << manager->lastErrorDescriptionText();
  EXPECT_FALSE(manager->currentSession());
  EXPECT_TRUE(posted.empty());

  // A folder that cannot be made at all.
  std::ofstream(dir.path() / "plain") << "x";
  manager->setOutputDirectoryPath((dir.path() / "plain" / "sub").string());
  manager->startRecording();
  EXPECT_FALSE(manager->isRecording());
  EXPECT_THROW(std::rethrow_exception(manager->lastError()), OutputFolderError);

  manager->setOutputDirectoryPath((dir.path() / "out").string());
  record(0.4);
  EXPECT_FALSE(manager->lastError());
  if (geteuid() != 0) fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(RecordingEndToEnd, AStartThatFailsLeavesNoFileBehind) {
  // An application that plays nothing: the file is named and opened before the capture refuses.
  manager->setSelectedSource(AudioSource::application(AppInfo("Silent", "org.test.silent", ::getpid())));
  for (const char* preset : {"music", "podcast", "professional"}) {
    manager->setSelectedPresetRaw(preset);
    EXPECT_FALSE(start());
    EXPECT_EQ(caseOf<CaptureError>(manager->lastError()), CaptureError::Case::applicationNotPlaying)
        << manager->lastErrorDescriptionText();
  }
  const fs::path out = dir.path() / "out";
  ASSERT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));

  // An earlier recording of the same name is never what goes.
  manager->setSelectedSource(AudioSource::systemAudio());
  manager->setSelectedPresetRaw("music");
  record(0.3);
  ASSERT_FALSE(manager->lastError());
  const fs::path kept = *manager->currentSession()->filePath;
  manager->setSelectedSource(AudioSource::application(AppInfo("Silent", "org.test.silent", ::getpid())));
  EXPECT_FALSE(start());
  EXPECT_GT(readBack(kept).frames, 0);
}

using testsupport::SmallDisk;

// The disk fills while recording: the recording stops by itself, and the user is told that the disk is
// full, where, and when the audio stopped; what fitted is kept and plays. An MPEG-4 file whose end no
// longer fits is said to be kept only in part, and is not shown or announced as saved. A new start on
// the full disk says that the disk is full too. Never a bare error number.
TEST_F(RecordingEndToEnd, AFullDiskSaysSoWhereAndWhenTheRecordingStopped) {
  manager->setSelectedSource(AudioSource::systemAudio());
  // A live transcript too, which the full disk cannot take either: the audio's early end is said first.
  auto service = std::make_shared<fakes::FakeTranscriptionService>();
  service->liveEnabled = true;
  manager->setTranscriptionService(service);
  const struct {
    const char* preset;
    std::size_t diskBytes;
    bool finished;  // the file's end still fits
  } cases[] = {
      {"professional", 1280 * 1024, true},  // WAV, 96 kHz 24-bit stereo: 576 kB a second
      {"compressed", 80 * 1024, false},     // AAC at 256 kbit/s: its last fragment does not fit
  };
  bool started = false;
  QObject::connect(manager.get(), &RecordingManager::isRecordingChanged, manager.get(),
                   [&] { started = started || manager->isRecording(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    const fs::path folder = dir.path() / (std::string("small-") + c.preset);
    SmallDisk disk(folder, c.diskBytes);
    manager->setOutputDirectoryPath(folder.string());
    manager->setSelectedPresetRaw(c.preset);
    posted.clear();
    started = false;
    manager->startRecording();
    const bool stopped =
        waitUntil([&] { return started && !manager->isRecording() && !manager->isBusy(); }, 20s);
    ASSERT_TRUE(started) << manager->lastErrorDescriptionText();
    ASSERT_TRUE(stopped);  // on its own: the writes keep failing
    EXPECT_EQ(posted.back(), NotificationCenter::recordingDidStop);

    const std::string text = manager->lastErrorDescriptionText();
    const std::regex said(
        "The recording stopped early at 00:0[0-9]: the disk is full \\(folder \"" +
        std::regex_replace(folder.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\"\\)\\. .*");
    EXPECT_TRUE(std::regex_match(text, said)) << text;
    EXPECT_EQ(text.find("error 28"), std::string::npos) << text;

    ASSERT_TRUE(manager->currentSession());
    const auto files = [&] {
      std::vector<fs::path> found;
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() != ".md") found.push_back(entry.path());
      return found;
    }();
    ASSERT_EQ(files.size(), 1u);  // the recording, and no marker of an unfinished file
    const Recorded r = readBack(files.front());
    EXPECT_GT(r.frames, r.format.sampleRate() / 2);  // what fitted is kept and plays
    EXPECT_NEAR(r.source, kSourceAmplitude, 0.05);
    if (c.finished) {
      EXPECT_NE(text.find("The audio up to then is saved in \"" + files.front().filename().string() + "\"."),
                std::string::npos)
          << text;
      EXPECT_EQ(manager->currentSession()->filePath, files.front().string());
      // No room for its transcript beside it: saved on another drive, and named with its folder.
      EXPECT_NE(text.find(". Its transcript until 00:0"), std::string::npos) << text;
      EXPECT_NE(
          text.find(" is in \"" + (dir.path() / "home" / "Downloads" / "Tonwick Recordings").string() + "/"),
          std::string::npos)
          << text;
    } else {
      EXPECT_NE(text.find("Its end could not be written: 00:0"), std::string::npos) << text;
      EXPECT_NE(text.find("of audio are kept in \"" + files.front().filename().string() + "\"."),
                std::string::npos)
          << text;
      EXPECT_FALSE(manager->currentSession()->filePath);  // never shown as saved
    }

    // Recording again on the full disk: it fails at once or stops by itself, saying why.
    started = false;
    manager->startRecording();
    ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 20s));
    const std::string again = manager->lastErrorDescriptionText();
    EXPECT_NE(again.find("the disk is full"), std::string::npos) << again;
    EXPECT_NE(again.find(folder.string()), std::string::npos) << again;
    EXPECT_EQ(again.find("error 28"), std::string::npos) << again;
  }

  manager->setOutputDirectoryPath((dir.path() / "out").string());
  manager->setSelectedPresetRaw("music");
  record(0.4);
  EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
}

TEST_F(RecordingEndToEnd, QuittingOrSleepingFinishesTheFileBeforeAnythingElse) {
  manager->setSelectedSource(alphaApp());
  for (const QString& notice : {NotificationCenter::appWillTerminate, NotificationCenter::systemWillSleep}) {
    SCOPED_TRACE(notice.toStdString());
    const fs::path folder = dir.path() / notice.toStdString();
    manager->setOutputDirectoryPath(folder.string());
    posted.clear();
    ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
    testsupport::spinFor(700ms);
    center.post(notice);
    // Whatever happens next (the process may end, the system may sleep here), the file is already whole.
    std::optional<fs::path> written;
    for (auto& e : fs::directory_iterator(folder)) written = e.path();
    ASSERT_TRUE(written);
    const Recorded r = readBack(*written);
    EXPECT_GT(r.frames, 48000 / 4);
    EXPECT_NEAR(r.source, kSourceAmplitude, 0.08);
    // And the recording stops as any other: announced, its session completed.
    ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
    EXPECT_EQ(readBack(*written).frames, r.frames);
    EXPECT_EQ(std::count(posted.begin(), posted.end(), NotificationCenter::recordingDidStop), 1);
    ASSERT_TRUE(manager->currentSession() && manager->currentSession()->filePath);
    EXPECT_EQ(fs::path(*manager->currentSession()->filePath), *written);
    EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
  }
}

TEST_F(RecordingEndToEnd, AMicrophoneVolumeChangeReachesTheRunningMix) {
  manager->setSelectedMicrophone(device("microphone"));
  manager->setMicrophoneEnabled(true);
  manager->setSelectedSource(alphaApp());
  manager->setSelectedPresetRaw("music");  // FLAC: the levels read back as mixed
  manager->setMicrophoneVolume(0.7f);
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return manager->microphoneLevels() != AudioLevels{}; }, 10s));
  testsupport::spinFor(1500ms);
  manager->setMicrophoneVolume(0.35f);  // halves the voice from the next mixed block on
  testsupport::spinFor(1500ms);
  manager->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
  ASSERT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();

  audio::AudioFileReader reader(*manager->currentSession()->filePath);
  const auto all = reader.readAll();
  const auto channel = all.floatChannel(0);
  const double rate = reader.processingFormat().sampleRate();
  const auto block = static_cast<std::size_t>(0.25 * rate);
  ASSERT_GT(channel.size(), 10 * block);
  // Before the change: the loudest quarter second of the voice (the microphone may join the application's
  // sound a little later, so where it starts is not assumed). After it: the end, away from the last block.
  double before = 0;
  for (std::size_t at = 0; at + block <= channel.size(); at += block)
    before = std::max(before, SignalAnalysis::toneLevel(channel.subspan(at, block), rate, kVoiceTone));
  const auto end = channel.subspan(channel.size() - 3 * block, 2 * block);
  EXPECT_NEAR(before, 0.28, 0.06);
  EXPECT_NEAR(SignalAnalysis::toneLevel(end, rate, kVoiceTone), 0.14, 0.04);
  // The application's sound is left as it was.
  EXPECT_NEAR(SignalAnalysis::toneLevel(end, rate, kSourceTone), kSourceAmplitude, 0.08);
}

TEST_F(RecordingEndToEnd, TheAacBitRateReachesTheEncoder) {
  manager->setSelectedSource(AudioSource::systemAudio());
  struct Case {
    const char* name;
    std::optional<AudioFormatConfig> custom;  // absent: the podcast preset
    std::int64_t bitRate;
  };
  const AudioFormatConfig noRate{AudioFileFormat::aac, SampleRate::rate44100, BitDepth::bit16,
                                 ChannelConfig::mono, std::nullopt};
  const Case cases[] = {
      {"podcast preset", std::nullopt, 128000},
      {"custom rate",
       AudioFormatConfig{AudioFileFormat::aac, SampleRate::rate48000, BitDepth::bit16, ChannelConfig::stereo,
                         96000},
       96000},
      {"no rate: the encoder's default", noRate, defaultAacBitRate(44100, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.custom)
      manager->setCustomFormat(*c.custom);
    else
      manager->setSelectedPresetRaw("podcast");
    record(0.8);
    ASSERT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
    const auto declared = declaredBitRates(*manager->currentSession()->filePath);
    ASSERT_TRUE(declared);
    // The declared peak is the encoder's rate, or the stream's average where that went above it.
    EXPECT_EQ(declared->peak, std::max(c.bitRate, declared->average)) << "average " << declared->average;
    EXPECT_LT(declared->average, c.bitRate * 5 / 4);
  }
  EXPECT_NE(defaultAacBitRate(44100, 1), 128000);  // the last case tells the two apart
}

TEST_F(RecordingEndToEnd, ARecordingWithoutItsFileOrWithoutSoundIsNotShownAsSaved) {
  testbus::PrivateBus bus;
  testbus::FakeService notifications;
  QDBusConnection client = bus.connect("client"), serverSide = bus.connect("server");
  ASSERT_TRUE(serverSide.registerVirtualObject("/org/freedesktop/Notifications", &notifications));
  ASSERT_TRUE(serverSide.registerService("org.freedesktop.Notifications"));
  manager->setNotificationBus(client);
  manager->setSelectedSource(AudioSource::systemAudio());
  manager->setSelectedPresetRaw("professional");  // WAV: its header is written when the file opens
  const auto stopped = [&] {
    return waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s);
  };

  // The file vanishes with its folder and the folder that held it while recording (the drive unplugged),
  // and no default recordings folder can be made (a file has the download folder's name): there is nowhere
  // to save it again.
  const fs::path drive = dir.path() / "drive", out = drive / "out";
  manager->setOutputDirectoryPath(out.string());
  std::ofstream(dir.path() / "home" / "Downloads") << "not a folder";
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return manager->audioLevels() != AudioLevels{}; }, 10s));
  fs::path file;
  for (auto& e : fs::directory_iterator(out))
    if (!e.path().filename().string().starts_with(".")) file = e.path();  // not the in-progress marker
  ASSERT_GT(fs::remove_all(drive), 0u);
  manager->stopRecording();
  ASSERT_TRUE(stopped());
  ASSERT_TRUE(manager->lastError()) << "not reported";
  try {
    std::rethrow_exception(manager->lastError());
  } catch (const RecordingNotSavedError& e) {
    EXPECT_EQ(e.reason(), RecordingNotSavedError::Reason::fileMissing);
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  } catch (...) {
    ADD_FAILURE() << "not reported as unsaved: " << manager->lastErrorDescriptionText();
  }
  ASSERT_TRUE(manager->currentSession());
  EXPECT_FALSE(manager->currentSession()->filePath);  // nothing to show as saved
  EXPECT_EQ(posted.back(), NotificationCenter::recordingDidStop);
  EXPECT_FALSE(fs::exists(drive)) << "a folder was made where none is left";
  manager->setOutputDirectoryPath((dir.path() / "out").string());

  // Not one frame can be written (a disk full from the start): the bare header is not kept either.
  const fs::path probe = dir.path() / "probe.wav";
  {
    AudioFileWriter writer(probe, formatConfig(QualityPreset::professional));
    writer.open();
  }
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit headerOnly = old;
  headerOnly.rlim_cur = fs::file_size(probe);
  bool wasRecording = false;
  QObject::connect(manager.get(), &RecordingManager::isRecordingChanged, manager.get(),
                   [&] { wasRecording = wasRecording || manager->isRecording(); });
  setrlimit(RLIMIT_FSIZE, &headerOnly);
  manager->startRecording();
  // It stops on its own: every write fails.
  const bool ended =
      waitUntil([&] { return wasRecording && !manager->isRecording() && !manager->isBusy(); }, 10s);
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(ended) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(manager->lastError()) << "not reported";
  try {
    std::rethrow_exception(manager->lastError());
  } catch (const RecordingNotSavedError& e) {
    EXPECT_EQ(e.reason(), RecordingNotSavedError::Reason::nothingRecorded);
    // In plain words, with the folder.
    EXPECT_EQ(std::string(e.what()),
              "Nothing was recorded: the file has reached the largest size allowed there "
              "(folder \"" +
                  (dir.path() / "out").string() + "\")")
        << e.what();
  } catch (...) {
    ADD_FAILURE() << "not reported as unsaved: " << manager->lastErrorDescriptionText();
  }
  ASSERT_TRUE(manager->currentSession());
  EXPECT_FALSE(manager->currentSession()->filePath);
  EXPECT_TRUE(fs::is_empty(dir.path() / "out"));  // no file without sound is left behind
  // Neither was announced as "Recording Complete".
  testsupport::spinFor(300ms);
  for (const auto& call : notifications.calls) EXPECT_NE(call.member(), "Notify");

  manager->setSelectedPresetRaw("music");
  record(0.4);
  EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
}

TEST_F(RecordingEndToEnd, ADeviceAboveWhatTheFormatStoresIsResampled) {
  // A 192 kHz interface with an AAC preset: AAC stores at most 96 kHz.
  const int fast = server_->addInputDevice("studio", 192000, 2);
  manager->setSelectedSource(AudioSource::audioDevice(device("studio")));
  manager->setSelectedPresetRaw("compressed");
  record(1.0);
  ASSERT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
  const Recorded r = readBack(*manager->currentSession()->filePath);
  EXPECT_EQ(r.codec, "aac");
  // PipeWire runs every device at its graph rate, PulseAudio at the device's own.
  EXPECT_EQ(r.format.sampleRate(), server_->kind() == PrivateSoundServer::Kind::pipewire ? 48000 : 96000);
  EXPECT_NEAR(r.voice, 0.4, 0.06);
  server_->unloadModule(fast);
}

TEST_F(RecordingEndToEnd, AMicrophoneThatFailsAsTheUserStopsRaisesNoErrorOverTheRecording) {
  // The microphone is unplugged at the moment the user presses stop: its failure reaches the manager
  // once the stop has begun. The recording is whole and saved; the failure goes to the session log only.
  const int usb = server_->addInputDevice("usbmic");
  manager->setSelectedSource(alphaApp());
  manager->setSelectedMicrophone(device("usbmic"));
  manager->setMicrophoneEnabled(true);
  manager->setSelectedPresetRaw("music");
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return manager->audioLevels() != AudioLevels{}; }, 10s)) << "no audio arrived";
  testsupport::spinFor(800ms);
  server_->unloadModule(usb);
  std::this_thread::sleep_for(300ms);  // the failure is on its way to this thread, behind the stop
  manager->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
  EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(manager->currentSession() && manager->currentSession()->filePath);
  const auto all = audio::AudioFileReader(*manager->currentSession()->filePath).readAll();
  EXPECT_GT(all.frameLength(), 48000u);
  EXPECT_NEAR(SignalAnalysis::toneLevel(all.floatChannel(0), 48000, kSourceTone), kSourceAmplitude, 0.1);
  const auto entries = SessionLogger::shared().entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.message.starts_with("Capture failed while stopping: ");
  }));
}

TEST_F(RecordingEndToEnd, AWholeSystemRecordingFollowsANewDefaultOutput) {
  // A headset is plugged in mid-recording and becomes the default output; the playing stream moves there.
  // The file holds the tone after the switch as before it.
  manager->setSelectedSource(AudioSource::systemAudio());
  manager->setSelectedPresetRaw("music");
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return manager->audioLevels() != AudioLevels{}; }, 10s)) << "no audio arrived";
  testsupport::spinFor(1000ms);
  const int headset = server_->loadModule("module-null-sink",
                                          "sink_name=headset rate=48000 channels=2 format=float32le"
                                          " sink_properties=device.description=Headset");
  server_->pactl({"set-default-sink", "headset"});
  const auto moveSource = [&](const std::string& sink) {
    capture::PulseClient client("Test");
    for (const auto& stream : client.sinkInputs())
      if (stream.processId == source_->processId())
        server_->pactl({"move-sink-input", std::to_string(stream.index), sink});
  };
  moveSource("headset");  // where the server has not moved it itself
  testsupport::spinFor(2500ms);
  manager->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
  moveSource(PrivateSoundServer::speakerSink);
  server_->pactl({"set-default-sink", PrivateSoundServer::speakerSink});
  server_->unloadModule(headset);

  EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(manager->currentSession() && manager->currentSession()->filePath);
  const auto all = audio::AudioFileReader(*manager->currentSession()->filePath).readAll();
  const auto channel = all.floatChannel(0);
  ASSERT_GT(channel.size(), 3u * 48000u);
  // The last second and a half: from about a second after the switch to the stop.
  EXPECT_NEAR(SignalAnalysis::toneLevel(channel.subspan(channel.size() - 72000), 48000, kSourceTone),
              kSourceAmplitude, 0.05);
}

TEST_F(RecordingEndToEnd, APlayerThatStartsAProcessPerTrackIsFollowedAcrossTracks) {
  const QString paplay = QStandardPaths::findExecutable("paplay");
  TONWICK_REQUIRE(!paplay.isEmpty(), "paplay", "pulseaudio-utils");
  // Three short tracks, each played by a process of its own, over and over.
  const double tones[] = {550, 660, 880};
  for (int t = 0; t < 3; ++t) {
    AudioFileWriter track(
        dir.path() / ("track" + std::to_string(t) + ".wav"),
        {AudioFileFormat::wav, SampleRate::rate48000, BitDepth::bit16, ChannelConfig::stereo, std::nullopt});
    track.open();
    audio::PCMBuffer buffer(audio::Format::standard(48000, 2), 38400);
    buffer.setFrameLength(38400);
    for (std::uint32_t f = 0; f < 38400; ++f)
      buffer.floatChannelData(0)[f] = buffer.floatChannelData(1)[f] =
          0.5f * static_cast<float>(std::sin(2 * M_PI * tones[t] * f / 48000));
    track.write(buffer);
    track.close();
  }
  const std::string script = "cd '" + dir.path().string() +
                             "' && while :; do for t in 0 1 2; do paplay --client-name=Jukebox track$t.wav; "
                             "done; done";
  testsupport::ChildProcess player({"sh", "-c", script}, server_->clientEnvironment(), false);

  // The player as the source list shows it: the process playing at that moment.
  std::optional<AppInfo> jukebox;
  ASSERT_TRUE(waitUntil(
      [&] {
        capture::PulseClient client("Test");
        for (const auto& stream : client.sinkInputs())
          if (stream.applicationName == "Jukebox") jukebox = applicationOfStream(stream);
        return jukebox.has_value();
      },
      10s));
  EXPECT_EQ(jukebox->name, "Jukebox");
  manager->setSelectedSource(AudioSource::application(*jukebox));
  manager->setSelectedPresetRaw("music");
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  testsupport::spinFor(4000ms);  // about five track changes
  EXPECT_TRUE(manager->isRecording()) << manager->lastErrorDescriptionText();
  manager->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
  player.terminate();
  ASSERT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();

  audio::AudioFileReader reader(*manager->currentSession()->filePath);
  const auto all = reader.readAll();
  const auto channel = all.floatChannel(0);
  ASSERT_GT(channel.size(), 3u * 48000u);
  for (double tone : tones) {
    double loudest = 0;
    for (std::size_t at = 0; at + 12000 <= channel.size(); at += 6000)
      loudest = std::max(loudest, SignalAnalysis::toneLevel(channel.subspan(at, 12000), 48000, tone));
    EXPECT_NEAR(loudest, 0.5, 0.08) << tone << " Hz";
  }
  // Only the player's sound: not another program's.
  EXPECT_LT(SignalAnalysis::toneLevel(channel, 48000, kSourceTone), 0.01);
}

TEST_F(RecordingEndToEnd, AStartOnAHungSoundServerNeverFreezesTheWindow) {
  manager->setSelectedSource(AudioSource::systemAudio());
  manager->setSelectedMicrophone(device("microphone"));
  manager->setMicrophoneEnabled(true);
  server_->setAnswering(false);
  testsupport::EventLoopStallMeter meter;
  manager->startRecording();
  EXPECT_TRUE(manager->isBusy());  // starting, off this thread
  // The server never answers: the start gives up after the client's time-out.
  const bool ended = waitUntil([&] { return !manager->isBusy(); }, 20s);
  const auto longest = meter.longest();
  server_->setAnswering(true);
  ASSERT_TRUE(ended);
  EXPECT_LT(longest, 1500ms);  // the client waits 3 s for a server that never answers
  EXPECT_FALSE(manager->isRecording());
  EXPECT_EQ(caseOf<CaptureError>(manager->lastError()), CaptureError::Case::soundServerLost)
      << manager->lastErrorDescriptionText();
  EXPECT_TRUE(fs::is_empty(dir.path() / "out"));

  // Once it answers again, recordings start as usual.
  record(0.5);
  EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
}

TEST_F(RecordingEndToEnd, AStopOnAHungSoundServerNeverFreezesTheWindowAndKeepsTheFile) {
  manager->setSelectedSource(alphaApp());
  manager->setSelectedMicrophone(device("microphone"));
  manager->setMicrophoneEnabled(true);
  manager->setSelectedPresetRaw("music");
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return manager->audioLevels() != AudioLevels{}; }, 10s)) << "no audio arrived";
  testsupport::spinFor(800ms);

  server_->setAnswering(false);
  // The capture asks the server what plays every half second: by now it waits for an answer that does
  // not come (for up to 3 s, the client's time-out). The stop gives that wait up: it waits for no server.
  testsupport::spinFor(1000ms);
  testsupport::EventLoopStallMeter meter;
  const auto stopping = std::chrono::steady_clock::now();
  manager->stopRecording();
  EXPECT_TRUE(manager->isBusy());  // stopping, off this thread
  const bool ended = waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 20s);
  const auto stopTook = std::chrono::steady_clock::now() - stopping;
  const auto longest = meter.longest();
  server_->setAnswering(true);
  ASSERT_TRUE(ended);
  EXPECT_LT(longest, 1500ms);  // the client waits 3 s for a server that never answers
  EXPECT_LT(stopTook, std::chrono::duration<double>(testsupport::sanitizerSlowdown))
      << "the stop took " << std::chrono::duration<double>(stopTook).count() << " s";

  // The file is finished with what was recorded before the stop.
  ASSERT_TRUE(manager->currentSession() && manager->currentSession()->filePath)
      << manager->lastErrorDescriptionText();
  audio::AudioFileReader reader(*manager->currentSession()->filePath);
  const auto all = reader.readAll();
  EXPECT_GT(all.frameLength(), 0.5 * 48000);
  EXPECT_NEAR(SignalAnalysis::toneLevel(all.floatChannel(0), 48000, kSourceTone), kSourceAmplitude, 0.1);

  // Once it answers again, recordings start and stop as usual. With the microphone on but none chosen,
  // the application is recorded alone.
  manager->setSelectedMicrophone(std::nullopt);
  record(0.8);
  EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(manager->currentSession() && manager->currentSession()->filePath);
  const auto alone = audio::AudioFileReader(*manager->currentSession()->filePath).readAll();
  EXPECT_NEAR(SignalAnalysis::toneLevel(alone.floatChannel(0), 48000, kSourceTone), kSourceAmplitude, 0.1);
  EXPECT_LT(SignalAnalysis::toneLevel(alone.floatChannel(0), 48000, kVoiceTone), 0.01);

  // A stop with nothing recording does nothing, and announces nothing.
  posted.clear();
  manager->stopRecording();
  testsupport::spinFor(200ms);
  EXPECT_TRUE(posted.empty());
  EXPECT_FALSE(manager->isBusy());
}

TEST_F(RecordingEndToEnd, TheLastFramesOfAnApplicationThatQuitsAreKept) {
  const QString paplay = QStandardPaths::findExecutable("paplay");
  TONWICK_REQUIRE(!paplay.isEmpty(), "paplay", "pulseaudio-utils");
  // A quiet tone (0.2) long enough to start recording it, ending with 150 ms at 0.8.
  constexpr int rate = 48000, leadFrames = 4 * rate, tailFrames = rate * 150 / 1000;
  const fs::path track = dir.path() / "coda.wav";
  {
    AudioFileWriter writer(track, {AudioFileFormat::wav, SampleRate::rate48000, BitDepth::bit16,
                                   ChannelConfig::stereo, std::nullopt});
    writer.open();
    audio::PCMBuffer buffer(audio::Format::standard(rate, 2), leadFrames + tailFrames);
    buffer.setFrameLength(leadFrames + tailFrames);
    for (int f = 0; f < leadFrames + tailFrames; ++f)
      buffer.floatChannelData(0)[f] = buffer.floatChannelData(1)[f] =
          (f < leadFrames ? 0.2f : 0.8f) * static_cast<float>(std::sin(2 * M_PI * 660 * f / rate));
    writer.write(buffer);
    writer.close();
  }
  // The application plays the track on one stream and holds a second one open on an output that is
  // suspended, which delivers nothing: the sum of its streams keeps the newest frames of the first
  // waiting for the second when the first ends.
  const int parked = server_->loadModule("module-null-sink",
                                         "sink_name=parked rate=48000 channels=2 format=float32le"
                                         " sink_properties=device.description=Parked");
  server_->pactl({"suspend-sink", "parked", "1"});
  testsupport::ChildProcess application({"sleep", "600"}, {}, false);
  const std::string processId = "--property=application.process.id=" + std::to_string(application.pid());
  testsupport::ChildProcess idle({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                  "--channels=2", "--device=parked", "--client-name=Coda", processId},
                                 server_->clientEnvironment(), true);
  ASSERT_TRUE(server_->waitForSinkInput(application.pid(), 10s, 1));
  testsupport::ChildProcess player({paplay.toStdString(), "--client-name=Coda", processId, track.string()},
                                   server_->clientEnvironment(), false);
  ASSERT_TRUE(server_->waitForSinkInput(application.pid(), 10s, 2));
  manager->setSelectedSource(AudioSource::application(AppInfo("Coda", "coda", application.pid())));
  manager->setSelectedPresetRaw("music");
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();

  // The track ends; then the application quits, and the recording notices that it has gone.
  ASSERT_TRUE(waitUntil([&] { return !player.isRunning(); }, 20s));
  testsupport::spinFor(300ms);
  idle.terminate();
  application.terminate();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 20s));
  server_->unloadModule(parked);
  EXPECT_EQ(caseOf<CaptureError>(manager->lastError()), CaptureError::Case::captureEnded)
      << manager->lastErrorDescriptionText();
  ASSERT_TRUE(manager->currentSession() && manager->currentSession()->filePath);
  audio::AudioFileReader reader(*manager->currentSession()->filePath);
  const auto all = reader.readAll();
  // A sine of peak 0.8 is above 0.5 for 57 % of its samples; the quiet part never is.
  const auto channel = all.floatChannel(0);
  const auto loud =
      std::count_if(channel.begin(), channel.end(), [](float x) { return std::fabs(x) > 0.5f; });
  const double loudFraction = 1 - 2 / M_PI * std::asin(0.5 / 0.8);
  const double tailMs = static_cast<double>(loud) / loudFraction / rate * 1000;
  EXPECT_GT(tailMs, 135) << "of the last 150 ms";
  EXPECT_LT(tailMs, 165);
  // ...where the application played them: before the silence recorded while it was taken for paused
  // (a second here), not after it.
  const auto lastLoud =
      std::find_if(channel.rbegin(), channel.rend(), [](float x) { return std::fabs(x) > 0.5f; });
  const double silenceAfter = static_cast<double>(lastLoud - channel.rbegin()) / rate;
  EXPECT_GT(silenceAfter, 0.8) << "of silence after the last frames, in a file of "
                               << static_cast<double>(channel.size()) / rate << " s";
}

namespace {

// The Markdown files of a folder, by name, with their text.
std::map<std::string, std::string> markdownFiles(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".md")
      found[entry.path().filename().string()] = foundation::readFile(entry);
  return found;
}

std::set<std::string> fileNames(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Another program's file takes the disk but for `pages` pages (a small tmpfs fills by the page).
void takeTheDisk(const fs::path& file, int pages) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string block(64 * 1024, 'x');
  for (std::size_t size = block.size(); size > 0;)
    if (::write(fd, block.data(), size) < 0) size /= 2;
  EXPECT_EQ(::ftruncate(fd, ::lseek(fd, 0, SEEK_END) - pages * 4096), 0) << std::strerror(errno);
  ::close(fd);
}

// Hidden files in the folder whose name starts with `prefix`.
std::vector<std::string> hiddenFiles(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& name : fileNames(folder))
    if (name.starts_with(prefix)) found.push_back(name);
  return found;
}

// The windows 1 to `last` the transcript lacks.
std::vector<int> missingWindows(const std::string& transcript, int last) {
  std::vector<int> missing;
  for (int window = 1; window <= last; ++window)
    if (transcript.find("] window " + std::to_string(window) + "\n") == std::string::npos)
      missing.push_back(window);
  return missing;
}

bool logged(const std::string& part) {
  const auto entries = SessionLogger::shared().entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const LogEntry& e) { return e.message.find(part) != std::string::npos; });
}

std::string loggedText() {
  std::string all;
  for (const auto& e : SessionLogger::shared().entries()) all += e.category + ": " + e.message + "\n";
  return all;
}

}  // namespace

// The recordings folder holds the user's own files: the recording and the transcript kept beside it while
// it runs take a name that is free for both, and nothing of the user's is touched.
TEST_F(RecordingEndToEnd, ARecordingAndItsTranscriptTakeANameFreeForBoth) {
  auto service = std::make_shared<fakes::FakeTranscriptionService>();
  service->liveEnabled = true;
  service->wordsWhileTranscribing = true;
  manager->setTranscriptionService(service);
  manager->setSelectedSource(alphaApp());
  manager->setFilenameTemplate("{source}");
  const struct {
    const char* name;
    const char* label;
    const char* preset;
    std::vector<std::string> userFiles;
    const char* recording;
  } cases[] = {
      {"the user's notes of the label's name", "meeting", "music", {"meeting.md"}, "meeting (2).flac"},
      {"a recording of the user's with its notes, and a WAV recording",
       "Notes",
       "professional",
       {"Notes.flac", "Notes.md"},
       "Notes (2).wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.label;
    fs::create_directories(folder);
    std::map<fs::path, std::string> mine;
    for (const std::string& name : c.userFiles) {
      mine[folder / name] = "The user's own " + name + ", not to be touched.\n";
      std::ofstream(folder / name) << mine[folder / name];
    }
    manager->setOutputDirectoryPath(folder.string());
    manager->setSelectedPresetRaw(c.preset);
    manager->setCustomLabel(c.label);
    ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
    fs::path md = folder / c.recording;
    md.replace_extension(".md");
    // The transcript so far is kept within a second or so of the first words.
    const bool kept = waitUntil([&] { return fs::exists(md); }, 15s);
    for (const auto& [file, text] : mine) EXPECT_EQ(foundation::readFile(file), text) << file;
    EXPECT_TRUE(kept) << "no transcript kept as " << md
                      << "; the folder holds: " << ::testing::PrintToString(fileNames(folder));
    manager->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
    EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
    ASSERT_TRUE(manager->currentSession() && manager->currentSession()->filePath);
    EXPECT_EQ(fs::path(*manager->currentSession()->filePath), folder / c.recording);
    for (const auto& [file, text] : mine) EXPECT_EQ(foundation::readFile(file), text) << file;
    ASSERT_TRUE(fs::exists(md));
    const std::string transcript = foundation::readFile(md);
    EXPECT_TRUE(transcript.starts_with("# Trascrizione: " + md.stem().string() + "\n")) << transcript;
    EXPECT_NE(transcript.find("] window 1\n"), std::string::npos) << transcript;
    std::set<std::string> expected(c.userFiles.begin(), c.userFiles.end());
    expected.insert(c.recording);
    expected.insert(md.filename().string());
    EXPECT_EQ(fileNames(folder), expected);
  }
}

// A file of the user's takes the transcript's name while the recording runs: placed there before the first
// words, written over the transcript kept so far, or that transcript edited in place to the same length
// with its times set back (nothing but its bytes tell it from the transcript written). It stays as the user
// made it; the transcript is kept under a free name beside it, and the session log says where.
TEST_F(RecordingEndToEnd, AUsersFileBesideARunningRecordingIsNeverReplaced) {
  auto service = transcribing("standup", "music", false);
  enum class Edit { placedBefore, writtenOver, sameLengthTimesKept };
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"placed before the first words", Edit::placedBefore},
      {"written over the transcript kept so far", Edit::writtenOver},
      {"the kept transcript edited to the same length, its times set back", Edit::sameLengthTimesKept}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / ("late-" + std::to_string(++n));
    manager->setOutputDirectoryPath(folder.string());
    service->wordsWhileTranscribing = false;
    ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
    const fs::path audio = folder / "standup.flac", md = folder / "standup.md";
    ASSERT_TRUE(fs::exists(audio));
    std::string mine = "# Standup\n\nThe user's own notes.\n";
    if (c.edit == Edit::placedBefore) {
      std::ofstream(md) << mine;
      service->wordsWhileTranscribing = true;
    } else {
      service->wordsWhileTranscribing = true;
      ASSERT_TRUE(waitUntil([&] { return fs::exists(md); }, 15s)) << "no transcript kept";
      if (c.edit == Edit::writtenOver) {
        std::ofstream(md, std::ios::trunc) << mine;  // an editor that saves in place
      } else {
        // No new words while the user edits: the transcript kept so far is what is on the disk.
        service->wordsWhileTranscribing = false;
        testsupport::spinFor(1500ms);
        mine = foundation::readFile(md);
        ASSERT_TRUE(mine.starts_with("# Trascrizione")) << mine;
        mine.replace(2, 12, "Our own list");  // as many letters as "Trascrizione"
        testsupport::editInPlaceKeepingTimes(md, mine);
        service->wordsWhileTranscribing = true;
      }
    }
    // A few more words, each kept within a second or so.
    const double heard = service->resampler.receivedSeconds();
    ASSERT_TRUE(waitUntil([&] { return service->resampler.receivedSeconds() >= heard + 2.5; }, 15s));
    testsupport::spinFor(1200ms);
    EXPECT_EQ(foundation::readFile(md), mine) << "replaced while recording";
    manager->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
    EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
    EXPECT_EQ(foundation::readFile(md), mine) << "replaced by the stop";

    // The transcript is beside the recording under a name of its own, and the log says which.
    auto transcripts = markdownFiles(folder);
    transcripts.erase(md.filename().string());
    ASSERT_EQ(transcripts.size(), 1u) << ::testing::PrintToString(fileNames(folder));
    const auto& [name, text] = *transcripts.begin();
    EXPECT_TRUE(text.starts_with("# Trascrizione: standup\n")) << text;
    EXPECT_NE(text.find("] window 3\n"), std::string::npos) << text;
    EXPECT_TRUE(logged("\"" + name + "\"")) << loggedText();
    EXPECT_EQ(fileNames(folder), (std::set<std::string>{"standup.flac", "standup.md", name}));
  }
}

// An MPEG-4 recording whose end no longer fits on the disk keeps what was written of its audio: the
// transcript kept beside it stays too, and the session log says what it holds.
TEST_F(RecordingEndToEnd, TheTranscriptOfAudioKeptFromAFullDiskStays) {
  auto service = transcribing("Notes", "compressed", true);
  const fs::path folder = dir.path() / "small";
  SmallDisk disk(folder, 4 * 1024 * 1024);
  manager->setOutputDirectoryPath(folder.string());
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  const fs::path audio = folder / "Notes.m4a", md = folder / "Notes.md";
  ASSERT_TRUE(waitUntil(
      [&] { return fs::exists(md) && foundation::readFile(md).find("] window 2\n") != std::string::npos; },
      15s))
      << "no transcript kept";

  // Another program's file takes what is left of the disk.
  {
    const int fd = ::open((folder / "filler.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0;)
      if (::write(fd, block.data(), size) < 0) size /= 2;
    ::close(fd);
  }
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 20s))
      << "the recording went on on a full disk";
  const std::string said = manager->lastErrorDescriptionText();
  EXPECT_NE(said.find("Its end could not be written: 00:0"), std::string::npos) << said;
  EXPECT_NE(said.find("of audio are kept in \"Notes.m4a\"."), std::string::npos) << said;
  ASSERT_TRUE(fs::exists(audio));

  ASSERT_TRUE(fs::exists(md)) << "the transcript of the audio kept was removed";
  const std::string transcript = foundation::readFile(md);
  EXPECT_TRUE(transcript.starts_with("# Trascrizione: Notes\n")) << transcript;
  EXPECT_NE(transcript.find("] window 2\n"), std::string::npos) << transcript;
  EXPECT_TRUE(logged("\"Notes.md\"")) << loggedText();
}

// An M4A recording fills its disk: the last fragment, torn, goes with about a second of audio. The window
// names the file that holds the transcript, as it does for FLAC and WAV, and that transcript holds no words
// past the audio the file keeps.
TEST_F(RecordingEndToEnd, AFullDiskNamesTheTranscriptThatHoldsNoWordsPastTheAudioKept) {
  auto service = transcribing("Notes", "compressed", true);
  const fs::path folder = dir.path() / "small";
  SmallDisk disk(folder, 4 * 1024 * 1024);
  manager->setOutputDirectoryPath(folder.string());
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  const fs::path audio = folder / "Notes.m4a", md = folder / "Notes.md";
  ASSERT_TRUE(waitUntil(
      [&] { return fs::exists(md) && foundation::readFile(md).find("] window 3\n") != std::string::npos; },
      15s))
      << "no transcript kept";
  // Just after a fragment of the recording has reached the disk, another program's file takes all of it
  // but four pages: the recording's next fragment fills them.
  const auto size = fs::file_size(audio);
  ASSERT_TRUE(waitUntil([&] { return fs::file_size(audio) > size; }, 5s));
  takeTheDisk(folder / "filler.bin", 4);
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 20s))
      << "the recording went on on a full disk";

  const std::string said = manager->lastErrorDescriptionText();
  const std::regex named(
      ".* of audio are kept in \"Notes\\.m4a\"\\. Its transcript until 00:0[0-9] is in \"Notes\\.md\"\\.");
  EXPECT_TRUE(std::regex_match(said, named)) << said;
  ASSERT_TRUE(fs::exists(audio));
  ASSERT_TRUE(fs::exists(md));
  const std::string transcript = foundation::readFile(md);
  // The fake transcription's window n ends at n seconds.
  const double kept = audio::AudioFileReader(audio).duration();
  int last = 0;
  for (int n = 1; transcript.find("] window " + std::to_string(n) + "\n") != std::string::npos; ++n) last = n;
  EXPECT_GE(last, 1) << transcript;
  EXPECT_LE(last, kept) << "words past the " << kept << " s of audio kept:\n" << transcript;
}

// A recording whose words were not yet kept beside it fills its drive: the transcript the stop writes has no
// room beside the audio. It is written where there is room, in the default recordings folder on another
// drive, and the window names that file with its folder.
TEST_F(RecordingEndToEnd, ATranscriptWithNoRoomBesideTheAudioIsSavedWhereThereIsRoom) {
  SessionLogger::shared().startSession();
  auto service = transcribing("Notes", "professional", false);  // WAV; no words until the stop
  const fs::path folder = dir.path() / "small";
  SmallDisk disk(folder, 2 * 1024 * 1024);
  manager->setOutputDirectoryPath(folder.string());
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  const fs::path audio = folder / "Notes.wav";
  ASSERT_TRUE(waitUntil([&] { return service->resampler.receivedSeconds() >= 2; },
                        testsupport::sanitizerScaled(15s)));
  takeTheDisk(folder / "filler.bin", 0);
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); },
                        testsupport::sanitizerScaled(20s)))
      << "the recording went on on a full disk";
  ASSERT_TRUE(fs::exists(audio));
  EXPECT_FALSE(fs::exists(folder / "Notes.md"));
  const fs::path elsewhere = dir.path() / "home" / "Downloads" / "Tonwick Recordings" / "Notes.md";
  const std::string said = manager->lastErrorDescriptionText();
  ASSERT_TRUE(fs::exists(elsewhere)) << said;
  const std::string transcript = foundation::readFile(elsewhere);
  EXPECT_TRUE(transcript.starts_with("# Trascrizione: Notes\n")) << transcript;
  EXPECT_NE(transcript.find("] window 1\n"), std::string::npos) << transcript;
  EXPECT_NE(said.find("is in \"" + elsewhere.string() + "\""), std::string::npos) << said;
  EXPECT_EQ(said.find("could not be saved"), std::string::npos) << said;
  EXPECT_EQ(manager->transcriptNote(), "Transcript in \"" + elsewhere.string() + "\"");
  EXPECT_TRUE(logged("its transcript is saved in \"" + elsewhere.string() + "\"")) << loggedText();
}

// An M4A recording whose disk fills before any of its audio is stored (its first fragment does not fit):
// the file holds no audio, so none is said to be kept. The window says that nothing was recorded and why,
// and the bare file the recording made goes, as after a stop with nothing recorded; no marker is left.
TEST_F(RecordingEndToEnd, ARecordingWhoseDiskFillsBeforeItsFirstAudioIsNotSaidToKeepAny) {
  manager->setSelectedSource(alphaApp());
  manager->setFilenameTemplate("{source}");
  manager->setCustomLabel("Empty");
  manager->setSelectedPresetRaw("compressed");
  const fs::path folder = dir.path() / "small";
  SmallDisk disk(folder, 1024 * 1024);
  // Another program's file takes the disk but for one page: the start of the recording's file fits there,
  // its first fragment of audio does not.
  takeTheDisk(folder / "filler.bin", 1);
  manager->setOutputDirectoryPath(folder.string());
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 20s))
      << "the recording went on on a full disk";

  const std::string said = manager->lastErrorDescriptionText();
  EXPECT_TRUE(said.starts_with("Nothing was recorded: the disk is full")) << said;
  EXPECT_EQ(said.find("kept"), std::string::npos) << said;
  ASSERT_TRUE(manager->currentSession());
  EXPECT_FALSE(manager->currentSession()->filePath);
  EXPECT_EQ(fileNames(folder), std::set<std::string>{"filler.bin"});
}

namespace {

// A drive that takes its time: the first open of a file of the folder whose name starts with `prefix` is
// held until the window has gone on running for `ticks` more turns of `progress` (or, when it does not,
// until `giveUp` has passed); other opens pass at once.
class SlowOpen {
 public:
  SlowOpen(const fs::path& folder, std::string prefix, std::atomic<int>& progress, int ticks,
           std::chrono::seconds giveUp)
      : prefix_(std::move(prefix)), progress_(progress), ticks_(ticks), giveUp_(giveUp) {
    fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (fan_ < 0 || stop_ < 0 ||
        fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) !=
            0) {
      ADD_FAILURE() << "cannot watch the opens in " << folder
                    << " (the tests run as root): " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { answer(); });
  }
  ~SlowOpen() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (fan_ >= 0) ::close(fan_);
    if (stop_ >= 0) ::close(stop_);
  }
  SlowOpen(const SlowOpen&) = delete;
  SlowOpen& operator=(const SlowOpen&) = delete;

  bool held() const { return held_; }
  // Let go because the window went on running while the open waited.
  bool windowRanMeanwhile() const { return ranMeanwhile_; }

 private:
  void answer() {
    alignas(fanotify_event_metadata) char buffer[4096];
    pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int holding = -1, progressAtHold = 0;
    std::chrono::steady_clock::time_point heldAt;
    const auto let = [this](int fd) {
      fanotify_response response{fd, FAN_ALLOW};
      [[maybe_unused]] const auto n = ::write(fan_, &response, sizeof response);
      ::close(fd);
    };
    for (;;) {
      const int ready = ::poll(fds, 2, 10);
      if (ready < 0 || (fds[1].revents & POLLIN)) break;
      if (holding >= 0) {
        const bool ran = progress_.load() >= progressAtHold + ticks_;
        if (ran || std::chrono::steady_clock::now() - heldAt > giveUp_) {
          ranMeanwhile_ = ran;
          let(holding);
          holding = -1;
        }
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t length = ::read(fan_, buffer, sizeof buffer);
      if (length <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd));
        if (!held_ && opened.filename().string().starts_with(prefix_)) {
          held_ = true;
          holding = event->fd;
          progressAtHold = progress_.load();
          heldAt = std::chrono::steady_clock::now();
        } else {
          let(event->fd);
        }
      }
    }
    if (holding >= 0) let(holding);
  }

  std::string prefix_;
  std::atomic<int>& progress_;
  int ticks_;
  std::chrono::seconds giveUp_;
  int fan_ = -1, stop_ = -1;
  std::atomic<bool> held_{false}, ranMeanwhile_{false};
  std::thread thread_;
};

}  // namespace

// The drive takes its time to write the transcript kept so far: the window goes on running meanwhile.
// The transcript is still there when the process is told to end right afterwards.
TEST_F(RecordingEndToEnd, TheTranscriptSoFarIsWrittenWithoutHoldingTheWindow) {
  auto service = transcribing("slow", "music", false);
  const fs::path folder = dir.path() / "slow-drive";
  fs::create_directories(folder);
  manager->setOutputDirectoryPath(folder.string());
  std::atomic<int> turns{0};
  QObject::connect(manager.get(), &RecordingManager::recordingDurationChanged, manager.get(),
                   [&] { ++turns; });
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  const fs::path md = folder / "slow.md";
  {
    // The transcript's file is written first as a file without a name ("#<inode> (deleted)" to the
    // system), then given its name.
    SlowOpen drive(folder, "#", turns, 10, 10s);
    service->wordsWhileTranscribing = true;
    ASSERT_TRUE(waitUntil([&] { return drive.held(); }, 15s)) << "the transcript was never written";
    waitUntil([&] { return fs::exists(md); }, 15s);
    EXPECT_TRUE(drive.windowRanMeanwhile()) << "the window stood still while the drive wrote the transcript";
  }
  EXPECT_TRUE(waitUntil([&] { return fs::exists(md); }, 10s));

  // Told to end: whatever was said so far is on the disk before the notice returns.
  const double heard = service->resampler.receivedSeconds();
  ASSERT_TRUE(waitUntil([&] { return service->resampler.receivedSeconds() >= heard + 1.2; }, 10s));
  const auto said = NotificationCenter::appWillTerminate;
  const int windows = static_cast<int>(service->resampler.receivedSeconds());
  center.post(said);
  const std::string kept = foundation::readFile(md);
  EXPECT_NE(kept.find("] window " + std::to_string(windows) + "\n"), std::string::npos) << kept;
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
  EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
}

// The recording's file loses its last name while it records: moved to another drive (`mv`, as a file manager
// does it: a copy, then the first name removed) or removed. Everything recorded after that went only into the
// file the process still holds: the stop saves the whole recording again beside its first name, with its
// whole transcript, and the window and the session log say where both are. The copy on the other drive, the
// transcript kept so far and the user's own notes are left as they are.
TEST_F(RecordingEndToEnd, ARecordingMovedToAnotherDriveOrRemovedWhileItRunsIsSavedAgain) {
  SessionLogger::shared().startSession();
  auto service = transcribing("talk", "music", true);  // FLAC
  const fs::path stick = dir.path() / "stick";
  SmallDisk otherDrive(stick, 64 * 1024 * 1024);
  const struct {
    const char* name;
    bool moved;       // to the other drive; else removed
    bool movedNotes;  // the transcript kept so far is moved along
    bool usersNotes;  // the user writes over the transcript kept so far
  } cases[] = {
      {"moved to another drive", true, false, false},
      {"moved to another drive with its transcript", true, true, false},
      {"removed", false, false, false},
      {"removed, and the user's notes written over the transcript kept so far", false, false, true},
  };
  const std::string mine = "The user's own notes.\n";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / ("case-" + std::to_string(++n));
    const fs::path audio = folder / "talk.flac", md = folder / "talk.md";
    const fs::path copy = stick / ("talk-" + std::to_string(n) + ".flac");
    manager->setOutputDirectoryPath(folder.string());
    ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
    ASSERT_TRUE(waitUntil(
        [&] { return fs::exists(md) && foundation::readFile(md).find("] window 2\n") != std::string::npos; },
        15s))
        << "no transcript kept";
    std::string copied;
    if (c.moved) {
      for (const fs::path& from :
           c.movedNotes ? std::vector<fs::path>{audio, md} : std::vector<fs::path>{audio}) {
        fs::path to = copy;
        to.replace_extension(from.extension());
        testsupport::ChildProcess mv({"mv", from.string(), to.string()}, {}, false);
        ASSERT_EQ(mv.waitFor(10s), std::optional<int>(0)) << "mv failed";
      }
      ASSERT_FALSE(fs::exists(audio));
      copied = foundation::readFile(copy);
    } else {
      ASSERT_TRUE(fs::remove(audio));
    }
    if (c.usersNotes) {
      fs::remove(md);
      std::ofstream(md) << mine;
    }
    // More words after it lost its name.
    const double heard = service->resampler.receivedSeconds();
    ASSERT_TRUE(waitUntil([&] { return service->resampler.receivedSeconds() >= heard + 2; }, 15s));
    manager->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
    const int windows = static_cast<int>(service->resampler.receivedSeconds());

    // The whole recording, from its start, under its first name (free again).
    ASSERT_TRUE(manager->currentSession());
    EXPECT_EQ(manager->currentSession()->filePath, std::optional<std::string>(audio.string()))
        << manager->lastErrorDescriptionText() << "; the folder holds "
        << ::testing::PrintToString(fileNames(folder));
    ASSERT_TRUE(fs::exists(audio)) << "the recording is lost";
    {
      audio::AudioFileReader reader(audio);
      EXPECT_GE(reader.duration(), windows - 0.5) << "not the whole recording";
      EXPECT_EQ(readBack(audio).frames, reader.length()) << "its header does not hold its length";
    }
    if (c.moved) {
      EXPECT_EQ(foundation::readFile(copy), copied) << "the copy on the other drive was changed";
      EXPECT_GT(audio::AudioFileReader(audio).duration(), audio::AudioFileReader(copy).duration() + 1.5);
    }

    // The whole transcript beside it; the user's notes stay as they are.
    const fs::path transcript = c.usersNotes ? folder / "talk (transcript).md" : md;
    ASSERT_TRUE(fs::exists(transcript)) << "the folder holds " << ::testing::PrintToString(fileNames(folder));
    const std::string whole = foundation::readFile(transcript);
    EXPECT_TRUE(whole.starts_with("# Trascrizione: talk\n")) << whole;
    EXPECT_NE(whole.find("] window " + std::to_string(windows) + "\n"), std::string::npos) << whole;
    if (c.usersNotes) {
      EXPECT_EQ(foundation::readFile(md), mine) << "the user's notes were changed";
    }
    if (c.movedNotes) {
      fs::path movedMd = copy;
      movedMd.replace_extension(".md");
      EXPECT_NE(foundation::readFile(movedMd).find("] window 2\n"), std::string::npos);
    }

    // Said in the window and in the session log.
    const std::string said = manager->lastErrorDescriptionText();
    EXPECT_NE(said.find("saved again as \"talk.flac\" in \"" + folder.string() + "\", its transcript as \"" +
                        transcript.filename().string() + "\""),
              std::string::npos)
        << said;
    EXPECT_TRUE(logged("saved again as \"" + audio.string() + "\"")) << loggedText();
  }
}

// The whole recordings folder is moved to another drive, or removed, while a recording with live
// transcription runs in it. The recording and its whole transcript are saved again in a folder that exists:
// its own made again where the folder it was in still is, else the default recordings folder; the window
// says where, and no log names a file that is gone as where something stays.
TEST_F(RecordingEndToEnd, ARecordingWhoseFolderIsMovedAwayOrRemovedIsSavedAgainInAFolderThatExists) {
  SessionLogger::shared().startSession();
  auto service = transcribing("talk", "music", true);  // FLAC
  const fs::path stick = dir.path() / "stick";
  SmallDisk otherDrive(stick, 64 * 1024 * 1024);
  const fs::path defaultFolder = dir.path() / "home" / "Downloads" / "Tonwick Recordings";
  const struct {
    const char* name;
    const char* gone;  // what is moved to the other drive (or removed), below the case's own folder
    bool removed;
    bool remade;                // the recordings folder is made again where it was
    bool inTheDefault = false;  // recording into the default recordings folder, whose parent goes
  } cases[] = {
      {"the folder moved to another drive", "Recordings", false, true},
      {"the folder removed", "Recordings", true, true},
      {"the folder it is in moved to another drive", "", false, false},
      {"the download folder moved to another drive, the recordings folder being the default", "", false,
       false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const fs::path root =
        c.inTheDefault ? defaultFolder.parent_path() : dir.path() / ("outer-" + std::to_string(n));
    const fs::path folder = c.inTheDefault ? defaultFolder : root / "Recordings";
    const fs::path gone = std::string(c.gone).empty() ? root : root / c.gone;
    manager->setOutputDirectoryPath(c.inTheDefault ? std::string() : folder.string());
    ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
    ASSERT_TRUE(waitUntil(
        [&] {
          return fs::exists(folder / "talk.md") &&
                 foundation::readFile(folder / "talk.md").find("] window 2\n") != std::string::npos;
        },
        15s))
        << "no transcript kept";
    if (c.removed) {
      fs::remove_all(gone);
    } else {
      testsupport::ChildProcess mv({"mv", gone.string(), (stick / ("moved-" + std::to_string(n))).string()},
                                   {}, false);
      ASSERT_EQ(mv.waitFor(10s), std::optional<int>(0)) << "mv failed";
    }
    ASSERT_FALSE(fs::exists(gone));
    const double heard = service->resampler.receivedSeconds();
    ASSERT_TRUE(waitUntil([&] { return service->resampler.receivedSeconds() >= heard + 2; }, 15s));
    manager->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
    const int windows = static_cast<int>(service->resampler.receivedSeconds());

    const fs::path savedIn = c.remade ? folder : defaultFolder;
    const fs::path audio = savedIn / "talk.flac", md = savedIn / "talk.md";
    const std::string said = manager->lastErrorDescriptionText();
    ASSERT_TRUE(manager->currentSession());
    EXPECT_EQ(manager->currentSession()->filePath, std::optional<std::string>(audio.string())) << said;
    ASSERT_TRUE(fs::exists(audio)) << "the recording is lost: " << said;
    {
      audio::AudioFileReader reader(audio);
      EXPECT_GE(reader.duration(), windows - 0.5) << "not the whole recording";
      EXPECT_EQ(readBack(audio).frames, reader.length()) << "its header does not hold its length";
    }
    ASSERT_TRUE(fs::exists(md)) << "the folder holds " << ::testing::PrintToString(fileNames(savedIn));
    EXPECT_NE(foundation::readFile(md).find("] window " + std::to_string(windows) + "\n"), std::string::npos)
        << foundation::readFile(md);
    EXPECT_NE(said.find("saved again as \"talk.flac\" in \"" + savedIn.string() +
                        "\", its transcript as "
                        "\"talk.md\""),
              std::string::npos)
        << said;
    if (!c.remade) {
      if (!c.inTheDefault) {
        EXPECT_FALSE(fs::exists(root)) << "a folder was made where none is left";
      }
      EXPECT_FALSE(logged("stays in \"" + root.string())) << loggedText();
      fs::remove_all(defaultFolder);
    }
  }
}

// The recording's file is removed while it records on a disk that has no room for a second copy of it. The
// copy frees behind itself what it has copied of the file nobody else holds: the whole recording is saved
// again. When another process holds the file too, nothing of it may be freed: the copy is cut short by the
// full disk, finished at once to what it holds, and the window names it with its length; the transcript
// kept so far stays with its words.
TEST_F(RecordingEndToEnd,
       ACopyOnADriveWithLessRoomThanTheRecordingFreesBehindItselfOrIsFinishedWhereItIsCut) {
  SessionLogger::shared().startSession();
  const struct {
    const char* preset;
    const char* extension;
    std::uintmax_t disk, removedAt;  // the disk's size, and the recording's when it is removed
    bool heldElsewhere;
  } cases[] = {
      {"professional", ".wav", 3 << 20, 1800 << 10, false},  // WAV: it grows fast
      {"professional", ".wav", 3 << 20, 1800 << 10, true},
      {"music", ".flac", 1 << 20, 600 << 10, false},  // FLAC: its header knows its length
      {"music", ".flac", 1 << 20, 600 << 10, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const bool heldElsewhere = c.heldElsewhere;
    SCOPED_TRACE(std::string(c.extension) +
                 (heldElsewhere ? ", another process holds the file" : ", only Tonwick holds the file"));
    auto service = transcribing("talk", c.preset, true);
    const fs::path folder = dir.path() / ("small-" + std::to_string(++n));
    SmallDisk disk(folder, c.disk);
    const fs::path audio = folder / (std::string("talk") + c.extension), md = folder / "talk.md";
    recordUntilLargerThan(folder, audio, c.removedAt);
    ASSERT_FALSE(HasFatalFailure());
    std::optional<testsupport::ChildProcess> holder;
    if (heldElsewhere) {
      holder.emplace(std::vector<std::string>{"sh", "-c", "exec 3<\"$0\"; exec sleep 120", audio.string()},
                     std::vector<std::string>{}, false);
      const fs::path held = "/proc/" + std::to_string(holder->pid()) + "/fd/3";
      ASSERT_TRUE(waitUntil([&] { return fs::exists(held) && fs::read_symlink(held) == audio; }, 10s));
    }
    ASSERT_TRUE(fs::remove(audio));
    const double heard = service->resampler.receivedSeconds();
    ASSERT_TRUE(waitUntil([&] { return service->resampler.receivedSeconds() >= heard + 1; }, 15s));
    manager->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
    const int windows = static_cast<int>(service->resampler.receivedSeconds());
    const std::string said = manager->lastErrorDescriptionText();
    ASSERT_TRUE(manager->currentSession());
    ASSERT_TRUE(fs::exists(audio)) << said << "; the folder holds "
                                   << ::testing::PrintToString(fileNames(folder));
    audio::AudioFileReader reader(audio);
    // Whole or cut, its header holds what it holds.
    EXPECT_EQ(readBack(audio).frames, reader.length()) << "its header does not hold its length";
    ASSERT_TRUE(fs::exists(md)) << "the transcript kept so far was removed";
    if (!heldElsewhere) {
      EXPECT_EQ(manager->currentSession()->filePath, std::optional<std::string>(audio.string())) << said;
      EXPECT_GE(reader.duration(), windows - 0.5) << "not the whole recording";
      EXPECT_NE(said.find("saved again as \"" + audio.filename().string() + "\""), std::string::npos) << said;
      EXPECT_NE(foundation::readFile(md).find("] window " + std::to_string(windows) + "\n"),
                std::string::npos)
          << foundation::readFile(md);
    } else {
      EXPECT_FALSE(manager->currentSession()->filePath);
      EXPECT_NE(said.find("Only part of the recording was saved: its file \"" + audio.string() +
                          "\" was moved to another drive or removed while it recorded, and it could not be "
                          "saved again whole in \"" +
                          folder.string() + "\": the disk is full. What could be copied is in \"" +
                          audio.filename().string() +
                          "\": the "
                          "first " +
                          TimeTexts::lengthText(reader.duration()) + " of the recording"),
                std::string::npos)
          << said;
      EXPECT_GT(reader.duration(), 1);
      EXPECT_EQ(hiddenFiles(folder, "." + audio.filename().string()), std::vector<std::string>{})
          << "its marker stayed";
      EXPECT_NE(foundation::readFile(md).find("] window 1\n"), std::string::npos);
      EXPECT_TRUE(logged("the transcript kept so far stays in \"" + md.string() + "\"")) << loggedText();
    }
  }
}

// Another program holds a file open on a drive whose server no longer answers (a network share whose
// server is gone; here a FUSE mount whose server is stopped) while the recording's file, with no name left,
// is saved again: the look for other holders of the recording's file never waits for that drive, and the
// stop ends with the whole recording saved.
TEST_F(RecordingEndToEnd, AFileOpenOnADriveThatNoLongerAnswersDoesNotHoldUpTheStop) {
  auto service = transcribing("talk", "music", true);
  const fs::path backing = dir.path() / "share", mount = dir.path() / "network";
  fs::create_directories(backing);
  fs::create_directories(mount);
  std::ofstream(backing / "notes.txt") << "notes";
  struct stat before {};
  ASSERT_EQ(::stat(mount.c_str(), &before), 0);
  testsupport::ChildProcess server(
      {"bindfs", "-f", "-o", "attr_timeout=0,entry_timeout=0", backing.string(), mount.string()}, {}, false);
  ASSERT_TRUE(waitUntil(
      [&] {
        struct stat st {};
        return ::stat(mount.c_str(), &st) == 0 && st.st_dev != before.st_dev;
      },
      testsupport::sanitizerScaled(10s)))
      << "bindfs did not mount " << mount;
  testsupport::ChildProcess holder(
      {"sh", "-c", "exec 3<\"$0\"; exec sleep 120", (mount / "notes.txt").string()}, {}, false);
  const fs::path held = "/proc/" + std::to_string(holder.pid()) + "/fd/3";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(held); }, testsupport::sanitizerScaled(10s)));
  // From here on, whatever looks at that file waits until its server answers again.
  struct Stopped {
    pid_t server;
    fs::path mount;
    ~Stopped() {
      ::kill(server, SIGCONT);
      testsupport::ChildProcess unmount({"fusermount3", "-u", "-z", mount.string()}, {}, false);
      unmount.waitFor(testsupport::sanitizerScaled(std::chrono::seconds(10)));
    }
  } stopped{server.pid(), mount};
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);

  const fs::path folder = dir.path() / "out", audio = folder / "talk.flac";
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(folder / "talk.md"); }, testsupport::sanitizerScaled(15s)));
  ASSERT_TRUE(fs::remove(audio));
  const double heard = service->resampler.receivedSeconds();
  ASSERT_TRUE(waitUntil([&] { return service->resampler.receivedSeconds() >= heard + 1; },
                        testsupport::sanitizerScaled(15s)));
  manager->stopRecording();
  const bool stopped_ = waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); },
                                  testsupport::sanitizerScaled(20s));
  if (!stopped_) ::kill(server.pid(), SIGCONT);  // lets the stop end, so that the test can
  ASSERT_TRUE(stopped_) << "the stop waited for a drive that does not answer";
  ASSERT_TRUE(fs::exists(audio)) << manager->lastErrorDescriptionText();
  EXPECT_GE(audio::AudioFileReader(audio).duration(), heard + 0.5);
}

// What the window says of a recording that could be saved again only in part: it is said to be saved in
// part, with the length it holds; less than a second is said as such, not as "00:00".
TEST(RecordingNotSaved, APartSavedAgainIsSaidAsSuch) {
  using Reason = RecordingNotSavedError::Reason;
  const fs::path file = "/music/talk.wav";
  const struct {
    std::optional<fs::path> part;
    std::optional<double> seconds;
    const char* starts;
    const char* ends;
  } cases[] = {
      {std::nullopt, std::nullopt,
       "The recording was not saved: ", "saved again in \"/music\": the disk is full"},
      {fs::path("/music/talk.wav"), 7.4,
       "Only part of the recording was saved: ", "is in \"talk.wav\": the first 00:07 of the recording"},
      {fs::path("/music/talk.wav"), 0.4, "Only part of the recording was saved: ",
       "is in \"talk.wav\": less than the first second of the recording"},
      {fs::path("/music/talk.wav"), std::nullopt,
       "Only part of the recording was saved: ", "is in \"talk.wav\", finished at the next start"},
  };
  for (const auto& c : cases) {
    const std::string said =
        RecordingNotSavedError(Reason::notSavedAgain, file, "the disk is full", c.part, c.seconds).what();
    EXPECT_TRUE(said.starts_with(c.starts)) << said;
    EXPECT_TRUE(said.ends_with(c.ends)) << said;
  }
}

// The recording's file loses its name while it records on a small drive (removed by a user clearing space,
// or moved to another drive) and goes on filling the drive in its nameless file until not one block is
// free, which stops it. The copy has no room for its first write: the piece it copies is freed in the
// recording's own file first. The whole recording and its transcript are saved, and no empty file is left.
TEST_F(RecordingEndToEnd, ACopyOnADriveWithNotOneFreeBlockSavesTheWholeRecordingAndItsTranscript) {
  SessionLogger::shared().startSession();
  const fs::path stick = dir.path() / "stick";
  SmallDisk otherDrive(stick, 16 * 1024 * 1024);
  const struct {
    const char* preset;
    const char* extension;
    std::uintmax_t disk, removedAt;
    bool moved;                  // to the other drive; else removed
    bool heldElsewhere = false;  // another process holds it too: nothing of it may be freed
  } cases[] = {
      {"professional", ".wav", 3 << 20, 1500 << 10, false},
      {"professional", ".wav", 3 << 20, 1500 << 10, true},
      {"music", ".flac", 1 << 20, 500 << 10, false},
      {"professional", ".wav", 3 << 20, 1500 << 10, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + (c.moved ? ", moved to another drive" : ", removed") +
                 (c.heldElsewhere ? ", another process holds it" : ""));
    auto service = transcribing("talk", c.preset, true);
    const fs::path folder = dir.path() / ("full-" + std::to_string(++n));
    SmallDisk disk(folder, c.disk);
    const fs::path audio = folder / (std::string("talk") + c.extension), md = folder / "talk.md";
    recordUntilLargerThan(folder, audio, c.removedAt);
    ASSERT_FALSE(HasFatalFailure());
    std::optional<testsupport::ChildProcess> holder;
    if (c.heldElsewhere) {
      holder.emplace(std::vector<std::string>{"sh", "-c", "exec 3<\"$0\"; exec sleep 120", audio.string()},
                     std::vector<std::string>{}, false);
      const fs::path held = "/proc/" + std::to_string(holder->pid()) + "/fd/3";
      ASSERT_TRUE(waitUntil([&] { return fs::exists(held) && fs::read_symlink(held) == audio; },
                            testsupport::sanitizerScaled(10s)));
    }
    if (c.moved) {
      testsupport::ChildProcess mv({"mv", audio.string(), (stick / audio.filename()).string()}, {}, false);
      ASSERT_EQ(mv.waitFor(testsupport::sanitizerScaled(10s)), std::optional<int>(0)) << "mv failed";
    } else {
      ASSERT_TRUE(fs::remove(audio));
    }
    // It stops by itself once the drive is full.
    ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); },
                          testsupport::sanitizerScaled(90s)))
        << "the recording did not stop on the full drive";
    const double heard = service->resampler.receivedSeconds();
    const std::string said = manager->lastErrorDescriptionText();
    ASSERT_TRUE(manager->currentSession());
    if (c.heldElsewhere) {
      // Not one block for the copy: it wrote nothing, and its empty file is not left under the name.
      EXPECT_FALSE(manager->currentSession()->filePath) << said;
      EXPECT_NE(said.find("could not be saved again in \"" + folder.string() + "\": the disk is full"),
                std::string::npos)
          << said;
      EXPECT_FALSE(fs::exists(audio)) << "the folder holds " << ::testing::PrintToString(fileNames(folder));
      EXPECT_EQ(hiddenFiles(folder, "." + audio.filename().string()), std::vector<std::string>{});
      EXPECT_NE(foundation::readFile(md).find("] window 1\n"), std::string::npos);
      continue;
    }
    // A FLAC file whose end could not be written on the full drive is kept, and said so, not shown as saved.
    if (manager->currentSession()->filePath ||
        said.find("Its end could not be written") == std::string::npos) {
      EXPECT_EQ(manager->currentSession()->filePath, std::optional<std::string>(audio.string())) << said;
    } else {
      EXPECT_NE(said.find(" of audio are kept in \"" + audio.filename().string() + "\""), std::string::npos)
          << said;
    }
    ASSERT_TRUE(fs::exists(audio)) << said << "; the folder holds "
                                   << ::testing::PrintToString(fileNames(folder));
    ASSERT_GT(fs::file_size(audio), 0u) << "an empty file is left under the recording's name: " << said;
    audio::AudioFileReader reader(audio);
    EXPECT_EQ(readBack(audio).frames, reader.length()) << "its header does not hold its length";
    // All that reached the drive: more than when its name went, up to what was heard.
    EXPECT_GT(fs::file_size(audio), c.removedAt + (64 << 10)) << said;
    EXPECT_GE(reader.duration(), heard - 2.5) << said;
    EXPECT_EQ(said.find("was not saved"), std::string::npos) << said;
    EXPECT_EQ(hiddenFiles(folder, "." + audio.filename().string()), std::vector<std::string>{});
    // The transcript kept beside it holds the words until the drive filled; the whole one is beside it
    // too, or, with no room left there, on another drive, and the window names it.
    ASSERT_TRUE(fs::exists(md)) << said << "; the folder holds "
                                << ::testing::PrintToString(fileNames(folder));
    fs::path whole = md;
    if (const std::string note = manager->transcriptNote(); note.starts_with("Transcript in \"/")) {
      whole = note.substr(15, note.size() - 16);
      EXPECT_NE(said.find("is in \"" + whole.string() + "\""), std::string::npos) << said;
    }
    ASSERT_TRUE(fs::exists(whole)) << manager->transcriptNote();
    const std::string transcript = foundation::readFile(whole);
    // Every window within the audio saved.
    EXPECT_EQ(missingWindows(transcript, static_cast<int>(reader.duration())), std::vector<int>{})
        << transcript;
  }
}

// A FLAC recording that fills its disk is kept whatever its length read back says: here the drive no
// longer lets the file be opened once its end is finished, so its length cannot be read back. The user is
// told how much is kept and why its end is missing, and the file stays.
TEST_F(RecordingEndToEnd, AFullDiskNeverTakesARecordingWhoseLengthCannotBeReadBack) {
  manager->setSelectedSource(AudioSource::systemAudio());
  manager->setSelectedPresetRaw("music");  // FLAC
  const fs::path folder = dir.path() / "small";
  SmallDisk disk(folder, 512 * 1024);
  manager->setOutputDirectoryPath(folder.string());
  std::unique_ptr<testsupport::FailingReads> opens;
  bool started = false;
  QObject::connect(manager.get(), &RecordingManager::isRecordingChanged, manager.get(), [&] {
    if (!manager->isRecording() || started) return;
    started = true;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(".")) continue;  // its marker
      opens = std::make_unique<testsupport::FailingReads>(entry.path(), FAN_OPEN_PERM);
      opens->failAfter(1);  // the finishing's own
    }
  });
  manager->startRecording();
  const bool stopped =
      waitUntil([&] { return started && !manager->isRecording() && !manager->isBusy(); }, 30s);
  ASSERT_TRUE(started) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(stopped);  // on its own: the writes keep failing
  ASSERT_TRUE(opens) << "no recording file";
  EXPECT_GT(opens->reads(), 1) << "its length was never read back";
  opens.reset();

  const std::string text = manager->lastErrorDescriptionText();
  EXPECT_NE(text.find("the disk is full"), std::string::npos) << text;
  EXPECT_EQ(text.find("Nothing was recorded"), std::string::npos) << text;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u) << "the recording was taken away";
  EXPECT_NE(text.find("of audio are kept in \"" + files.front().filename().string() + "\"."),
            std::string::npos)
      << text;
  const Recorded r = readBack(files.front());
  EXPECT_GT(r.frames, r.format.sampleRate() / 2);
  EXPECT_NEAR(r.source, kSourceAmplitude, 0.05);
}

// The recording's file is renamed while it records and another file takes its name (the user's own, or
// another program's), and not one frame reaches the disk. The stop takes away only the bare file the
// recording made and nobody changed or moved: the file at its name now is left as it is, and so is the
// moved one, and the log says why.
TEST_F(RecordingEndToEnd, AStopThatKeepsNothingTakesAwayOnlyTheFileItMade) {
  SessionLogger::shared().startSession();
  manager->setSelectedSource(AudioSource::systemAudio());
  manager->setSelectedPresetRaw("professional");  // WAV: its header is written when the file opens
  const fs::path folder = dir.path() / "out";
  const fs::path probe = dir.path() / "probe.wav";
  {
    AudioFileWriter writer(probe, formatConfig(QualityPreset::professional));
    writer.open();
  }
  const std::string users = "my own notes";
  ASSERT_LT(users.size(), fs::file_size(probe));  // it fits where no audio does
  fs::path named;
  const fs::path moved = folder / "Moved away.wav";
  bool wasRecording = false;
  QObject::connect(manager.get(), &RecordingManager::isRecordingChanged, manager.get(), [&] {
    if (!manager->isRecording() || wasRecording) return;
    wasRecording = true;
    for (const auto& entry : fs::directory_iterator(folder))
      if (!entry.path().filename().string().starts_with(".")) named = entry.path();  // not its marker
    fs::rename(named, moved);
    std::ofstream(named, std::ios::binary) << users;
  });
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit headerOnly = old;
  headerOnly.rlim_cur = fs::file_size(probe);
  setrlimit(RLIMIT_FSIZE, &headerOnly);
  manager->startRecording();
  // It stops on its own: every write fails.
  const bool ended =
      waitUntil([&] { return wasRecording && !manager->isRecording() && !manager->isBusy(); }, 10s);
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(ended) << manager->lastErrorDescriptionText();
  ASSERT_FALSE(named.empty());

  ASSERT_TRUE(fs::exists(named)) << "the file that took the recording's name was taken away";
  EXPECT_EQ(foundation::readFile(named), users);
  EXPECT_TRUE(fs::exists(moved));
  ASSERT_TRUE(manager->currentSession());
  EXPECT_FALSE(manager->currentSession()->filePath);  // nothing of it to show as saved
  // The bare file it made was moved by someone: it is found under its new name and left there too.
  EXPECT_TRUE(logged("\"" + moved.filename().string() + "\" is left as it is")) << loggedText();
}

// The recording's file is renamed in its folder, or moved to another folder, while it records: it is the
// same recording. The stop finds it under its new name and says so, and nothing said is lost: the
// transcript kept beside its first name stays, and the whole one is written beside the new name.
TEST_F(RecordingEndToEnd, ARecordingRenamedOrMovedWhileItRunsKeepsItsTranscript) {
  auto service = transcribing("talk", "music", true);
  const struct {
    const char* name;
    const char* folder;
    const char* movedTo;  // under the test's folder
  } cases[] = {
      {"renamed in its folder", "renamed", "renamed/minutes.flac"},
      {"moved to another folder", "moved", "elsewhere/talk.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.folder, audio = folder / "talk.flac", md = folder / "talk.md";
    const fs::path movedTo = dir.path() / c.movedTo;
    fs::path movedMd = movedTo;
    movedMd.replace_extension(".md");
    manager->setOutputDirectoryPath(folder.string());
    ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(md); }, 15s)) << "no transcript kept";
    fs::create_directories(movedTo.parent_path());
    fs::rename(audio, movedTo);
    // More words after the move.
    const double heard = service->resampler.receivedSeconds();
    ASSERT_TRUE(waitUntil([&] { return service->resampler.receivedSeconds() >= heard + 1.5; }, 15s));
    manager->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));

    EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
    ASSERT_TRUE(manager->currentSession());
    EXPECT_EQ(manager->currentSession()->filePath, std::optional<std::string>(movedTo.string()))
        << "the recording is not shown where it is";
    EXPECT_TRUE(logged("\"" + movedTo.string() + "\"")) << loggedText();
    ASSERT_TRUE(fs::exists(movedTo));
    EXPECT_GT(readBack(movedTo).frames, 0);

    ASSERT_TRUE(fs::exists(md)) << "the transcript kept so far was removed";
    EXPECT_NE(foundation::readFile(md).find("] window 1\n"), std::string::npos);
    ASSERT_TRUE(fs::exists(movedMd)) << "no transcript beside the recording's new name; the folders hold "
                                     << ::testing::PrintToString(fileNames(folder)) << " and "
                                     << ::testing::PrintToString(fileNames(movedTo.parent_path()));
    const std::string whole = foundation::readFile(movedMd);
    EXPECT_TRUE(whole.starts_with("# Trascrizione: " + movedTo.stem().string() + "\n")) << whole;
    const int windows = static_cast<int>(heard) + 1;
    EXPECT_NE(whole.find("] window " + std::to_string(windows) + "\n"), std::string::npos) << whole;
  }
}

namespace {

// Answers the opens of files in a folder, but those of the thread that made it (the test's own looks) and
// of the file `spared` (the recording, opened before): while `refusing` each is refused, as a drive that
// takes no new file; after holdNext() the next one waits until release() or the destructor, as a drive
// that takes its time; after inspectNext() `look` runs while the next one waits, and then it goes on.
class FolderOpens {
 public:
  FolderOpens(const fs::path& folder, std::string spared) : spared_(std::move(spared)), own_(::gettid()) {
    fan_ =
        fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (fan_ < 0 || stop_ < 0 ||
        fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) !=
            0) {
      ADD_FAILURE() << "cannot watch the opens in " << folder
                    << " (the tests run as root): " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { answer(); });
  }
  ~FolderOpens() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (fan_ >= 0) ::close(fan_);
    if (stop_ >= 0) ::close(stop_);
  }
  FolderOpens(const FolderOpens&) = delete;
  FolderOpens& operator=(const FolderOpens&) = delete;

  std::atomic<bool> refusing{false};
  int refused() const { return refused_; }
  void holdNext() { holdNext_ = true; }
  // The next open of the file of that name waits, as above.
  void holdNextOf(std::string name) {
    {
      std::lock_guard lock(mutex_);
      holdName_ = std::move(name);
    }
    holdNext_ = true;
  }
  bool held() const { return held_; }
  void release() { release_ = true; }
  // `look` runs on the answering thread.
  void inspectNext(std::function<void()> look) {
    std::lock_guard lock(mutex_);
    look_ = std::move(look);
  }

 private:
  void answer() {
    alignas(fanotify_event_metadata) char buffer[4096];
    pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int holding = -1;
    const auto respond = [this](int fd, std::uint32_t verdict) {
      fanotify_response response{fd, verdict};
      [[maybe_unused]] const auto n = ::write(fan_, &response, sizeof response);
      ::close(fd);
    };
    for (;;) {
      const int ready = ::poll(fds, 2, 10);
      if (ready < 0 || (fds[1].revents & POLLIN)) break;
      if (holding >= 0 && release_) respond(std::exchange(holding, -1), FAN_ALLOW);
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t length = ::read(fan_, buffer, sizeof buffer);
      if (length <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd));
        if (event->pid == own_ || opened.filename() == spared_) {
          respond(event->fd, FAN_ALLOW);
          continue;
        }
        std::function<void()> look;
        {
          std::lock_guard lock(mutex_);
          look = std::exchange(look_, nullptr);
        }
        if (look) look();
        if (refusing) {
          ++refused_;
          respond(event->fd, FAN_DENY);
        } else if (holdNext_ && holds(opened) && holdNext_.exchange(false)) {
          held_ = true;
          holding = event->fd;
        } else {
          respond(event->fd, FAN_ALLOW);
        }
      }
    }
    if (holding >= 0) respond(holding, FAN_ALLOW);
  }

  bool holds(const fs::path& opened) {
    std::lock_guard lock(mutex_);
    return holdName_.empty() || opened.filename() == holdName_;
  }

  std::string spared_;
  std::string holdName_;  // empty: any file
  pid_t own_;
  int fan_ = -1, stop_ = -1;
  std::atomic<int> refused_{0};
  std::atomic<bool> holdNext_{false}, held_{false}, release_{false};
  std::mutex mutex_;
  std::function<void()> look_;
  std::thread thread_;
};

}  // namespace

// The drive refuses the transcript kept so far (every new file of the folder, for a while): the write is
// tried again each second, also when no new words come, and the words are on the disk once the drive takes
// them. A refused write leaves nothing behind.
TEST_F(RecordingEndToEnd, AKeptTranscriptThatCouldNotBeWrittenIsTriedAgainEachSecond) {
  auto service = transcribing("retry", "music", false);
  const fs::path folder = dir.path() / "refusing", md = folder / "retry.md";
  manager->setOutputDirectoryPath(folder.string());
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return !posted.empty(); }));  // live transcription runs
  {
    FolderOpens opens(folder, "retry.flac");
    opens.refusing = true;
    service->held = fakes::FakeTranscriptionService::resultOf(2);  // two windows, and no more
    ASSERT_TRUE(waitUntil([&] { return opens.refused() >= 1; }, 15s)) << "the transcript was never written";
    opens.refusing = false;
    EXPECT_TRUE(waitUntil([&] { return fs::exists(md); }, 15s))
        << "the transcript so far was not tried again; the folder holds "
        << ::testing::PrintToString(fileNames(folder));
  }
  EXPECT_EQ(hiddenFiles(folder, ".retry.md"), std::vector<std::string>{});
  ASSERT_TRUE(fs::exists(md));
  EXPECT_NE(foundation::readFile(md).find("] window 2\n"), std::string::npos) << foundation::readFile(md);
  manager->stopRecording();
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
  EXPECT_FALSE(manager->lastError()) << manager->lastErrorDescriptionText();
}

// A FLAC recording stops early on a full disk, and the whole transcript no longer fits beside it: the
// transcript kept while it ran is there all the same, and the whole one is saved on another drive; the
// user is told until when it holds the words and in which file, not that the transcript was lost.
TEST_F(RecordingEndToEnd, AFullDiskSaysUntilWhenTheKeptTranscriptHoldsTheWords) {
  auto service = transcribing("Notes", "music", true);
  const fs::path folder = dir.path() / "small";
  SmallDisk disk(folder, 4 * 1024 * 1024);
  manager->setOutputDirectoryPath(folder.string());
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  const fs::path md = folder / "Notes.md";
  ASSERT_TRUE(waitUntil(
      [&] { return fs::exists(md) && foundation::readFile(md).find("] window 2\n") != std::string::npos; },
      15s))
      << "no transcript kept";
  {
    const int fd = ::open((folder / "filler.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0;)
      if (::write(fd, block.data(), size) < 0) size /= 2;
    ::close(fd);
  }
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 20s))
      << "the recording went on on a full disk";
  ASSERT_TRUE(fs::exists(md));
  const std::string kept = foundation::readFile(md);
  const std::string said = manager->lastErrorDescriptionText();
  EXPECT_NE(said.find("The recording stopped early at 00:"), std::string::npos) << said;
  EXPECT_EQ(said.find("could not be saved either"), std::string::npos) << said;
  EXPECT_NE(kept.find("] window 2\n"), std::string::npos) << kept;
  // The kept one, when it holds every word within the audio kept; else the whole one, on another drive.
  const fs::path elsewhere = dir.path() / "home" / "Downloads" / "Tonwick Recordings" / "Notes.md";
  std::smatch named;
  ASSERT_TRUE(
      std::regex_match(said, named, std::regex(".* Its transcript until 00:0([0-9]) is in \"([^\"]+)\"\\.")))
      << said;
  const int until = std::stoi(named[1]);
  const fs::path file = named[2].str() == "Notes.md" ? md : fs::path(named[2].str());
  if (file != md) {
    EXPECT_EQ(file, elsewhere);
  }
  ASSERT_TRUE(fs::exists(file)) << said;
  EXPECT_EQ(missingWindows(foundation::readFile(file), until), std::vector<int>{})
      << foundation::readFile(file);
}

// The system is about to sleep: the file is finished and the transcript so far is on the disk, and only
// then does the recording let go of its delay lock (logind, here a stand-in on a private bus), so that the
// system does not sleep before the words are on the disk.
TEST_F(RecordingEndToEnd, TheSystemSleepsOnlyOnceTheTranscriptSoFarIsOnTheDisk) {
  testbus::PrivateBus bus;
  ASSERT_TRUE(bus.isRunning()) << "a private D-Bus daemon is needed (the Debian package dbus-daemon)";
  manager->setSleepLockBus(bus.connect(QStringLiteral("system")));
  QDBusConnection logind = bus.connect(QStringLiteral("logind"));
  testbus::FakeService fake;
  int lock[2];
  ASSERT_EQ(::pipe2(lock, O_CLOEXEC), 0);
  fake.respond = [&](const QDBusMessage& m) {
    return m.createReply(QVariantList{QVariant::fromValue(QDBusUnixFileDescriptor(lock[1]))});
  };
  ASSERT_TRUE(logind.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &fake));
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
  // The lock is held while a copy of its descriptor is open somewhere (here: in the recording).
  const auto lockHeld = [&] {
    pollfd p{lock[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  };

  auto service = transcribing("sleepy", "music", false);
  const fs::path folder = dir.path() / "sleep", md = folder / "sleepy.md";
  manager->setOutputDirectoryPath(folder.string());
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return !posted.empty(); }));
  ASSERT_TRUE(waitUntil([&] { return !fake.calls.empty(); }, 10s)) << "no delay lock asked for";
  testsupport::spinFor(500ms);  // the answer reaches the recording
  ::close(lock[1]);
  ASSERT_TRUE(lockHeld()) << "the recording holds no delay lock";
  service->held = fakes::FakeTranscriptionService::resultOf(1);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(md); }, 15s)) << "no transcript kept";

  std::atomic<int> heldAtWrite{-1};
  {
    FolderOpens opens(folder, "sleepy.flac");
    // The write waits a while: a lock let go meanwhile lets the system sleep before the words are on the
    // disk.
    opens.inspectNext([&] {
      const auto until = std::chrono::steady_clock::now() + 3s;
      while (lockHeld() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      heldAtWrite = lockHeld() ? 1 : 0;
    });
    service->held = fakes::FakeTranscriptionService::resultOf(2);  // new words, not yet on the disk
    center.post(NotificationCenter::systemWillSleep);
  }
  EXPECT_EQ(heldAtWrite, 1) << (heldAtWrite < 0
                                    ? "the last words were not written"
                                    : "the system could sleep before the last words were on the disk");
  EXPECT_NE(foundation::readFile(md).find("] window 2\n"), std::string::npos) << foundation::readFile(md);
  ASSERT_TRUE(waitUntil([&] { return !manager->isRecording() && !manager->isBusy(); }, 10s));
  EXPECT_FALSE(lockHeld()) << "the delay lock is kept after the recording";
  ::close(lock[0]);
}

namespace {

// The processes below `pid` (its sound server), found through /proc.
std::vector<pid_t> descendantsOf(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) {
      const pid_t child = std::stoi(name);
      found.push_back(child);
      for (pid_t below : descendantsOf(child)) found.push_back(below);
    }
  }
  return found;
}

}  // namespace

// The child of the tests below: records, with live transcription and the transcript kept beside the
// recording, into the folder it is given; the words come the way the real service's come (made on a
// worker, handed to this thread's event queue), each window noted in the file TONWICK_CHILD_HEARD once its
// words are on their way. It says when it records, and goes on until a signal ends it, its display goes
// away (started as a GUI application with a window, TONWICK_CHILD_WINDOW) or its standard input asks it to
// stop the recording, to quit or to exit.
TEST_F(RecordingEndToEnd, DISABLED_RecordUntilTheProcessIsEnded) {
  audio::installExitSignalHandlers();
  const std::string heardFile = qEnvironmentVariable("TONWICK_CHILD_HEARD").toStdString();
  const std::string report = qEnvironmentVariable("TONWICK_CHILD_REPORT").toStdString();
  const auto note = [](const std::string& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    [[maybe_unused]] const auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
  };
  auto sent = std::make_shared<std::atomic<int>>(0);  // the last window whose words left the worker
  auto service = std::make_shared<fakes::FakeTranscriptionService>();
  service->liveEnabled = true;
  service->wordsFromWorker = true;
  service->transcribed = [sent, note, heardFile](int window, bool last) {
    *sent = window;
    if (!heardFile.empty()) note(heardFile, "window " + std::to_string(window) + (last ? " last\n" : "\n"));
  };
  manager->setTranscriptionService(service);
  manager->setSelectedSource(alphaApp());
  manager->setFilenameTemplate("{source}");
  manager->setCustomLabel("ended");
  manager->setSelectedPresetRaw("music");
  const fs::path folder = qEnvironmentVariable("TONWICK_CHILD_FOLDER").toStdString();
  manager->setOutputDirectoryPath(folder.string());
  // The home folder it is given (where its default recordings folder is), which outlives it.
  if (qEnvironmentVariableIsSet("TONWICK_CHILD_HOME")) qputenv("HOME", qgetenv("TONWICK_CHILD_HOME"));
  // A window on the display, as the application has.
  std::optional<QWindow> window;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    window.emplace();
    window->setTitle("Tonwick");
    window->resize(320, 200);
    window->show();
  }
  ASSERT_TRUE(start()) << manager->lastErrorDescriptionText();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(folder / "ended.md"); }, 15s));
  note(report, "recording\n");
  // As in the application: the quit ends the event loop, and "appWillTerminate" follows.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &center,
                   [this] { center.post(NotificationCenter::appWillTerminate); });
  // "stop": the recording stops, and the stop waits long for the last words (as for a large model).
  // "hold": this thread stays busy for a minute. "hold exit": the same, and another thread ends the
  // process with exit(1) once the next window's words have left the worker (as a library does on a thread
  // of its own when the display goes away, while the window's thread waits for that thread).
  // "quit now": the application quits. "quit <ms>": the quit comes <ms> after the next window's words left
  // the worker. The window's thread is busy with the request until then (as the application's may be,
  // closing its windows): those words wait in its event queue when the event loop ends.
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char line[64] = {};
    if (::read(STDIN_FILENO, line, sizeof line - 1) <= 0) return input.setEnabled(false);
    if (std::string_view(line).starts_with("hold")) {
      if (std::string_view(line).starts_with("hold exit")) {
        // The thread ends the program itself: it is handed to the program's end, never joined here.
        foundation::leaveToProgramEnd(std::thread([sent, note, report, window = sent->load() + 1] {
                                        const auto until = std::chrono::steady_clock::now() + 30s;
                                        while (*sent < window && std::chrono::steady_clock::now() < until)
                                          std::this_thread::sleep_for(1ms);
                                        note(report, "exit after window " + std::to_string(window) + "\n");
                                        std::exit(1);
                                      }),
                                      [] { return false; });
      }
      note(report, "holding\n");
      std::this_thread::sleep_for(60s);
      return;
    }
    if (std::string_view(line).starts_with("stop")) {
      service->delay = 120s;
      manager->stopRecording();
      return;
    }
    const bool now = std::string_view(line).starts_with("quit now");
    const int window = now ? sent->load() : sent->load() + 1;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (*sent < window && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!now) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line + 5)));
    note(report, "quit after window " + std::to_string(window) + "\n");
    QCoreApplication::quit();
  });
  QTimer::singleShot(120s, [] { QCoreApplication::exit(1); });  // nobody ended it
  QCoreApplication::exec();
  // As when the application's main() returns: the manager goes, and no event is handled any more.
  manager.reset();
}

// A process ended while it writes the transcript kept so far (SIGTERM, or killed outright): the transcript
// written before stays, and the file being written leaves nothing anyone sees in the folder.
TEST(TranscriptWriteCutShort, TheProcessEndingMidWriteLeavesNoTemporaryFile) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    foundation::TemporaryDirectory dir("tonwick-ended");
    const fs::path folder = dir.path() / "out", report = dir.path() / "report";
    fs::create_directories(folder);
    testsupport::ChildProcess child(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=RecordingEndToEnd.DISABLED_RecordUntilTheProcessIsEnded"},
        {"TONWICK_CHILD_FOLDER=" + folder.string(), "TONWICK_CHILD_REPORT=" + report.string(),
         "TMPDIR=" + dir.path().string()},
        false);
    // A process ended by a signal leaves its sound server behind: it is ended here.
    struct EndHelpers {
      std::vector<pid_t> pids;
      ~EndHelpers() {
        for (pid_t p : pids) ::kill(p, SIGKILL);
      }
    } helpers;
    ASSERT_TRUE(waitUntil([&] { return fs::exists(report) && fs::file_size(report) > 0; }, 120s))
        << "the child never kept a transcript";
    helpers.pids = descendantsOf(child.pid());
    {
      FolderOpens opens(folder, "ended.flac");
      opens.holdNext();
      ASSERT_TRUE(waitUntil([&] { return opens.held(); }, 15s)) << "no later write of the transcript";
      ::kill(child.pid(), signal);
      testsupport::spinFor(300ms);
      opens.release();
      ASSERT_TRUE(child.waitFor(30s).has_value()) << "the child did not end";
    }
    EXPECT_EQ(hiddenFiles(folder, ".ended.md"), std::vector<std::string>{})
        << "the folder holds " << ::testing::PrintToString(fileNames(folder));
    ASSERT_TRUE(fs::exists(folder / "ended.md"));
    const std::string kept = foundation::readFile(folder / "ended.md");
    EXPECT_TRUE(kept.starts_with("# Trascrizione: ended\n")) << kept;
    EXPECT_NE(kept.find("] window 1\n"), std::string::npos) << kept;
  }
}

namespace {

// The recording child above in a folder of its own, with what it says and what it heard; its sound server
// is ended with it. With `window`, it is a GUI application with a window on the display named in DISPLAY.
class RecordingChild {
 public:
  // `folder`: where it records, below its own folder.
  explicit RecordingChild(bool window = false, const std::string& below = "out")
      : folder(dir_.path() / below) {
    fs::create_directories(folder);
    fs::create_directories(home());
    std::vector<std::string> environment{
        "TONWICK_CHILD_FOLDER=" + folder.string(), "TONWICK_CHILD_REPORT=" + report_.string(),
        "TONWICK_CHILD_HEARD=" + heard_.string(), "TMPDIR=" + dir_.path().string(),
        "TONWICK_CHILD_HOME=" + home().string()};
    if (window) environment.push_back("TONWICK_CHILD_WINDOW=1");
    child_.emplace(
        std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(),
                                 "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=RecordingEndToEnd.DISABLED_RecordUntilTheProcessIsEnded"},
        environment, true, dir_.path() / "child.log");
  }
  ~RecordingChild() {
    child_.reset();
    for (pid_t p : helpers_) ::kill(p, SIGKILL);
  }
  RecordingChild(const RecordingChild&) = delete;
  RecordingChild& operator=(const RecordingChild&) = delete;

  // Waits until it records with its transcript kept beside the recording.
  bool recording() {
    const bool on = waitUntil([&] { return said().find("recording\n") != std::string::npos; }, 120s);
    helpers_ = descendantsOf(child_->pid());
    return on;
  }
  // The windows whose words have left its worker ("window N", "window N last" for the stop's).
  std::string heard() const { return fs::exists(heard_) ? foundation::readFile(heard_) : std::string(); }
  int windowsHeard() const {
    const std::string lines = heard();
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
  }
  void ask(const std::string& request) {
    ASSERT_EQ(::write(child_->stdinFd(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
  }
  std::string said() const { return fs::exists(report_) ? foundation::readFile(report_) : std::string(); }
  std::string log() const { return foundation::readFile(dir_.path() / "child.log"); }
  std::string transcript() const {
    return fs::exists(folder / "ended.md") ? foundation::readFile(folder / "ended.md") : std::string();
  }
  // Its home folder (where the default recordings folder is).
  fs::path home() const { return dir_.path() / "home"; }
  const fs::path& root() const { return dir_.path(); }
  testsupport::ChildProcess& process() { return *child_; }

 private:
  foundation::TemporaryDirectory dir_{"tonwick-ended"};

 public:
  const fs::path folder;

 private:
  const fs::path report_ = dir_.path() / "report", heard_ = dir_.path() / "heard";
  std::vector<pid_t> helpers_;
  std::optional<testsupport::ChildProcess> child_;
};

}  // namespace

// Words transcribed just before a signal ends the process (SIGTERM, or SIGHUP at a logout) are in the
// transcript beside the recording once the process has ended: the signal comes within half a second of a
// window's words leaving the worker, sooner or later than the window's thread looks at the transcript;
// also while a stop waits for the last words.
TEST(TranscriptAtTheEnd, WordsTranscribedJustBeforeASignalAreKept) {
  struct Case {
    int signal;
    std::chrono::milliseconds after;
    bool stopping = false;  // the recording was stopped, and the signal follows the stop's last words
  };
  for (const Case c : {Case{SIGTERM, 0ms}, Case{SIGTERM, 150ms}, Case{SIGHUP, 300ms}, Case{SIGTERM, 450ms},
                       Case{SIGTERM, 200ms, true}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + ", " + std::to_string(c.after.count()) +
                 " ms after the words" + (c.stopping ? ", while the recording stops" : ""));
    RecordingChild child;
    ASSERT_TRUE(child.recording()) << "the child never kept a transcript:\n" << child.log();
    const int before = child.windowsHeard();
    if (c.stopping) child.ask("stop\n");
    ASSERT_TRUE(waitUntil(
        [&] {
          return c.stopping ? child.heard().find(" last\n") != std::string::npos
                            : child.windowsHeard() > before;
        },
        30s))
        << "no new words:\n"
        << child.heard();
    const int last = child.windowsHeard();
    std::this_thread::sleep_for(c.after);
    ::kill(child.process().pid(), c.signal);
    const auto status = child.process().waitFor(30s);
    ASSERT_TRUE(status.has_value()) << "the child did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "status " << *status;
    EXPECT_EQ(missingWindows(child.transcript(), last), std::vector<int>{})
        << "window " << last << " was transcribed before the signal; the transcript holds:\n"
        << child.transcript();
    EXPECT_EQ(hiddenFiles(child.folder, ".ended.md"), std::vector<std::string>{});
  }
}

// The recording's file loses its last name while it records (moved to another drive, or removed), and a
// signal ends the process before any stop: the whole recording is saved again beside its first name as the
// process ends, with the transcript kept beside it.
TEST(TranscriptAtTheEnd, ARecordingWithNoNameLeftIsSavedAgainWhenASignalEndsTheProcess) {
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved to another drive" : "removed");
    RecordingChild child;
    ASSERT_TRUE(child.recording()) << "the child never kept a transcript:\n" << child.log();
    const fs::path audio = child.folder / "ended.flac", stick = child.folder.parent_path() / "stick";
    std::optional<testsupport::SmallDisk> otherDrive;
    std::string copied;
    if (moved) {
      otherDrive.emplace(stick, 64 * 1024 * 1024);
      testsupport::ChildProcess mv({"mv", audio.string(), (stick / "ended.flac").string()}, {}, false);
      ASSERT_EQ(mv.waitFor(10s), std::optional<int>(0)) << "mv failed";
      copied = foundation::readFile(stick / "ended.flac");
    } else {
      ASSERT_TRUE(fs::remove(audio));
    }
    const int before = child.windowsHeard();
    ASSERT_TRUE(waitUntil([&] { return child.windowsHeard() >= before + 2; }, 30s)) << "no new words";
    const int last = child.windowsHeard();
    ::kill(child.process().pid(), SIGTERM);
    ASSERT_TRUE(child.process().waitFor(30s).has_value()) << "the child did not end";

    ASSERT_TRUE(fs::exists(audio)) << "the recording is lost; the folder holds "
                                   << ::testing::PrintToString(fileNames(child.folder)) << "\n"
                                   << child.log();
    EXPECT_GE(audio::AudioFileReader(audio).duration(), last - 0.5) << "not the whole recording";
    if (moved) {
      EXPECT_EQ(foundation::readFile(stick / "ended.flac"), copied)
          << "the copy on the other drive was changed";
    }
    EXPECT_EQ(missingWindows(child.transcript(), last), std::vector<int>{}) << child.transcript();
  }
}

// A signal (a logout) comes while the recording's file, which lost its name while it recorded, is being
// copied by the stop or by a quit: the process ends once that one copy is whole, and no second copy is made.
TEST(TranscriptAtTheEnd, ASignalDuringTheCopyOfARecordingWithNoNameLeftWaitsForTheOneCopy) {
  for (const char* request : {"stop\n", "quit now\n"}) {
    SCOPED_TRACE(request);
    RecordingChild child;
    ASSERT_TRUE(child.recording()) << "the child never kept a transcript:\n" << child.log();
    const fs::path audio = child.folder / "ended.flac";
    ASSERT_TRUE(fs::remove(audio));
    const int before = child.windowsHeard();
    ASSERT_TRUE(waitUntil([&] { return child.windowsHeard() >= before + 2; }, 30s)) << "no new words";
    const int last = child.windowsHeard();
    {
      FolderOpens opens(child.folder, "");
      opens.holdNextOf("ended.flac");  // the copy's new file, as a slow drive takes it
      child.ask(request);
      ASSERT_TRUE(waitUntil([&] { return opens.held(); }, 30s)) << "no copy was made:\n" << child.log();
      ::kill(child.process().pid(), SIGTERM);
      testsupport::spinFor(300ms);
      opens.release();
      ASSERT_TRUE(child.process().waitFor(30s).has_value()) << "the child did not end";
    }
    std::set<std::string> files = fileNames(child.folder);
    std::erase_if(files,
                  [](const std::string& name) { return name.starts_with(".") || name.ends_with(".md"); });
    EXPECT_EQ(files, std::set<std::string>{"ended.flac"}) << child.log();
    std::error_code ec;
    if (fs::file_size(audio, ec) == 0 || ec) {
      ADD_FAILURE() << "the recording is lost: its copy is empty or gone";
      continue;
    }
    audio::AudioFileReader reader(audio);
    EXPECT_GE(reader.duration(), last - 0.5) << "not the whole recording:\n" << child.log();
    EXPECT_EQ(readBack(audio).frames, reader.length()) << "its header does not hold its length";
    EXPECT_EQ(hiddenFiles(child.folder, ".ended.flac"), std::vector<std::string>{}) << "its marker stayed";
  }
}

// The window's thread is busy when the process ends (a signal, or exit() on another thread), with the
// words of a window handed to it while it was busy: the process ends all the same, and every window
// transcribed before the end is in the transcript.
TEST(TranscriptAtTheEnd, ABusyWindowThreadDoesNotHoldUpTheEndNorLoseWords) {
  for (const bool exitCall : {false, true}) {
    SCOPED_TRACE(exitCall ? "exit() on another thread" : "SIGTERM");
    RecordingChild child;
    ASSERT_TRUE(child.recording()) << "the child never kept a transcript:\n" << child.log();
    child.ask(exitCall ? "hold exit\n" : "hold\n");
    ASSERT_TRUE(waitUntil([&] { return child.said().find("holding\n") != std::string::npos; }, 30s));
    const int held = child.windowsHeard();
    int last = 0;
    std::optional<int> status;
    if (exitCall) {
      status = child.process().waitFor(60s);
      ASSERT_TRUE(status.has_value()) << "the child did not end";
      std::smatch exited;
      const std::string said = child.said();
      ASSERT_TRUE(std::regex_search(said, exited, std::regex("exit after window ([0-9]+)"))) << said;
      last = std::stoi(exited[1]);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status << child.log();
    } else {
      // A window's words reach the busy thread's event queue, then the signal comes.
      ASSERT_TRUE(waitUntil([&] { return child.windowsHeard() > held; }, 30s)) << "no new words";
      last = child.windowsHeard();
      ::kill(child.process().pid(), SIGTERM);
      status = child.process().waitFor(30s);
      ASSERT_TRUE(status.has_value()) << "the child did not end";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
    }
    EXPECT_EQ(missingWindows(child.transcript(), last), std::vector<int>{})
        << "window " << last << " was transcribed before the end; the transcript holds:\n"
        << child.transcript();
    EXPECT_EQ(hiddenFiles(child.folder, ".ended.md"), std::vector<std::string>{});
  }
}

// A file of the user's takes the transcript's name while the window's thread is busy (an editor saving its
// notes over the transcript kept so far), then a signal ends the process: the user's file stays as it is,
// and the words transcribed until the end are in the transcript beside it.
TEST(TranscriptAtTheEnd, AUsersFileWithTheTranscriptsNameIsLeftAsItIsAtTheEnd) {
  RecordingChild child;
  ASSERT_TRUE(child.recording()) << "the child never kept a transcript:\n" << child.log();
  child.ask("hold\n");
  ASSERT_TRUE(waitUntil([&] { return child.said().find("holding\n") != std::string::npos; }, 30s));
  const std::string notes = "# My notes\n\nwindow 1 was good\n";
  std::ofstream(child.folder / "notes.tmp", std::ios::binary) << notes;
  fs::rename(child.folder / "notes.tmp", child.folder / "ended.md");
  const int held = child.windowsHeard();
  ASSERT_TRUE(waitUntil([&] { return child.windowsHeard() > held; }, 30s)) << "no new words";
  const int last = child.windowsHeard();
  ::kill(child.process().pid(), SIGTERM);
  ASSERT_TRUE(child.process().waitFor(30s).has_value()) << "the child did not end";
  EXPECT_EQ(foundation::readFile(child.folder / "ended.md"), notes) << "the user's file was changed";
  const fs::path beside = child.folder / "ended (transcript).md";
  ASSERT_TRUE(fs::exists(beside)) << "the folder holds " << ::testing::PrintToString(fileNames(child.folder));
  EXPECT_EQ(missingWindows(foundation::readFile(beside), last), std::vector<int>{})
      << foundation::readFile(beside);
  EXPECT_EQ(hiddenFiles(child.folder, ".ended"), std::vector<std::string>{});
}

// The display goes away while the recording runs (a crashed X server, a logout that takes the display
// before it asks the applications to quit): the GUI toolkit ends the process with exit() on the window's
// thread. The words of the window transcribed just before, sooner or later than the window's thread looks
// at the transcript, are in the transcript once the process has ended.
TEST(TranscriptAtTheEnd, WordsTranscribedJustBeforeTheDisplayGoesAwayAreKept) {
  struct Case {
    std::chrono::milliseconds after;
    int signal;  // that ends the X server
  };
  for (const Case c :
       {Case{0ms, SIGKILL}, Case{100ms, SIGTERM}, Case{300ms, SIGKILL}, Case{800ms, SIGTERM}}) {
    SCOPED_TRACE(std::string("the X server ended by ") + strsignal(c.signal) + ", " +
                 std::to_string(c.after.count()) + " ms after the words");
    testsupport::VirtualDisplay display;
    RecordingChild child(true);
    ASSERT_TRUE(child.recording()) << "the child never kept a transcript:\n" << child.log();
    const int before = child.windowsHeard();
    ASSERT_TRUE(waitUntil([&] { return child.windowsHeard() > before; }, 30s)) << "no new words";
    const int last = child.windowsHeard();
    std::this_thread::sleep_for(c.after);
    display.end(c.signal);
    const auto status = child.process().waitFor(30s);
    ASSERT_TRUE(status.has_value()) << "the child did not end when its display went away";
    EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status << "\n" << child.log();
    EXPECT_EQ(missingWindows(child.transcript(), last), std::vector<int>{})
        << "window " << last << " was transcribed before the display went away; the transcript holds:\n"
        << child.transcript() << "\nThe child said:\n"
        << child.log();
    EXPECT_EQ(hiddenFiles(child.folder, ".ended.md"), std::vector<std::string>{});
  }
}

// The same when the application quits (its event loop ends, then "appWillTerminate"): the words of the
// window transcribed just before, still on their way to the window's thread, are in the transcript once
// the process has ended; so are the words a stop under way was given.
TEST(TranscriptAtTheEnd, WordsTranscribedJustBeforeTheApplicationQuitsAreKept) {
  struct Case {
    std::string request;
    bool stopping = false;  // the recording was stopped, and the quit follows the stop's last words
  };
  for (const Case& c : {Case{"quit 0\n"}, Case{"quit 300\n"}, Case{"quit now\n", true}}) {
    SCOPED_TRACE(c.request + (c.stopping ? " while the recording stops" : ""));
    RecordingChild child;
    ASSERT_TRUE(child.recording()) << "the child never kept a transcript:\n" << child.log();
    if (c.stopping) {
      child.ask("stop\n");
      ASSERT_TRUE(waitUntil([&] { return child.heard().find(" last\n") != std::string::npos; }, 30s))
          << "no last words:\n"
          << child.heard();
    }
    child.ask(c.request);
    const auto status = child.process().waitFor(60s);
    ASSERT_TRUE(status.has_value()) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.log();
    std::smatch quit;
    const std::string said = child.said();
    ASSERT_TRUE(std::regex_search(said, quit, std::regex("quit after window ([0-9]+)"))) << said;
    const int last = std::stoi(quit[1]);
    EXPECT_EQ(missingWindows(child.transcript(), last), std::vector<int>{})
        << "window " << last << " was transcribed before the quit; the transcript holds:\n"
        << child.transcript();
  }
}

// What becomes of the recording while it records, then how the process ends: whichever way it ends, the
// transcript with every word transcribed is beside the audio where it is now (the file's present name, or
// its copy when it had no name left), under a name that is free, and the hidden marker of the finished file
// is gone wherever the file is now.
TEST(TranscriptAtTheEnd, TheTranscriptIsBesideTheAudioWhereverItIsNowAtEveryEnd) {
  enum class Change { folderRenamed, folderToAnotherDrive, parentToAnotherDrive, usersFileTakesTheName };
  enum class End { signal, quit, displayGone };
  const struct Case {
    const char* name;
    Change change;
    End end;
  } cases[] = {
      {"the folder renamed, then SIGTERM", Change::folderRenamed, End::signal},
      {"the folder renamed, then a quit", Change::folderRenamed, End::quit},
      {"the folder renamed, then the display gone", Change::folderRenamed, End::displayGone},
      {"the folder moved to another drive, then a quit", Change::folderToAnotherDrive, End::quit},
      {"the folder moved to another drive, then SIGTERM", Change::folderToAnotherDrive, End::signal},
      {"the folder's parent moved to another drive, then SIGTERM", Change::parentToAnotherDrive, End::signal},
      {"the folder's parent moved to another drive, then the display gone", Change::parentToAnotherDrive,
       End::displayGone},
      {"the folder's parent moved to another drive, then a quit", Change::parentToAnotherDrive, End::quit},
      {"the file removed and the user's file given its name, then SIGTERM", Change::usersFileTakesTheName,
       End::signal},
      {"the file removed and the user's file given its name, then a quit", Change::usersFileTakesTheName,
       End::quit},
  };
  const std::string users = "the user's own recording";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testsupport::VirtualDisplay> display;
    if (c.end == End::displayGone) display.emplace();
    RecordingChild child(c.end == End::displayGone, "outer/out");
    ASSERT_TRUE(child.recording()) << "the child never kept a transcript:\n" << child.log();
    const fs::path stick = child.root() / "stick";
    std::optional<testsupport::SmallDisk> otherDrive;
    if (c.change == Change::folderToAnotherDrive || c.change == Change::parentToAnotherDrive)
      otherDrive.emplace(stick, 64 * 1024 * 1024);
    const auto mv = [](const fs::path& from, const fs::path& to) {
      testsupport::ChildProcess move({"mv", from.string(), to.string()}, {}, false);
      ASSERT_EQ(move.waitFor(testsupport::sanitizerScaled(10s)), std::optional<int>(0)) << "mv failed";
    };
    // Where the audio and its transcript are to be found once the process has ended.
    fs::path savedIn = child.folder;
    std::string name = "ended";
    switch (c.change) {
      case Change::folderRenamed:
        savedIn = child.folder.parent_path() / "renamed";
        fs::rename(child.folder, savedIn);
        break;
      case Change::folderToAnotherDrive:
        mv(child.folder, stick / "out");
        break;
      case Change::parentToAnotherDrive:
        mv(child.folder.parent_path(), stick / "outer");
        savedIn = child.home() / "Downloads" / "Tonwick Recordings";
        break;
      case Change::usersFileTakesTheName:
        ASSERT_TRUE(fs::remove(child.folder / "ended.flac"));
        std::ofstream(child.folder / "ended.flac", std::ios::binary) << users;
        name = "ended (2)";
        break;
    }
    ASSERT_FALSE(HasFatalFailure());
    const int before = child.windowsHeard();
    ASSERT_TRUE(
        waitUntil([&] { return child.windowsHeard() >= before + 2; }, testsupport::sanitizerScaled(30s)))
        << "no new words";
    int last = child.windowsHeard();
    switch (c.end) {
      case End::signal:
        ::kill(child.process().pid(), SIGTERM);
        break;
      case End::quit:
        child.ask("quit now\n");
        break;
      case End::displayGone:
        display->end(SIGKILL);
        break;
    }
    ASSERT_TRUE(child.process().waitFor(testsupport::sanitizerScaled(60s)).has_value())
        << "the child did not end";
    if (c.end == End::quit) {
      std::smatch quit;
      const std::string said = child.said();
      ASSERT_TRUE(std::regex_search(said, quit, std::regex("quit after window ([0-9]+)"))) << said;
      last = std::stoi(quit[1]);
    }

    const fs::path audio = savedIn / (name + ".flac"), md = savedIn / (name + ".md");
    ASSERT_TRUE(fs::exists(audio)) << "the recording is not there; " << savedIn << " holds "
                                   << (fs::exists(savedIn) ? ::testing::PrintToString(fileNames(savedIn))
                                                           : std::string("nothing: there is no such folder"))
                                   << "\n"
                                   << child.log();
    EXPECT_GE(audio::AudioFileReader(audio).duration(), last - 0.5) << "not the whole recording";
    ASSERT_TRUE(fs::exists(md)) << "no transcript beside the recording; " << savedIn << " holds "
                                << ::testing::PrintToString(fileNames(savedIn)) << "\n"
                                << child.log();
    const std::string transcript = foundation::readFile(md);
    EXPECT_TRUE(transcript.starts_with("# Trascrizione: " + name + "\n")) << transcript;
    EXPECT_EQ(missingWindows(transcript, last), std::vector<int>{})
        << "window " << last << " was transcribed before the end; the transcript holds:\n"
        << transcript;
    EXPECT_EQ(hiddenFiles(savedIn, ".ended"), std::vector<std::string>{})
        << "a hidden file stayed beside the recording";
    if (c.change == Change::usersFileTakesTheName) {
      EXPECT_EQ(foundation::readFile(child.folder / "ended.flac"), users) << "the user's file was changed";
    }
  }
}

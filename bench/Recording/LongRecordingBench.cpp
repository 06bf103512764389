// Records the system output through the RecordingManager for a while, to WAV and to M4A, and reports:
//   frames written / frames expected for the wall-clock time recorded (1.0 is exact),
//   CPU seconds of this process per audio second,
//   resident memory at the end / resident memory after the first tenth (flat is 1.0),
//   gaps: 20 ms blocks of the recorded tone below half its level (a gap or a dropout in the file).
// Default 20 seconds per format; --seconds N, or --minutes 10 for the long run. --suspend suspends the
// recorded sink for a second halfway through (as `pactl suspend-sink` does) and resumes it.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/SystemInfo.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "tests/support/PrivateSoundServer.hpp"

using namespace Tonwick;

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result {
  double wall = 0, audioSeconds = 0, expectedFrames = 0;
  std::int64_t frames = 0, blocks = 0, gapBlocks = 0;
  double cpu = 0;
  double rssEarly = 0, rssEnd = 0;
};

Result run(QCoreApplication& app, const testsupport::PrivateSoundServer& server,
           const foundation::TemporaryDirectory& dir, const AudioFormatConfig& format, double seconds,
           bool suspend) {
  NotificationCenter center;
  RecordingManager manager(QString::fromStdString((dir.path() / "bench.conf").string()), &center);
  manager.setOutputDirectoryPath((dir.path() / "out").string());
  manager.setCustomFormat(format);
  manager.setSelectedSource(AudioSource::systemAudio());
  manager.setTranscriptionService(nullptr);

  Result r;
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  manager.startRecording();
  // The captures start off the GUI thread: the start is over once the manager is no longer busy.
  const auto startDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (manager.isBusy() && std::chrono::steady_clock::now() < startDeadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (!manager.isRecording()) {
    std::fprintf(stderr, "start failed: %s\n", manager.lastErrorDescriptionText().c_str());
    return r;
  }
  QTimer::singleShot(static_cast<int>(seconds * 100),
                     [&] { r.rssEarly = double(foundation::SystemInfo::processResidentBytes()); });
  if (suspend) {
    const int halfway = static_cast<int>(seconds * 500);
    QTimer::singleShot(halfway, [&] { server.pactl({"suspend-sink", server.speakerSink, "1"}); });
    QTimer::singleShot(halfway + 1000, [&] { server.pactl({"suspend-sink", server.speakerSink, "0"}); });
  }
  QTimer::singleShot(static_cast<int>(seconds * 1000), [&] {
    r.rssEnd = double(foundation::SystemInfo::processResidentBytes());
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    manager.stopRecording();
  });
  QObject::connect(&manager, &RecordingManager::isRecordingChanged, &app, [&] {
    if (!manager.isRecording()) app.quit();
  });
  app.exec();
  r.cpu = cpuSeconds() - cpuBefore;
  const auto& session = manager.currentSession();
  if (session && session->filePath) {
    audio::AudioFileReader reader(*session->filePath);
    const double rate = reader.processingFormat().sampleRate();
    audio::PCMBuffer buffer(reader.processingFormat(), 65536);
    // The tone's RMS per 20 ms block of the first channel; the first and last half second are left out
    // (the stream settling, the stop).
    const auto block = static_cast<std::int64_t>(rate / 50);
    const auto edge = static_cast<std::int64_t>(rate / 2);
    double sum = 0;
    std::int64_t inBlock = 0;
    std::vector<double> rms;
    while (std::uint32_t n = reader.read(buffer)) {
      auto samples = buffer.floatChannel(0);
      for (std::uint32_t i = 0; i < n; ++i) {
        sum += double(samples[i]) * samples[i];
        if (++inBlock == block) {
          rms.push_back(std::sqrt(sum / double(block)));
          sum = 0;
          inBlock = 0;
        }
      }
      r.frames += n;
    }
    const auto skip = static_cast<std::size_t>(edge / block);
    for (std::size_t i = skip; i + skip < rms.size(); ++i) {
      ++r.blocks;
      if (rms[i] < 0.5 * 0.5 / std::sqrt(2.0)) ++r.gapBlocks;  // a 0.5 sine has an RMS of 0.354
    }
    r.audioSeconds = double(r.frames) / rate;
    r.expectedFrames = r.wall * rate;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  using testsupport::PrivateSoundServer;
  double seconds = 20;
  bool suspend = false;
  auto serverKind = PrivateSoundServer::configuredKind();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--suspend")) suspend = true;
    if (i + 1 == argc) break;
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::stod(argv[i + 1]);
    if (!std::strcmp(argv[i], "--minutes")) seconds = 60 * std::stod(argv[i + 1]);
    if (!std::strcmp(argv[i], "--server")) {
      serverKind = !std::strcmp(argv[i + 1], "pipewire") ? PrivateSoundServer::Kind::pipewire
                                                         : PrivateSoundServer::Kind::pulseaudio;
    }
  }
  if (const auto missing = PrivateSoundServer::missingPackages(serverKind); !missing.empty()) {
    std::fprintf(stderr, "%s: install %s\n", PrivateSoundServer::name(serverKind), missing.front().c_str());
    return 1;
  }
  // The manager's console lines would drown the report.
  std::freopen("/dev/null", "w", stdout);
  QCoreApplication app(argc, argv);
  PrivateSoundServer server(serverKind);
  auto tone = server.playTone({.applicationName = "Tone", .frequency = 440, .amplitude = 0.5});
  foundation::TemporaryDirectory dir("tonwick-bench");

  struct Kind {
    const char* name;
    AudioFormatConfig format;
  } kinds[] = {
      {"WAV 48 kHz 24-bit stereo",
       {AudioFileFormat::wav, SampleRate::rate48000, BitDepth::bit24, ChannelConfig::stereo, {}}},
      {"M4A 48 kHz stereo 256 kbit/s",
       {AudioFileFormat::aac, SampleRate::rate48000, BitDepth::bit16, ChannelConfig::stereo, 256000}},
  };
  std::fprintf(stderr, "long recording on %s, %.0f s per format, system output through the manager%s\n",
               PrivateSoundServer::name(serverKind), seconds,
               suspend ? ", the sink suspended for 1 s halfway" : "");
  for (const auto& kind : kinds) {
    const Result r = run(app, server, dir, kind.format, seconds, suspend);
    std::fprintf(stderr,
                 "%-30s frames written/expected %.5f (%lld of %.0f), CPU s per audio s %.4f, "
                 "memory end/early %.3f (%.1f -> %.1f MB), gaps %lld of %lld blocks\n",
                 kind.name, r.expectedFrames > 0 ? double(r.frames) / r.expectedFrames : 0.0,
                 static_cast<long long>(r.frames), r.expectedFrames,
                 r.audioSeconds > 0 ? r.cpu / r.audioSeconds : 0.0,
                 r.rssEarly > 0 ? r.rssEnd / r.rssEarly : 0.0, r.rssEarly / 1048576.0, r.rssEnd / 1048576.0,
                 static_cast<long long>(r.gapBlocks), static_cast<long long>(r.blocks));
  }
  return 0;
}

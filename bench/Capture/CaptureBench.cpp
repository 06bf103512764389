// Records the whole system's output (one player) at 48 kHz stereo for a while and reports what capture
// costs: CPU time of the sound client's thread plus the GUI thread's delivery, per second of audio, and
// frames lost (frames delivered against the elapsed time at 48 kHz).
//
//   capture_bench [seconds]     (default 60)

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Tonwick/Services/Audio/AppAudioCapture.hpp"
#include "tests/support/PrivateSoundServer.hpp"

using namespace Tonwick;

namespace {

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Counts the frames delivered on the GUI thread and when they arrived.
struct Counter : AudioCaptureDelegate {
  std::uint64_t frames = 0;
  std::chrono::steady_clock::time_point first, last;
  void audioCaptureDidReceive(const audio::PCMBuffer& buffer, const AudioTime&) override {
    auto now = std::chrono::steady_clock::now();
    if (frames == 0)
      first = now -
              std::chrono::microseconds(static_cast<long>(1e6 * buffer.frameLength() / buffer.sampleRate()));
    last = now;
    frames += buffer.frameLength();
  }
  void audioCaptureDidUpdateLevels(float, float) override {}
  void audioCaptureDidFail(std::exception_ptr) override { std::fprintf(stderr, "capture failed\n"); }
};

}  // namespace

namespace {

// One run on one kind of server; returns false when the server cannot start.
bool measure(QCoreApplication& app, testsupport::PrivateSoundServer::Kind kind, double seconds) {
  using testsupport::PrivateSoundServer;
  const auto missing = PrivateSoundServer::missingPackages(kind);
  if (!missing.empty()) {
    std::fprintf(stderr, "%s: install %s\n", PrivateSoundServer::name(kind), missing.front().c_str());
    return false;
  }
  PrivateSoundServer server(kind);
  auto player = server.playTone({.applicationName = "Bench Player", .frequency = 440});

  auto counter = std::make_shared<Counter>();
  AppAudioCapture capture;
  capture.delegate = counter;
  capture.setupSystemAudioCapture(48000, 2);

  // Capture runs on the client's thread and the GUI thread; the player's feeder thread also runs in this
  // process. So the process's CPU time is measured with capture on, less the same process idling with
  // the player alone.
  auto processCpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  auto runFor = [&](double s) {
    QTimer::singleShot(static_cast<int>(s * 1000), &app, &QCoreApplication::quit);
    app.exec();
  };

  // Baseline: the same process and player, no capture.
  const double idleSpan = std::min(seconds, 10.0);
  double cpu0 = processCpu();
  runFor(idleSpan);
  const double idleCpuPerSecond = (processCpu() - cpu0) / idleSpan;

  double guiCpu0 = threadCpuSeconds();
  cpu0 = processCpu();
  capture.startCapture();
  runFor(seconds);
  capture.stopCapture();
  const double capturedCpu = processCpu() - cpu0 - idleCpuPerSecond * seconds;
  const double guiCpu = threadCpuSeconds() - guiCpu0;

  const double elapsed = std::chrono::duration<double>(counter->last - counter->first).count();
  const double audioSeconds = double(counter->frames) / 48000.0;
  const double expectedFrames = elapsed * 48000.0;
  std::printf("capture_bench on %s: %.1f s of 48 kHz stereo system capture\n", PrivateSoundServer::name(kind),
              audioSeconds);
  std::printf("  CPU per audio second (capture, idle baseline removed): %.4f%% of one core\n",
              100.0 * capturedCpu / audioSeconds);
  std::printf("  of which GUI-thread delivery:                         %.4f%% of one core\n",
              100.0 * guiCpu / audioSeconds);
  std::printf("  frames delivered %llu, expected from elapsed time %.0f, difference %.0f (%.3f%%)\n",
              static_cast<unsigned long long>(counter->frames), expectedFrames,
              double(counter->frames) - expectedFrames,
              100.0 * (double(counter->frames) - expectedFrames) / expectedFrames);
  return true;
}

}  // namespace

// capture_bench [seconds]: the same measurement on PulseAudio and on PipeWire's pulse server.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  bool ok = true;
  for (auto kind :
       {testsupport::PrivateSoundServer::Kind::pulseaudio, testsupport::PrivateSoundServer::Kind::pipewire}) {
    ok = measure(app, kind, seconds) && ok;
  }
  return ok ? 0 : 1;
}

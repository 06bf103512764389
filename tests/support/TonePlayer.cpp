/*
 * Runs a pacat process that plays raw float32 little-endian samples read from its standard input,
 * plus a feeder thread that keeps writing a sine tone into that input. The constructor turns the
 * ToneOptions into pacat's command line, launches the process, then starts the thread. kill sets
 * the stop flag, kills the process so a blocked write fails, joins the thread and only then closes
 * standard input. The destructor calls kill, so kill may run twice; the joinable check keeps the
 * second call from joining again.
 */
#include "tests/support/TonePlayer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <numbers>

namespace testsupport {

namespace {

std::vector<std::string> playerArguments(const ToneOptions& o) {
  std::vector<std::string> argv = {
      "pacat",
      "--playback",
      "--raw",
      "--format=float32le",
      "--rate=" + std::to_string(o.sampleRate),
      "--channels=" + std::to_string(o.channels),
      "--latency-msec=300",  // room for a busy machine: an underrun would be a gap in the tone
      "--client-name=" + o.applicationName,
      "--stream-name=" + o.applicationName + " tone",
      "--property=application.name=" + o.applicationName};
  // Optional properties are added only when set: an empty string adds nothing, and an announced id
  // of zero or less adds no process id property.
  if (!o.applicationId.empty()) argv.push_back("--property=application.id=" + o.applicationId);
  if (!o.iconName.empty()) argv.push_back("--property=application.icon_name=" + o.iconName);
  if (!o.mediaRole.empty()) argv.push_back("--property=media.role=" + o.mediaRole);
  if (!o.sink.empty()) argv.push_back("--device=" + o.sink);
  if (o.announcedProcessId > 0) {
    argv.push_back("--property=application.process.id=" + std::to_string(o.announcedProcessId));
  }
  return argv;
}

}  // namespace

TonePlayer::TonePlayer(const ToneOptions& options, const std::vector<std::string>& environment)
    : options_(options), process_(playerArguments(options), environment, true) {
  // The setting covers the whole process and is made before the feeder starts, so even its first
  // write to a player that has quit returns an error.
  signal(SIGPIPE, SIG_IGN);  // a player that quits must not take the test process with it
  // Started last, because feed reads options_ and process_, which the initializer list has already
  // set.
  feeder_ = std::thread([this] { feed(); });
}

TonePlayer::~TonePlayer() {
  kill();
}

void TonePlayer::kill() {
  stopping_ = true;
  process_.terminate(SIGKILL);  // a pending write then fails with EPIPE
  if (feeder_.joinable()) feeder_.join();
  // Closed only after the join, so the feeder never writes to a descriptor that is closed or
  // already reused.
  process_.closeStdin();
}

void TonePlayer::feed() {
  const int channels = options_.channels;
  const int frames = 1024;
  // Frames are interleaved, with frame f on channel c at f*channels+c: 1024 stereo frames make
  // 2048 floats, or 8192 bytes.
  std::vector<float> block(static_cast<size_t>(frames * channels));
  // Phase advance per frame: 440 Hz at 48000 Hz gives about 0.0576 radians.
  const double step = 2.0 * std::numbers::pi * options_.frequency / options_.sampleRate;
  double phase = 0;
  int fd = process_.stdinFd();
  while (!stopping_ && fd >= 0) {
    for (int f = 0; f < frames; ++f) {
      float v = static_cast<float>(options_.amplitude * std::sin(phase));
      phase += step;
      // Wrapping keeps the phase small, so sin does not lose precision on long runs.
      if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
      for (int c = 0; c < channels; ++c) block[static_cast<size_t>(f * channels + c)] = v;
    }
    const char* p = reinterpret_cast<const char*>(block.data());
    size_t left = block.size() * sizeof(float);
    // A write may take only part of the block, so p advances by n each time; checking stopping_
    // here lets kill end the loop mid-block.
    while (left > 0 && !stopping_) {
      ssize_t n = write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the player is gone
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}

}  // namespace testsupport

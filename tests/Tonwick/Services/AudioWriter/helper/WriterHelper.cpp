// Test helper: records a tone with AudioFileWriter in a child process.
//   WriterHelper signal <wav|flac|m4a> <bits> <path> [seconds]
//     installs the exit hook, writes 0.1 s buffers, prints "ready" after `seconds` (default 1) of audio,
//     and keeps writing slowly until a signal ends the process.
//   WriterHelper hold <wav|flac|m4a> <bits> <path> <seconds>
//     writes `seconds` of audio as fast as it can, prints "ready" and waits, writing nothing more, to be
//     killed.
//   WriterHelper diskfull <wav|flac|m4a> <bits> <path> <limit bytes>
//     limits the file size, writes until the writer fails, prints "error <case> <status> <samples>",
//     closes, prints "closed <status of the close> <seconds it says are kept>" and exits 0.
//   WriterHelper exitwork <exit|signal> <path> <record of the runs> <delay ms>
//     installs the exit hook, writes 1 s of audio and adds a slow exit work that notes "begun" and "ended" in
//     the record. exit: prints "exiting" and calls exit(3) at once. signal: prints "ready" and waits for a
//     signal; once the signal's run of the work has begun, calls exit(3) after the delay.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>

#include "Platform/Audio/WriterExitHook.hpp"
#include "Tonwick/Services/Audio/AudioFileWriter.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Tonwick;

namespace {

audio::PCMBuffer tone(double rate, std::uint32_t channels, std::uint32_t frames, std::int64_t start) {
  audio::PCMBuffer buffer(audio::Format::standard(rate, channels), frames);
  buffer.setFrameLength(frames);
  for (std::uint32_t c = 0; c < channels; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      buffer.floatChannelData(c)[i] =
          float(0.5 * std::sin(2 * std::numbers::pi * 440.0 * (c + 1) * double(start + i) / rate));
    }
  }
  return buffer;
}

void note(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string mode = argv[1];
  AudioFormatConfig config;
  config.fileFormat = audioFileFormatFromRawValue(argv[2]).value_or(AudioFileFormat::wav);
  config.bitDepth = bitDepthFromRawValue(std::atoi(argv[3])).value_or(BitDepth::bit16);
  config.sampleRate = SampleRate::rate48000;
  config.channels = ChannelConfig::stereo;
  const double rate = 48000;
  const std::uint32_t chunk = 4800;

  if (mode == "signal") {
    const std::int64_t readyAt = std::int64_t(rate * (argc > 5 ? std::atof(argv[5]) : 1.0));
    audio::installExitSignalHandlers();
    AudioFileWriter writer(argv[4], config);
    writer.open();
    std::int64_t at = 0;
    while (true) {
      try {
        writer.write(tone(rate, 2, chunk, at));
      } catch (const FileWriterError&) {
        // The exit hook finished the file; the process is about to end.
      }
      at += chunk;
      if (at == readyAt) {
        std::printf("ready\n");
        std::fflush(stdout);
      }
      if (at > readyAt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  if (mode == "hold" && argc >= 6) {
    const auto total = std::int64_t(rate * std::atof(argv[5]));
    AudioFileWriter writer(argv[4], config);
    writer.open();
    for (std::int64_t at = 0; at < total; at += chunk)
      writer.write(tone(rate, 2, std::uint32_t(std::min<std::int64_t>(chunk, total - at)), at));
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) ::pause();
  }

  if (mode == "exitwork" && argc >= 6) {
    const std::string first = argv[2], record = argv[4];
    const auto delay = testsupport::sanitizerScaled(std::chrono::milliseconds(std::atoi(argv[5])));
    config.fileFormat = AudioFileFormat::flac;
    audio::installExitSignalHandlers();
    AudioFileWriter writer(argv[3], config);
    writer.open();
    for (std::int64_t at = 0; at < std::int64_t(rate); at += chunk) writer.write(tone(rate, 2, chunk, at));
    // The work tells the main thread it has begun through a pipe, which the main thread polls: a signal
    // that reaches it blocked in a call (a read, a sleep) is at times never handed on under
    // ThreadSanitizer.
    static int begun[2];
    if (::pipe2(begun, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
    // Long enough that a signal sent up to 200 ms after exit() comes while it runs.
    audio::addExitWork([record] {
      note(record, "begun\n");
      [[maybe_unused]] const ssize_t n = ::write(begun[1], "b", 1);
      std::this_thread::sleep_for(testsupport::sanitizerScaled(std::chrono::milliseconds(600)));
      note(record, "ended\n");
    });
    if (first == "exit") {
      std::printf("exiting\n");
      std::fflush(stdout);
      std::exit(3);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte = 0;
    while (::read(begun[0], &byte, 1) != 1) std::this_thread::yield();
    std::this_thread::sleep_for(delay);
    std::exit(3);
  }

  if (mode == "diskfull" && argc >= 6) {
    std::signal(SIGXFSZ, SIG_IGN);  // report EFBIG to the writer instead of ending the process
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t(std::atoll(argv[5]));
    setrlimit(RLIMIT_FSIZE, &limit);
    AudioFileWriter writer(argv[4], config);
    writer.open();
    std::int64_t at = 0;
    for (int i = 0; i < 100000; ++i) {
      try {
        writer.write(tone(rate, 2, chunk, at));
        at += chunk;
      } catch (const FileWriterError& e) {
        std::printf("error %d %d %lld\n", int(e.errorCase()), int(e.status()),
                    static_cast<long long>(writer.samplesWritten()));
        std::fflush(stdout);
        writer.close();
        std::printf("closed %d %.6f\n", int(writer.closeFailure()), writer.keptSeconds());
        std::fflush(stdout);
        return 0;
      }
    }
    std::printf("no error\n");
    return 1;
  }
  return 2;
}

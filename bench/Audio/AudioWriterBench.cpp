// Writes an hour (or the seconds given as the first argument) of 48 kHz stereo in every file format the
// recorder offers, on one thread, and reports how many times faster than real time each one is written.
// Usage: audio_writer_bench [seconds] [folder]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <string>

#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Foundation/FileSystem.hpp"

using namespace audio;

namespace {
// CPU seconds of this process: the writer works on one thread, so this is its encoding cost, unaffected
// by other programs competing for the machine.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  foundation::TemporaryDirectory scratch("tonwick-bench");
  const std::filesystem::path folder = argc > 2 ? std::filesystem::path(argv[2]) : scratch.path();
  const double rate = 48000;
  const std::uint32_t chunk = 4800;  // 100 ms, a typical capture delivery

  // Ten seconds of music-like material (two tones and a little noise), reused buffer by buffer.
  const std::uint32_t cycle = 100;
  std::vector<PCMBuffer> buffers;
  std::srand(1);
  for (std::uint32_t b = 0; b < cycle; ++b) {
    PCMBuffer buffer(Format::standard(rate, 2), chunk);
    buffer.setFrameLength(chunk);
    for (std::uint32_t c = 0; c < 2; ++c) {
      for (std::uint32_t i = 0; i < chunk; ++i) {
        const double t = double(b * chunk + i) / rate;
        const double noise = (std::rand() / double(RAND_MAX) - 0.5) * 0.02;
        buffer.floatChannelData(c)[i] = float(0.3 * std::sin(2 * std::numbers::pi * 220.0 * (c + 1) * t) +
                                              0.2 * std::sin(2 * std::numbers::pi * 1234.5 * t) + noise);
      }
    }
    buffers.push_back(std::move(buffer));
  }

  const struct {
    const char* name;
    AudioFileSpec spec;
  } formats[] = {
      {"WAV 16-bit", {AudioFileType::wav, rate, 2, SampleEncoding::int16, {}}},
      {"WAV 24-bit", {AudioFileType::wav, rate, 2, SampleEncoding::int24, {}}},
      {"WAV 32-bit float", {AudioFileType::wav, rate, 2, SampleEncoding::float32, {}}},
      {"FLAC 16-bit", {AudioFileType::flac, rate, 2, SampleEncoding::int16, {}}},
      {"FLAC 24-bit", {AudioFileType::flac, rate, 2, SampleEncoding::int24, {}}},
      {"FLAC 32-bit", {AudioFileType::flac, rate, 2, SampleEncoding::int32, {}}},
      {"AAC 256 kbit/s", {AudioFileType::m4a, rate, 2, SampleEncoding::int16, 256000}},
  };
  const auto totalBuffers = std::uint64_t(std::llround(seconds * rate / chunk));
  std::printf("%.0f s of 48 kHz stereo per format, %u-frame buffers\n", seconds, chunk);
  for (const auto& f : formats) {
    const auto path = folder / (std::string("bench.") + (f.spec.type == AudioFileType::wav    ? "wav"
                                                         : f.spec.type == AudioFileType::flac ? "flac"
                                                                                              : "m4a"));
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    {
      AudioFileSink sink(path, f.spec);
      for (std::uint64_t i = 0; i < totalBuffers; ++i) sink.write(buffers[i % cycle]);
      sink.close();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    const double audioSeconds = double(totalBuffers * chunk) / rate;
    std::printf("%-18s %8.1fx real time wall, %8.1fx per CPU second  (%6.2f s, %7.1f MB)\n", f.name,
                audioSeconds / elapsed, audioSeconds / cpu, elapsed,
                double(std::filesystem::file_size(path)) / 1e6);
    std::filesystem::remove(path);
  }
  return 0;
}

// Converts a 48 kHz stereo 16-bit WAV file into the disk-backed 16 kHz mono sample source on one core, for a
// short file and then an hour (or the seconds given), and reports how many times faster than real time that
// runs and how much the process's peak memory grew: flat memory means the long file costs no more than the
// short one. Then reads the hour back window by window, as the diarizer does.
// Usage: sonarch_sample_source_bench [seconds] [folder]
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <vector>

#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Sonarch/Shared/StreamingAudioSampleSource.hpp"
#include "Sonarch/Shared/SystemInfo.hpp"

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double megabytes(std::uint64_t bytes) {
  return double(bytes) / (1024.0 * 1024.0);
}

// Speech-like material: two tones and a little noise, written 100 ms at a time.
void writeWav(const std::filesystem::path& path, double seconds) {
  const double rate = 48000;
  const std::uint32_t chunk = 4800;
  std::vector<audio::PCMBuffer> buffers;
  std::srand(1);
  for (std::uint32_t b = 0; b < 50; ++b) {
    audio::PCMBuffer buffer(audio::Format::standard(rate, 2), chunk);
    buffer.setFrameLength(chunk);
    for (std::uint32_t c = 0; c < 2; ++c)
      for (std::uint32_t i = 0; i < chunk; ++i) {
        const double t = double(b * chunk + i) / rate;
        buffer.floatChannelData(c)[i] = float(0.3 * std::sin(2 * std::numbers::pi * 180.0 * (c + 1) * t) +
                                              0.1 * std::sin(2 * std::numbers::pi * 1234.5 * t) +
                                              (std::rand() / double(RAND_MAX) - 0.5) * 0.02);
      }
    buffers.push_back(std::move(buffer));
  }
  audio::AudioFileSink sink(path, {audio::AudioFileType::wav, rate, 2, audio::SampleEncoding::int16, {}});
  const auto total = std::uint64_t(std::llround(seconds * rate / chunk));
  for (std::uint64_t i = 0; i < total; ++i) sink.write(buffers[i % buffers.size()]);
  sink.close();
}

struct Run {
  double audioSeconds, wall, cpu, peakGrowthMB;
};

Run convert(const std::filesystem::path& wav, double seconds, std::int64_t& samples) {
  const auto peakBefore = Sonarch::SystemInfo::peakResidentMemoryBytes().value_or(0);
  const Sonarch::StreamingAudioSourceFactory factory;
  const double cpuStart = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  auto result = factory.makeDiskBackedSource(wav, 16000);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuStart;
  const auto peakAfter = Sonarch::SystemInfo::peakResidentMemoryBytes().value_or(0);
  samples = result.source.sampleCount();
  result.source.cleanup();
  return {seconds, wall, cpu, megabytes(peakAfter - peakBefore)};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  foundation::TemporaryDirectory scratch("sonarch-bench");
  const std::filesystem::path folder = argc > 2 ? std::filesystem::path(argv[2]) : scratch.path();

  // One core: the conversion is one thread, and pinning keeps the figure from depending on migrations.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  const double shortSeconds = std::min(seconds, 360.0);
  const auto shortWav = folder / "short.wav";
  const auto longWav = folder / "long.wav";
  writeWav(shortWav, shortSeconds);
  writeWav(longWav, seconds);
  std::printf("48 kHz stereo 16-bit WAV -> disk-backed 16 kHz mono sample source, one core\n");
  std::printf("peak memory before: %.1f MB\n",
              megabytes(Sonarch::SystemInfo::peakResidentMemoryBytes().value_or(0)));

  std::int64_t samples = 0;
  const Run runs[] = {convert(shortWav, shortSeconds, samples), convert(longWav, seconds, samples)};
  for (const auto& r : runs)
    std::printf(
        "%7.0f s of audio: %7.1fx real time wall, %7.1fx per CPU second (%.2f s), peak memory +%.1f MB\n",
        r.audioSeconds, r.audioSeconds / r.wall, r.audioSeconds / r.cpu, r.wall, r.peakGrowthMB);
  std::printf("memory growth long/short file: %.1f MB vs %.1f MB for %.0fx the audio\n", runs[1].peakGrowthMB,
              runs[0].peakGrowthMB, seconds / shortSeconds);

  // Reading the hour back in 10-second windows, as the diarizer does.
  const Sonarch::StreamingAudioSourceFactory factory;
  auto result = factory.makeDiskBackedSource(longWav, 16000);
  std::vector<float> window(160000);
  double checksum = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t offset = 0; offset < result.source.sampleCount(); offset += 160000) {
    result.source.copySamples(window.data(), offset, 160000);
    checksum += window[0];
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("reading %lld samples back in 10 s windows: %.0fx real time (checksum %.3f)\n",
              static_cast<long long>(result.source.sampleCount()), seconds / wall, checksum);
  result.source.cleanup();
  return 0;
}

// Loading and resampling speed of the speech front end: a long 48 kHz stereo WAV file becomes 16 kHz mono
// samples. Reports audio seconds per wall second (one core: the loader uses one thread) and the peak
// memory above the start as a multiple of the output array's size.
//
// Usage: parlatrix_frontend_loading_bench [seconds of audio, default 3600]

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Foundation/FileSystem.hpp"

namespace {

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3600;
  foundation::TemporaryDirectory dir("frontend-bench");
  const auto path = (dir.path() / "long.wav").string();
  {
    // Written one second at a time, so writing adds no memory peak of its own.
    audio::AudioFileSink sink(path, {audio::AudioFileType::wav, 48000, 2, audio::SampleEncoding::int16, {}});
    audio::PCMBuffer block(audio::Format::standard(48000, 2), 48000);
    block.setFrameLength(48000);
    for (int s = 0; s < seconds; ++s) {
      for (std::uint32_t c = 0; c < 2; ++c) {
        float* data = block.floatChannelData(c);
        const double f = c == 0 ? 440.0 : 660.0;
        for (std::uint32_t i = 0; i < 48000; ++i) {
          data[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * f * (s * 48000.0 + i) / 48000.0));
        }
      }
      sink.write(block);
    }
    sink.close();
  }
  const long before = residentKilobytes();
  const auto start = std::chrono::steady_clock::now();
  const auto samples = Parlatrix::AudioProcessor::loadAudioAsFloatArray(path);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = peakKilobytes();

  const double outputKilobytes = static_cast<double>(samples.size()) * sizeof(float) / 1024.0;
  std::printf("audio: %d s of 48 kHz stereo -> %zu samples at 16 kHz (expected %d)\n", seconds,
              samples.size(), seconds * 16000);
  std::printf("speed: %.0fx real time (audio seconds per wall second, one core)\n", seconds / wall);
  std::printf("memory: peak above start %.3fx the output array (%.1f MiB extra beyond the array)\n",
              static_cast<double>(peak - before) / outputKilobytes,
              (static_cast<double>(peak - before) - outputKilobytes) / 1024.0);
  return samples.size() + 16 >= static_cast<std::size_t>(seconds) * 16000 ? 0 : 1;
}

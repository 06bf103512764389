// The transcription's audio front: how many times faster than real time the live resampler turns 48 kHz
// stereo capture buffers into 16 kHz mono windows, and the file loader reads a 48 kHz stereo FLAC file
// into 16 kHz mono samples. CPU seconds of this process, so other programs on the machine do not count.
// Usage: transcription_resampler_bench [seconds]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>

#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Services/Transcription/AudioResampler.hpp"

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

class Counter : public Tonwick::AudioResamplerDelegate {
 public:
  void audioResamplerDidProduceSamples(std::vector<float> samples, double, std::int64_t,
                                       std::uint64_t) override {
    total += samples.size();
  }
  std::size_t total = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const double rate = 48000;
  const std::uint32_t chunk = 4800;  // 100 ms, a typical capture delivery
  std::vector<audio::PCMBuffer> buffers;
  for (std::uint32_t b = 0; b < 100; ++b) {
    audio::PCMBuffer buffer(audio::Format::standard(rate, 2), chunk);
    buffer.setFrameLength(chunk);
    for (std::uint32_t c = 0; c < 2; ++c)
      for (std::uint32_t i = 0; i < chunk; ++i)
        buffer.floatChannelData(c)[i] =
            float(0.3 * std::sin(2 * std::numbers::pi * 220.0 * (c + 1) * double(b * chunk + i) / rate));
    buffers.push_back(std::move(buffer));
  }
  const auto count = static_cast<std::size_t>(seconds * 10);

  Tonwick::AudioResampler resampler;
  Counter counter;
  resampler.setDelegate(&counter);
  resampler.setChunkDuration(10.0);
  double start = cpuSeconds();
  for (std::size_t i = 0; i < count; ++i) {
    resampler.configureInputFormat(buffers[i % buffers.size()].format());
    resampler.receiveBuffer(buffers[i % buffers.size()]);
  }
  const double live = cpuSeconds() - start;
  resampler.setDelegate(nullptr);

  foundation::TemporaryDirectory scratch("tonwick-bench");
  const auto file = scratch.path() / "long.flac";
  {
    audio::AudioFileSpec spec;
    spec.type = audio::AudioFileType::flac;
    spec.sampleRate = rate;
    spec.channelCount = 2;
    audio::AudioFileSink sink(file, spec);
    for (std::size_t i = 0; i < count; ++i) sink.write(buffers[i % buffers.size()]);
    sink.close();
  }
  start = cpuSeconds();
  const auto samples = Tonwick::AudioResampler::loadAudioFile(file);
  const double load = cpuSeconds() - start;

  std::printf("audio: %.0f s of 48 kHz stereo\n", seconds);
  std::printf("live resampler: %.0fx real time (%zu samples handed on)\n", seconds / live, counter.total);
  std::printf("file loader (FLAC): %.0fx real time (%zu samples)\n", seconds / load, samples.size());
  return 0;
}

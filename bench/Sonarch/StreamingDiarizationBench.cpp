// Voice activity and the streaming Sortformer, one run, ratios out.
//  - Voice activity: one hour of the spoken test recordings (repeated) through the detector with the wrapped
//    Silero network on one thread; prints how many times faster than real time it runs.
//  - Sortformer: the real-size bundles (random weights) of each preset, streamed until the speaker cache is
//    full, at 1 and 4 model threads; prints the mean compute time of one chunk and its ratio to the audio the
//    chunk confirms (the chunk's core).
//
//   StreamingDiarizationBench [--vad-minutes 60] [--chunks 40]
// Needs the modelgen_silero_vad and modelgen_sortformer_bench targets (the `benchmarks` target builds them).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonarch/ModelNames.hpp"
#include "Sonarch/VAD/VadManager.hpp"
#include "bench/ML/FmaPeak.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"

namespace fs = std::filesystem;
using namespace Sonarch;

namespace {

const fs::path modelgen = fs::path(TONWICK_BINARY_DIR) / "modelgen";

// This thread's processor time (seconds): under a loaded machine it tells the work apart from the waiting.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void voiceActivity(double minutes) {
  const auto bundle = modelgen / "silero-vad" / ModelNames::VAD::sileroVadFile;
  const auto speech = sonarchtest::readFloatFile(modelgen / "silero-vad/speech/medium-noise.f32");
  if (!fs::exists(bundle) || speech.empty()) {
    std::printf("voice activity: build the modelgen_silero_vad target first\n");
    return;
  }
  std::vector<float> audio;
  const auto total = static_cast<std::size_t>(minutes * 60 * 16000);
  audio.reserve(total);
  while (audio.size() < total)
    audio.insert(audio.end(), speech.begin(),
                 speech.begin() + static_cast<std::ptrdiff_t>(std::min(speech.size(), total - audio.size())));
  ml::ScopedThreadLimit single(1);
  VadManager manager(VadConfig{}, ml::Model::load(bundle));
  const auto start = std::chrono::steady_clock::now();
  const double startCpu = threadSeconds();
  const auto results = manager.process(std::span<const float>(audio));
  const double spent = seconds(start), cpu = threadSeconds() - startCpu;
  std::printf(
      "voice activity, one thread: %.0f min of audio in %.1f s: %.0fx faster than real time (%zu windows)\n",
      minutes, spent, minutes * 60 / spent, results.size());
  std::printf("  processor time %.2f s: %.0fx real time, %.0f us per 4096-sample window\n", cpu,
              minutes * 60 / cpu, cpu * 1e6 / static_cast<double>(std::max<std::size_t>(results.size(), 1)));
}

void sortformer(std::int64_t chunks) {
  struct Preset {
    const char* bundle;
    const SortformerConfig& config;
  };
  const Preset presets[] = {{"SortformerV2", SortformerConfig::defaultConfig()},
                            {"SortformerNvidiaLowV2", SortformerConfig::nvidiaLowLatency()},
                            {"SortformerNvidiaHighV2", SortformerConfig::nvidiaHighLatency()}};
  std::printf("%-24s %8s %14s %22s\n", "Sortformer preset", "threads", "ms per chunk",
              "chunk time / core audio");
  for (const auto& p : presets) {
    const auto bundle = modelgen / "sortformer-bench/sortformer" / (std::string(p.bundle) + ".mlmodelc");
    if (!fs::exists(bundle)) {
      std::printf("%s: build the modelgen_sortformer_bench target first\n", p.bundle);
      continue;
    }
    const auto models = SortformerModels::load(p.config, bundle);
    const double coreSeconds = static_cast<double>(p.config.coreFrames() * p.config.melStride) / 16000.0;
    // Enough audio for the warm-up (cache full) and the measured chunks.
    const auto warmup = (p.config.spkcacheLen + p.config.fifoLen) / p.config.chunkLen + 2;
    const auto measured = p.config.chunkLen > 100 ? std::max<std::int64_t>(chunks / 10, 3) : chunks;
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> audio(static_cast<std::size_t>((warmup + measured + 2) * coreSeconds * 16000 + 32000));
    for (auto& v : audio) v = normal(rng);
    const auto step = static_cast<std::size_t>(coreSeconds * 16000);
    for (std::size_t threads : {1u, 4u}) {
      ml::ScopedThreadLimit limit(threads);
      SortformerDiarizer diarizer(p.config);
      diarizer.initialize(models);
      std::size_t at = 0;
      std::int64_t done = 0;
      double spent = 0;
      while (at + step <= audio.size() && done < warmup + measured) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = diarizer.processSamples(std::span<const float>(audio).subspan(at, step));
        if (result && done >= warmup) spent += seconds(start);
        if (result) ++done;
        at += step;
      }
      const double perChunk = spent / static_cast<double>(std::max<std::int64_t>(done - warmup, 1));
      std::printf("%-24s %8zu %14.1f %22.4f\n", p.bundle, threads, perChunk * 1000, perChunk / coreSeconds);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60;
  std::int64_t chunks = 40;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--vad-minutes")
      minutes = std::atof(argv[++i]);
    else if (std::string(argv[i]) == "--chunks")
      chunks = std::atoll(argv[++i]);
  }
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  voiceActivity(minutes);
  if (chunks > 0) sortformer(chunks);  // --chunks 0: voice activity only
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}

// The online chunked diarizer's speed.
//  - Chunks: 10-second chunks every 5 seconds of synthetic speech through the real-size bundles (random
//    weights, modelgen/online-diarization-bench), at 1 and at 4 model threads, each in its own process;
//    prints the time per chunk and its ratio to the 5-second step (above 1: streaming keeps up).
//  - Registry: the cost of one assignment against 1,000 registered speakers, as a ratio to the step.
//  The machine's load average is printed with the figures.
//
//   OnlineDiarizationBench [--chunks 12]
//   OnlineDiarizationBench --run CHUNKS --threads N     (one measurement; used by the above)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/Diarizer/Core/DiarizerManager.hpp"

namespace {

using namespace Sonarch;
using Clock = std::chrono::steady_clock;
const std::filesystem::path modelgen = std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen";
constexpr double stepSeconds = 5.0;

std::string loadAverage() {
  const auto text = foundation::readFile("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

std::vector<float> speech(std::size_t samples) {
  const auto raw = foundation::readFile(modelgen / "diarization" / "heldout" / "recording-01.f32");
  std::vector<float> recording(raw.size() / sizeof(float));
  std::memcpy(recording.data(), raw.data(), recording.size() * sizeof(float));
  std::vector<float> audio;
  while (audio.size() < samples) audio.insert(audio.end(), recording.begin(), recording.end());
  audio.resize(samples);
  return audio;
}

int runChunks(int chunks, std::size_t threads) {
  ml::ThreadPool::setThreadCount(threads);
  foundation::ScopedLogSink quiet(std::make_shared<foundation::CapturingLogSink>());
  const auto folder = modelgen / "online-diarization-bench" / "speaker-diarization-coreml";
  const auto models =
      DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
  DiarizerConfig config;
  config.chunkOverlap = 5.0f;
  config.debugMode = true;
  DiarizerManager manager(config);
  manager.initialize(models);
  manager.performCompleteDiarization(speech(160000));  // first run: plans and buffers
  const auto audio = speech(static_cast<std::size_t>((chunks + 1) * stepSeconds * 16000));
  const auto start = Clock::now();
  const auto result = manager.performCompleteDiarization(audio);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double perChunk = seconds / (chunks + 1);
  const auto& t = *result.timings;
  std::printf(
      "%zu thread(s): %.3f s per 10 s chunk, %.1fx the 5 s step (segmentation %.0f%%, embedding %.0f%%, "
      "assignment %.1f%%), load average %s\n",
      threads, perChunk, stepSeconds / perChunk, 100 * t.segmentationSeconds / seconds,
      100 * t.embeddingExtractionSeconds / seconds, 100 * t.speakerClusteringSeconds / seconds,
      loadAverage().c_str());
  const auto memo = models.embeddingModel->memoizationStatistics();
  std::printf("   embedding model: %llu parts reused, %llu computed\n",
              static_cast<unsigned long long>(memo.reused), static_cast<unsigned long long>(memo.computed));
  return 0;
}

void registryCost() {
  foundation::ScopedLogSink quiet(std::make_shared<foundation::CapturingLogSink>());
  std::mt19937 random(1410);
  std::normal_distribution<float> normal;
  const auto randomEmbedding = [&] {
    std::vector<float> e(256);
    for (auto& v : e) v = normal(random);
    return e;
  };
  SpeakerManager registry(0.84f, 0.56f, 1.0f, 2.0f);
  for (int i = 1; i <= 1000; ++i) {
    registry.upsertSpeaker(std::to_string(i), randomEmbedding(), 5.0f, {}, 1);
  }
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 2000; ++i) queries.push_back(randomEmbedding());
  const auto start = Clock::now();
  for (const auto& q : queries) registry.assignSpeaker(q, 0.5f);  // too short to found: the map stays 1,000
  const double perAssignment = std::chrono::duration<double>(Clock::now() - start).count() / queries.size();
  std::printf(
      "registry: %.1f us per assignment with %zu speakers, %.0fx below the 5 s step for three local "
      "speakers, load average %s\n",
      perAssignment * 1e6, registry.speakerCount(), stepSeconds / (3 * perAssignment), loadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = 12;
  std::size_t threads = 0;
  int run = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--chunks") chunks = std::stoi(argv[i + 1]);
    if (flag == "--threads") threads = std::stoul(argv[i + 1]);
    if (flag == "--run") run = std::stoi(argv[i + 1]);
  }
  if (run > 0) return runChunks(run, threads == 0 ? 1 : threads);
  registryCost();
  std::fflush(stdout);
  for (std::size_t t : {1u, 4u}) {
    const std::string command =
        std::string(argv[0]) + " --run " + std::to_string(chunks) + " --threads " + std::to_string(t);
    if (std::system(command.c_str()) != 0) return 1;
  }
  return 0;
}

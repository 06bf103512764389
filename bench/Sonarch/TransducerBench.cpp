// Times the transducer recognizer on one 15 s block and on a long recording read from a file (the
// disk-backed road), on the given number of compute threads, and reports real-time factors, the share of
// the time during which no model prediction ran, and how the process's peak memory compares with the size
// of the model weights.
// With TONWICK_ML_PROFILE set it also prints the thread pool's work on the block: parallel loops, the
// serial share of the wall time and how busy the threads were inside the loops.
// Usage: sonarch_transducer_bench [threads] [minutes] [model set folder] [serial]
//   With "serial", the recording is also transcribed with its windows one after another (no encoding of
//   the next window during decoding), from memory, and the two roads are compared.
//   (default: 1 thread, 10 minutes, the real-size set with random weights that the target
//   modelgen_tdt_bench generates into build/modelgen/tdt-bench/parakeet-tdt-0.6b-v2-coreml;
//   build/modelgen/tdt-small/parakeet-tdt-0.6b-v2-coreml is the small one)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/ASR/AsrManager.hpp"
#include "Sonarch/ASR/ChunkProcessor.hpp"

namespace fs = std::filesystem;
using namespace Sonarch;

namespace {

double peakResidentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double weightsMB(const fs::path& set) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(set)) {
    if (entry.is_regular_file() && entry.path().parent_path().extension() == ".mlmodelc")
      bytes += entry.file_size();
  }
  return double(bytes) / (1024.0 * 1024.0);
}

// Speech-like material: a few tones gliding, with a little noise.
std::vector<float> material(std::size_t samples) {
  std::vector<float> out(samples);
  std::srand(3);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = double(i) / 16000.0;
    out[i] = float(0.2 * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t) +
                   0.1 * std::sin(2 * M_PI * 720 * t) + 0.01 * (std::rand() / double(RAND_MAX) - 0.5));
  }
  return out;
}

// 16 kHz mono 16-bit PCM.
void writeWav(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put(36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  out.write("data", 4);
  put(dataBytes, 4);
  for (const float sample : samples)
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767)), 2);
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const double minutes = argc > 2 ? std::atof(argv[2]) : 10.0;
  const bool compareSerial = argc > 4 && std::string(argv[4]) == "serial";
  const fs::path set = argc > 3 && *argv[3]
                           ? fs::path(argv[3])
                           : fs::path(TONWICK_BINARY_DIR) / "modelgen/tdt-bench/parakeet-tdt-0.6b-v2-coreml";
  if (!fs::exists(set)) {
    std::fprintf(stderr, "%s is missing: build the target modelgen_tdt_bench (or benchmarks)\n", set.c_str());
    return 1;
  }
  ml::ThreadPool::setThreadCount(static_cast<std::size_t>(std::max(1, threads)));
  const auto version = AsrModels::inferredVersion(set).value_or(AsrModelVersion::v3);
  // A copy, because a failed load may delete the set's folder.
  const foundation::TemporaryDirectory dir("sonarch-bench");
  fs::copy(set, dir.path() / set.filename(), fs::copy_options::recursive);
  AsrManager manager;
  manager.initialize(AsrModels::load(dir.path() / set.filename(), ml::ComputeUnits::cpuOnly, version));

  const double loadedMB = peakResidentMB();

  const auto block = material(AsrManager::blockSamples);
  manager.transcribe(block);  // warm-up
  manager.resetPredictionTimes();
  auto& pool = ml::ThreadPool::shared();
  pool.resetStatistics();
  const double cpuBefore = processCpuSeconds();
  const double blockSeconds = seconds([&] { manager.transcribe(block); });
  const double blockCpu = processCpuSeconds() - cpuBefore;
  const PredictionTimes blockTimes = manager.predictionTimes();
  const ml::ThreadPool::Statistics blockPool = pool.statistics();

  const fs::path file = dir.path() / "recording.wav";
  {
    const auto recording = material(static_cast<std::size_t>(minutes * 60 * 16000));
    writeWav(file, recording);
  }
  manager.resetPredictionTimes();
  ASRResult result;
  const double longCpuBefore = processCpuSeconds();
  const double longSeconds = seconds([&] { result = manager.transcribe(file); });
  const double longCpu = processCpuSeconds() - longCpuBefore;
  const PredictionTimes longTimes = manager.predictionTimes();
  const double longPeakMB = peakResidentMB();

  // The same recording from memory, its windows pipelined and then one after another.
  double pipelinedSeconds = 0;
  double serialSeconds = 0;
  PredictionTimes serialTimes;
  if (compareSerial) {
    const ArrayAudioSampleSource source(material(static_cast<std::size_t>(minutes * 60 * 16000)));
    for (const bool pipelined : {true, false}) {
      ChunkProcessor processor(source, source.sampleCount());
      processor.setPipelined(pipelined);
      manager.resetPredictionTimes();
      const double wall = seconds([&] { processor.process(manager, std::chrono::steady_clock::now()); });
      (pipelined ? pipelinedSeconds : serialSeconds) = wall;
      if (!pipelined) serialTimes = manager.predictionTimes();
    }
  }
  const double weights = weightsMB(set);

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("threads %d, %s; load average %s\n", threads, set.c_str(), load.c_str());
  // The windows of a long recording are encoded while earlier ones are decoded, so model times overlap:
  // "outside model predictions" is the wall time during which no model ran at all.
  const auto report = [](const char* what, double audioSeconds, double wall, const PredictionTimes& t) {
    std::printf(
        "%s: %.1fx faster than real time; outside model predictions %.1f%% of the time "
        "(encoder %.0f%%, front end %.1f%%, prediction network %.1f%% in %ld calls, joint %.1f%% in %ld "
        "calls; model times add up to %.0f%% of the wall time)\n",
        what, audioSeconds / wall, 100.0 * std::max(0.0, wall - t.anyModel) / wall, 100.0 * t.encoder / wall,
        100.0 * t.preprocessor / wall, 100.0 * t.decoder / wall, t.decoderCalls, 100.0 * t.joint / wall,
        t.jointCalls, 100.0 * t.total() / wall);
  };
  report("15 s block", 15.0, blockSeconds, blockTimes);
  char label[64];
  std::snprintf(label, sizeof label, "%g-minute file", minutes);
  report(label, minutes * 60, longSeconds, longTimes);
  if (ml::ThreadPool::counting()) {
    // Serial: wall time outside parallel loops (one thread works). Use: of the threads' time inside the
    // loops, the share spent running pieces. CPU/wall below 1 means time slices went to other processes.
    const auto& s = blockPool;
    const double threadsInLoops = double(pool.threadCount()) * s.loopSeconds;
    std::printf(
        "15 s block, thread pool: %ld parallel loops (%.0f us each on average, %.1f pieces per loop); "
        "serial %.0f%% of the wall time; threads busy %.0f%% of the time in loops; pieces' CPU/wall %.2f; "
        "CPU time %.2f s, %.2f s of it in pieces\n",
        s.parallelLoops, s.parallelLoops ? 1e6 * s.loopSeconds / double(s.parallelLoops) : 0.0,
        s.parallelLoops ? double(s.chunks) / double(s.parallelLoops) : 0.0,
        100.0 * std::max(0.0, blockSeconds - s.loopSeconds) / blockSeconds,
        threadsInLoops > 0 ? 100.0 * s.busySeconds / threadsInLoops : 0.0,
        s.busySeconds > 0 ? s.busyCpuSeconds / s.busySeconds : 0.0, blockCpu, s.busyCpuSeconds);
  }
  // On a shared machine the wall time counts other processes' time slices; the CPU time does not (spinning
  // threads waiting for work count in it, though).
  std::printf("%s: CPU time %.1f s, %.2f s of audio per CPU second; wall time %.1f s\n", label, longCpu,
              minutes * 60 / longCpu, longSeconds);
  std::printf("tokens in the long recording: %zu\n", result.tokenTimings ? result.tokenTimings->size() : 0);
  std::printf("peak memory %.0f MB = %.2fx the weights (%.0f MB on disk); %.0f MB after loading\n",
              longPeakMB, longPeakMB / weights, weights, loadedMB);
  if (compareSerial) {
    std::snprintf(label, sizeof label, "%g minutes, windows one after another", minutes);
    report(label, minutes * 60, serialSeconds, serialTimes);
    std::printf("in memory: pipelined windows %.1fx, one after another %.1fx faster than real time: %.2fx\n",
                minutes * 60 / pipelinedSeconds, minutes * 60 / serialSeconds,
                serialSeconds / pipelinedSeconds);
  }
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average after %s\n", load.c_str());
  return 0;
}

// Times the transducer recognizer on one 15 s block and on a long recording (in memory), on the given
// number of compute threads, and reports real-time factors and how the process's peak memory compares with
// the size of the model weights.
// Usage: sonarch_transducer_bench [threads] [minutes] [model set folder]
//   (default: 1 thread, 10 minutes, the small generated set
//   build/modelgen/tdt-small/parakeet-tdt-0.6b-v2-coreml)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/ASR/AsrManager.hpp"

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
  const fs::path set = argc > 3
                           ? fs::path(argv[3])
                           : fs::path(TONWICK_BINARY_DIR) / "modelgen/tdt-small/parakeet-tdt-0.6b-v2-coreml";
  ml::ThreadPool::setThreadCount(static_cast<std::size_t>(std::max(1, threads)));
  const auto version = AsrModels::inferredVersion(set).value_or(AsrModelVersion::v3);
  // A copy, because a failed load may delete the set's folder.
  const foundation::TemporaryDirectory dir("sonarch-bench");
  fs::copy(set, dir.path() / set.filename(), fs::copy_options::recursive);
  AsrManager manager;
  manager.initialize(AsrModels::load(dir.path() / set.filename(), ml::ComputeUnits::cpuOnly, version));

  const auto block = material(AsrManager::blockSamples);
  manager.transcribe(block);  // warm-up
  const double blockSeconds = seconds([&] { manager.transcribe(block); });
  const auto recording = material(static_cast<std::size_t>(minutes * 60 * 16000));
  const double longSeconds = seconds([&] { manager.transcribe(recording); });
  const double weights = weightsMB(set);
  std::printf("threads %d\n", threads);
  std::printf("15 s block: %.1fx faster than real time\n", 15.0 / blockSeconds);
  std::printf("%.1f-minute recording: %.1fx faster than real time\n", minutes, minutes * 60 / longSeconds);
  std::printf("peak memory %.0f MB = %.2fx the weights (%.0f MB; the recording itself %.0f MB)\n",
              peakResidentMB(), peakResidentMB() / weights, weights,
              double(recording.size()) * 4 / (1024.0 * 1024.0));
  return 0;
}

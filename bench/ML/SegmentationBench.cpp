// Throughput of the powerset segmentation network (convolutional front end, four bidirectional LSTM layers;
// tools/modelgen/sonarch_bundles.py) on a batch of 10 s windows, at 1 thread and at all cores, as a ratio to
// PyTorch eager on the same network in the same run (bench/ML/segmentation_torch_timing.py), plus the audio
// seconds processed per second.
//
//   SegmentationBench [--windows N] [--repeats N] [--no-torch]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "Platform/Foundation/Json.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace {

// One untimed call, then the shortest wall-clock time of `repeats` calls; a `repeats` of 0 returns
// 1e30.
double bestTime(int repeats, const std::function<void()>& body) {
  body();
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Runs the PyTorch timing script at 1 and `threads` threads, reads all its stdout and parses
// {"results": [{"threads", "seconds"}]} into a map keyed by thread count. If the pipe fails to
// open, the map is empty; if parsing throws, the output is printed and entries parsed so far
// remain.
std::map<int, double> torchSeconds(int windows, int repeats, std::size_t threads) {
  const std::string command = std::string(TONWICK_MODELGEN_PYTHON) + " " + TONWICK_SOURCE_DIR +
                              "/bench/ML/segmentation_torch_timing.py --windows " + std::to_string(windows) +
                              " --repeats " + std::to_string(repeats) + " --threads 1 " +
                              std::to_string(threads);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::map<int, double> result;
  if (!pipe) return result;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  try {
    for (const auto& r : foundation::parseJson(out).at("results"))
      result[r["threads"].get<int>()] = r["seconds"].get<double>();
  } catch (const std::exception&) {
    std::fprintf(stderr, "PyTorch timing failed:\n%s\n", out.c_str());
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int windows = 32, repeats = 3;
  bool withTorch = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--windows" && i + 1 < argc)
      windows = std::atoi(argv[++i]);
    else if (a == "--repeats" && i + 1 < argc)
      repeats = std::atoi(argv[++i]);
    else if (a == "--no-torch")
      withTorch = false;
  }
  const auto bundle =
      std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen/sonarch/segmentation/Segmentation.mlmodelc";
  const auto model = ml::Model::load(bundle);
  const auto& input = *model->description().input("audio");
  // A batch of `windows` noise windows, each as long as the model's input; 32 windows of 160000
  // samples by default.
  ml::MultiArray audio({windows, 1, input.shape.back()}, ml::DataType::Float32);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 0.1f);
  for (std::int64_t i = 0; i < audio.count(); ++i) audio.dataAs<float>()[i] = noise(rng);
  ml::DictionaryFeatureProvider provider;
  provider.set("audio", audio);
  // At 16000 samples a second, 32 windows of 160000 samples are 320 s of audio.
  const double audioSeconds =
      static_cast<double>(windows) * static_cast<double>(input.shape.back()) / 16000.0;

  const std::size_t cores = ml::ThreadPool::shared().threadCount();
  std::map<std::size_t, double> ours;
  // With one core both passes use key 1, so the map holds one entry and the scaling printed below
  // is 1.
  for (std::size_t threads : {std::size_t{1}, cores}) {
    ml::ScopedThreadLimit limit(threads);
    ours[threads] = bestTime(repeats, [&] { model->prediction(provider); });
  }
  // The PyTorch timing starts only after ours, so the two never share the machine.
  const auto torch = withTorch ? torchSeconds(windows, repeats, cores) : std::map<int, double>{};
  std::printf("Segmentation, %d windows of 10 s:\n%7s %10s %14s %11s %11s\n", windows, "threads", "seconds",
              "audio s per s", "PyTorch s", "vs PyTorch");
  for (auto [threads, seconds] : ours) {
    const auto it = torch.find(static_cast<int>(threads));
    // Thread counts with no PyTorch timing (no script output, or a failed parse) print "-".
    if (it != torch.end())
      std::printf("%7zu %10.3f %14.0f %11.3f %10.2fx\n", threads, seconds, audioSeconds / seconds, it->second,
                  it->second / seconds);
    else
      std::printf("%7zu %10.3f %14.0f %11s %11s\n", threads, seconds, audioSeconds / seconds, "-", "-");
  }
  std::printf("Thread scaling (1 / %zu threads): %.2fx\n", cores, ours[1] / ours[cores]);
  return 0;
}

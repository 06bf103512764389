// The offline diarizer's two heavy networks alone, with the real-size bundles (random weights): the useful
// FLOP rate of one speaker-embedding crop (the ResNet over a 10 s filter bank) and of one batch of
// segmentation windows, on one thread (its CPU time) and on all model threads (wall clock), each as a ratio
// of the core's register-only FMA rate measured in the same run. The FLOPs are those of the networks as
// tools/modelgen/diarization_models.py builds them (convolutions and products; element-wise work not
// counted). With TONWICK_ML_PROFILE=1 the runtime adds its per-operator times when the models are released.
//
//   DiarizationModelsBench [--threads N] [--windows N] [--repeats N]   (--windows 0: the embedding alone)

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonarch/Shared/ZeroCopyDiarizerFeatureProvider.hpp"
#include "bench/ML/FmaPeak.hpp"

namespace {

using namespace Sonarch;

// The ResNet34 trunk (widths 32-256, blocks 3, 4, 6, 3) over [bins, frames], plus the output layer.
double embeddingFlops(double bins, double frames) {
  double flops = 2 * 9 * 1 * 32 * bins * frames;  // stem
  double h = bins, w = frames;
  std::int64_t cin = 32;
  const std::int64_t widths[] = {32, 64, 128, 256}, blocks[] = {3, 4, 6, 3}, strides[] = {1, 2, 2, 2};
  for (int l = 0; l < 4; ++l) {
    for (std::int64_t b = 0; b < blocks[l]; ++b) {
      const std::int64_t stride = b == 0 ? strides[l] : 1;
      h = std::ceil(h / static_cast<double>(stride));
      w = std::ceil(w / static_cast<double>(stride));
      const double positions = h * w, cout = static_cast<double>(widths[l]);
      flops += 2 * 9 * static_cast<double>(cin) * cout * positions + 2 * 9 * cout * cout * positions;
      if (stride != 1 || cin != widths[l]) flops += 2 * static_cast<double>(cin) * cout * positions;
      cin = widths[l];
    }
  }
  return flops + 2 * (2 * 256 * 10) * 256;
}

// The SincNet-like front (80 filters of 251 taps at stride 10, then two 5-tap convolutions after 3x pools)
// and four bidirectional LSTM layers of 128 over 589 frames, then the two linear layers.
double segmentationFlops() {
  const double p1 = (160000 - 251) / 10 + 1, p2 = std::floor(p1 / 3) - 4, p3 = std::floor(p2 / 3) - 4;
  const double front = 2 * 80 * 251 * p1 + 2 * 60 * 80 * 5 * p2 + 2 * 60 * 60 * 5 * p3;
  double lstm = 0;
  for (int layer = 0; layer < 4; ++layer) {
    const double in = layer == 0 ? 60 : 256;
    lstm += 2 * 589 * 2 * 4 * 128 * (in + 128);
  }
  return front + lstm + 2 * 589 * (256 * 128 + 128 * 128 + 128 * 7);
}

ml::MultiArray randomArray(std::vector<std::int64_t> shape, std::mt19937& rng, float scale) {
  ml::MultiArray a(std::move(shape), ml::DataType::Float32);
  std::normal_distribution<float> normal(0.0f, scale);
  for (std::int64_t i = 0; i < a.count(); ++i) a.dataAs<float>()[i] = normal(rng);
  return a;
}

struct Rate {
  double cpuSeconds = 0;   // one thread, thread CPU time, best of the repeats
  double wallSeconds = 0;  // all threads, wall clock, best of the repeats
};

template <typename Fn>
Rate measure(std::size_t threads, int repeats, Fn run) {
  Rate r{1e300, 1e300};
  {
    const ml::ScopedThreadLimit one(1);
    run();
    for (int i = 0; i < repeats; ++i) {
      const double a = bench::threadSeconds();
      run();
      r.cpuSeconds = std::min(r.cpuSeconds, bench::threadSeconds() - a);
    }
  }
  {
    const ml::ScopedThreadLimit all(threads);
    run();
    for (int i = 0; i < repeats; ++i) {
      const auto a = std::chrono::steady_clock::now();
      run();
      r.wallSeconds = std::min(r.wallSeconds,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = 8;
  std::int64_t windows = 8;
  int repeats = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threads")) threads = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--windows")) windows = std::stol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--repeats")) repeats = std::stoi(argv[i + 1]);
  }
  ml::ThreadPool::setThreadCount(threads);
  const auto folder = std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization-bench";
  const auto models = OfflineDiarizerModels::load(folder);
  std::mt19937 rng(1405);
  const auto peak = bench::measureFmaPeak(3);
  std::printf("load average %s; one core's FMA rate %.0f GFLOP/s\n", bench::loadAverage().c_str(),
              peak.wide / 1e9);

  // One crop: the filter bank of a 10 s window and one speaker's weights.
  const auto fbank = randomArray({1, 998, 80}, rng, 1.0f);
  auto weights = randomArray({1, 589}, rng, 0.3f);
  for (std::int64_t i = 0; i < weights.count(); ++i)
    weights.dataAs<float>()[i] = std::abs(weights.dataAs<float>()[i]);
  const ZeroCopyDiarizerFeatureProvider crop(
      {{"fbank_features", ml::FeatureValue(fbank)}, {"weights", ml::FeatureValue(weights)}});
  ml::ModelConfiguration fresh;
  fresh.memoizesRepeatedInputs = false;  // every call computes the trunk: the rate of the network itself
  const auto embedding = ml::Model::load(folder / "speaker-diarization-coreml" / "Embedding.mlmodelc", fresh);
  const double eFlops = embeddingFlops(80, 998);
  const auto e = measure(threads, repeats, [&] { (void)embedding->prediction(crop); });
  std::printf(
      "embedding crop (%.1f GFLOP): 1 thread %.3f s, %.2f of the FMA rate; %zu threads %.3f s, %.2f "
      "of %zu cores' rate (%.1fx the 1-thread speed)\n",
      eFlops / 1e9, e.cpuSeconds, eFlops / e.cpuSeconds / peak.wide, threads, e.wallSeconds,
      eFlops / e.wallSeconds / peak.wide / static_cast<double>(threads), threads,
      e.cpuSeconds / e.wallSeconds);

  if (windows <= 0) {
    std::printf("load average %s\n", bench::loadAverage().c_str());
    return 0;
  }
  const auto audio = randomArray({windows, 1, 160000}, rng, 0.1f);
  const ZeroCopyDiarizerFeatureProvider batch({{"audio", ml::FeatureValue(audio)}});
  const double sFlops = segmentationFlops() * static_cast<double>(windows);
  const auto s = measure(threads, repeats, [&] { (void)models.segmentationModel->prediction(batch); });
  std::printf(
      "segmentation, %lld windows (%.1f GFLOP): 1 thread %.3f s, %.2f of the FMA rate; %zu threads "
      "%.3f s, %.2f of %zu cores' rate (%.1fx the 1-thread speed)\n",
      static_cast<long long>(windows), sFlops / 1e9, s.cpuSeconds, sFlops / s.cpuSeconds / peak.wide, threads,
      s.wallSeconds, sFlops / s.wallSeconds / peak.wide / static_cast<double>(threads), threads,
      s.cpuSeconds / s.wallSeconds);
  std::printf("load average %s\n", bench::loadAverage().c_str());
  return 0;
}

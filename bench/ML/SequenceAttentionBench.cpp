// A decoder step's cross-attention carried back to the encoder output (the kernel behind
// tonwick.ProjectedAttention): every head's query against the [1500, D] float16 encoder output, scores and
// weighted sums in one pass, at one thread. Reported as its FLOP rate over the register-only FMA peak
// measured in the same run, for the tiny (6 heads, D 384) and base (8 heads, D 512) shapes.
//
//   SequenceAttentionBench [--repeats N]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/RowProduct.hpp"
#include "bench/ML/FmaPeak.hpp"

namespace {

// Best CPU time of one pass over several copies of the sequence in turn (as the layers of a step read the
// same encoder output, each after other work).
double passSeconds(std::int64_t heads, std::int64_t depth, std::int64_t positions, int repeats, bool wide,
                   int copies) {
  namespace k = ml::onnx::kernels;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const auto n = static_cast<std::size_t>(positions * depth);
  std::vector<std::uint16_t> a(n * static_cast<std::size_t>(copies));
  for (auto& x : a) x = ml::floatToHalf(normal(rng));
  std::vector<float> af(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) af[i] = ml::halfToFloat(a[i]);
  std::vector<float> u(static_cast<std::size_t>(heads * depth));
  for (auto& x : u) x = 0.05f * normal(rng);
  std::vector<float> scores(static_cast<std::size_t>(heads * positions)), maxima(heads), totals(heads),
      sums(static_cast<std::size_t>(heads * depth));
  const k::KernelLevel level = k::kernelLevel();
  double best = 1e30;
  for (int r = 0; r < 20 * std::max(repeats, 1) + 1; ++r) {
    const std::size_t at = n * static_cast<std::size_t>(r % copies);
    const double start = bench::threadSeconds();
    if (wide)
      k::sequenceAttention(level, heads, af.data() + at, positions, depth, depth, u.data(), scores.data(),
                           maxima.data(), totals.data(), sums.data());
    else
      k::sequenceAttention(level, heads, a.data() + at, positions, depth, depth, u.data(), scores.data(),
                           maxima.data(), totals.data(), sums.data());
    if (r > 0) best = std::min(best, bench::threadSeconds() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 3;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--repeats" && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  const bench::FmaPeak peak = bench::measureFmaPeak(repeats);
  struct Shape {
    const char* name;
    std::int64_t heads, depth;
  };
  for (const Shape& s : {Shape{"tiny", 6, 384}, Shape{"base", 8, 512}}) {
    const std::int64_t positions = 1500;
    for (int copies : {1, 40})
      for (bool wide : {false, true}) {
        const double seconds = passSeconds(s.heads, s.depth, positions, repeats, wide, copies);
        const double flops = 4.0 * static_cast<double>(s.heads * s.depth * positions);
        std::printf(
            "%s: %lld heads over [%lld, %lld] %s %s: %.1f us, %.1f GFLOP/s, / FMA peak (%.0f GFLOP/s) %.3f\n",
            s.name, static_cast<long long>(s.heads), static_cast<long long>(positions),
            static_cast<long long>(s.depth), wide ? "float32" : "float16",
            copies > 1 ? "from memory" : "in cache", seconds * 1e6, flops / seconds / 1e9, peak.wide / 1e9,
            flops / seconds / peak.wide);
      }
  }
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}

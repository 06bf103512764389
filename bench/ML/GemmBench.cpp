// Matrix-product rates of this core, as ratios measured in one run:
//   - the register-only FMA peak of one core (512-bit and 256-bit vectors), the reference of everything;
//   - OpenBLAS sgemm on one thread, and the runtime's own panel product with B packed beforehand (as weights
//     are, at load), with its AVX-512 micro-kernel over the widest-vector peak and its AVX2 one over the
//     256-bit peak and over OpenBLAS (the machines without AVX-512), on the shapes of a Whisper-size encoder
//     (1500 positions, widths 384 and 512), of a FastConformer encoder window (188 positions, width 1024) and
//     of a decoder step (one row, weights streamed);
//   - the same panel products with the weights packed in float16 (widened inside the micro-kernels), over
//     the peak and over the float32 panels;
//   - the encoder's products as its fused nodes run them (the bias, then the GELU or the residual added to
//     each finished piece of a row), over the peak, with the operands in the caches as the repeats leave
//     them and with the caches emptied before every run (as in the encoder, which reads each weight once
//     per window and each operand after other nodes have gone through the caches);
//   - one head of a Whisper encoder's self-attention as the attention kernel runs it: its rate over the peak,
//     the shares of key/value packing, scores, softmax and weighted sum, and the rates of its two products.
// Everything runs on one thread and is timed by that thread's CPU time (best of the repeats), so the time
// slices a shared machine gives to others do not count; cache and core sharing still do: read the load
// average it prints with the figures.
//
//   GemmBench [--repeats N]

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"
#include "Platform/ML/Onnx/Kernels/HalfProduct.hpp"
#include "Platform/ML/Onnx/Kernels/MatrixUnit.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "bench/ML/FmaPeak.hpp"

extern "C" char* openblas_get_corename(void);

namespace {

double bestSeconds(int repeats, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const double a = bench::threadSeconds();
    f();
    best = std::min(best, bench::threadSeconds() - a);
  }
  return best;
}

// The same with the caches emptied before each run (64 MB written, untimed): the operands come from memory.
double bestSecondsCold(int repeats, const std::function<void()>& f) {
  static std::vector<float> sweep(std::size_t{16} << 20);
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    for (auto& v : sweep) v += 1.0f;
    const double a = bench::threadSeconds();
    f();
    best = std::min(best, bench::threadSeconds() - a);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 5;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--repeats" && i + 1 < argc) repeats = std::atoi(argv[++i]);
  (void)ml::ThreadPool::shared();  // as in the runtime: OpenBLAS itself single-threaded
  ml::ScopedThreadLimit single(1);
  std::printf("load average: %s; OpenBLAS core: %s\n", bench::loadAverage().c_str(), openblas_get_corename());
  const bench::FmaPeak peak = bench::measureFmaPeak(repeats);
  const double peak512 = peak.wide;
  std::printf(
      "FMA peak, one core: widest vectors %.1f GFLOP/s, 256-bit %.1f GFLOP/s (256-bit / widest = %.2f)\n",
      peak.wide / 1e9, peak.narrow / 1e9, peak.narrow / peak.wide);

  struct Shape {
    const char* what;
    int m, k, n;
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  using ml::onnx::kernels::KernelLevel;
  {
    // The micro-kernel alone: a product small enough for its operands to stay in the L1 cache (24 rows, 96
    // deep, 64 columns: 9 KB of rows, 24 KB of panels), run many times. The ceiling of the loop itself.
    constexpr int m = 24, k = 96, n = 64, calls = 2000;
    std::vector<float> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(k) * n),
        c(static_cast<std::size_t>(m) * n);
    for (auto& v : a) v = uniform(rng);
    for (auto& v : b) v = uniform(rng);
    ml::onnx::kernels::PanelVector<float> packed(static_cast<std::size_t>(k) * n);
    ml::onnx::kernels::packPanels({b.data(), k, n, n, 1}, packed.data());
    auto hot = [&](KernelLevel level, double reference) {
      if (!ml::onnx::kernels::processorHasLevel(level)) return 0.0;
      const double t = bestSeconds(repeats, [&] {
        for (int i = 0; i < calls; ++i)
          ml::onnx::kernels::panelProductAt(level, {a.data(), m, k, k, 1}, packed.data(), n, 1.0f, nullptr,
                                            c.data(), n, {});
      });
      return 2.0 * m * k * n * calls / t / reference;
    };
    std::printf(
        "\nmicro-kernel on operands held in L1 (24x96 by 96x64): AVX-512 %.2f of the peak, AVX2 %.2f of "
        "the 256-bit peak\n",
        hot(KernelLevel::avx512, peak512), hot(KernelLevel::avx2, peak.narrow));
  }
  std::printf("\n%-42s %10s %10s %10s %10s %10s %10s %10s\n", "product (one thread)", "BLAS/peak", "512/peak",
              "512/BLAS", "AVX2/p256", "AVX2/BLAS", "unit/peak", "unit/512");
  std::vector<std::string> halfRows;
  for (const Shape s : {Shape{"1500x384 by 384x1536 (tiny MLP up)", 1500, 384, 1536},
                        Shape{"1500x1536 by 1536x384 (tiny MLP down)", 1500, 1536, 384},
                        Shape{"1500x384 by 384x384 (tiny projection)", 1500, 384, 384},
                        Shape{"1500x512 by 512x2048 (base MLP up)", 1500, 512, 2048},
                        Shape{"1500x2048 by 2048x512 (base MLP down)", 1500, 2048, 512},
                        Shape{"188x1024 by 1024x4096 (FastConformer up)", 188, 1024, 4096},
                        Shape{"188x4096 by 4096x1024 (FastConformer down)", 188, 4096, 1024},
                        Shape{"1x384 by 384x1536 (tiny step MLP up)", 1, 384, 1536},
                        Shape{"4x512 by 512x512 (base step, 4 beams)", 4, 512, 512}}) {
    std::vector<float> a(static_cast<std::size_t>(s.m) * s.k), b(static_cast<std::size_t>(s.k) * s.n),
        c(static_cast<std::size_t>(s.m) * s.n);
    for (auto& v : a) v = uniform(rng);
    for (auto& v : b) v = uniform(rng);
    const double flops = 2.0 * s.m * s.k * s.n;
    const int reps = s.m < 16 ? repeats * 200 : repeats;  // one-row products take microseconds
    auto timed = [&](const std::function<void()>& f) { return bestSeconds(reps, f); };
    const double blas = timed([&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f, a.data(), s.k, b.data(),
                  s.n, 0.0f, c.data(), s.n);
    });
    ml::onnx::kernels::PanelVector<float> packed(static_cast<std::size_t>(s.k) *
                                                 ml::onnx::kernels::panelColumns(s.n));
    ml::onnx::kernels::packPanels({b.data(), s.k, s.n, s.n, 1}, packed.data());
    auto ours = [&](KernelLevel level) {
      if (!ml::onnx::kernels::processorHasLevel(level)) return 0.0;
      return timed([&] {
        ml::onnx::kernels::panelProductAt(level, {a.data(), s.m, s.k, s.k, 1}, packed.data(), s.n, 1.0f,
                                          nullptr, c.data(), s.n, {});
      });
    };
    const double wide = ours(KernelLevel::avx512), avx2 = ours(KernelLevel::avx2);
    // The matrix unit (split bf16 products), where the processor has one.
    double unit = 0;
    if (ml::onnx::kernels::matrixUnitAvailable()) {
      const ml::ScopedMatrixUnit allowed(true);
      unit = ours(KernelLevel::avx512);
    }
    std::printf("%-42s %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f\n", s.what, flops / blas / peak512,
                wide ? flops / wide / peak512 : 0.0, wide ? blas / wide : 0.0,
                avx2 ? flops / avx2 / peak.narrow : 0.0, avx2 ? blas / avx2 : 0.0,
                unit ? flops / unit / peak512 : 0.0, unit ? wide / unit : 0.0);
    // The weight in float16, packed the same way.
    std::vector<std::uint16_t> halves(b.size());
    ml::onnx::kernels::PanelVector<std::uint16_t> packedHalves(packed.size());
    ml::floatToHalf(b.data(), halves.data(), b.size());
    ml::onnx::kernels::packHalfPanels({halves.data(), s.k, s.n, s.n, 1}, packedHalves.data());
    auto oursHalf = [&](KernelLevel level) {
      if (!ml::onnx::kernels::processorHasLevel(level)) return 0.0;
      return timed([&] {
        ml::onnx::kernels::panelProductAt(level, {a.data(), s.m, s.k, s.k, 1}, packedHalves.data(), s.n, 1.0f,
                                          nullptr, c.data(), s.n, {});
      });
    };
    const double wideHalf = oursHalf(KernelLevel::avx512), avx2Half = oursHalf(KernelLevel::avx2);
    char row[160];
    std::snprintf(row, sizeof row, "%-42s %10.2f %10.2f %10.2f %10.2f", s.what,
                  wideHalf ? flops / wideHalf / peak512 : 0.0, wideHalf ? wide / wideHalf : 0.0,
                  avx2Half ? flops / avx2Half / peak.narrow : 0.0, avx2Half ? avx2 / avx2Half : 0.0);
    halfRows.push_back(row);
  }

  std::printf("\n%-42s %10s %10s %10s %10s\n", "float16 weights (one thread)", "512/peak", "fp32 t/fp16",
              "AVX2/p256", "fp32 t/fp16");
  for (const auto& row : halfRows) std::printf("%s\n", row.c_str());

  {
    // The encoder's products as its fused nodes run them: the bias added in the micro-kernel, then the
    // activation or the residual applied to each finished piece of a row while it is in cache.
    std::printf("\n%-42s %10s %10s %10s %10s\n", "fused encoder products / peak (one thread)", "bare",
                "+bias", "+GELU", "+residual");
    for (const Shape s : {Shape{"1500x384 by 384x1536 (tiny MLP up)", 1500, 384, 1536},
                          Shape{"1500x1536 by 1536x384 (tiny MLP down)", 1500, 1536, 384},
                          Shape{"1500x384 by 384x384 (tiny projection)", 1500, 384, 384},
                          Shape{"1500x512 by 512x2048 (base MLP up)", 1500, 512, 2048},
                          Shape{"1500x2048 by 2048x512 (base MLP down)", 1500, 2048, 512}}) {
      std::vector<float> a(static_cast<std::size_t>(s.m) * s.k), b(static_cast<std::size_t>(s.k) * s.n),
          c(static_cast<std::size_t>(s.m) * s.n), residual(c.size()), bias(static_cast<std::size_t>(s.n));
      for (auto* v : {&a, &b, &residual, &bias})
        for (auto& x : *v) x = uniform(rng);
      ml::onnx::kernels::PanelVector<float> packed(static_cast<std::size_t>(s.k) *
                                                   ml::onnx::kernels::panelColumns(s.n));
      ml::onnx::kernels::packPanels({b.data(), s.k, s.n, s.n, 1}, packed.data());
      float* out = c.data();
      const ml::onnx::kernels::RowEpilogue gelu = [](float* row, std::size_t n) {
        ml::onnx::kernels::geluArray(row, row, n);
      };
      const ml::onnx::kernels::RowEpilogue add = [&](float* row, std::size_t n) {
        ml::onnx::kernels::addArrays(row, residual.data() + (row - out), row, n);
      };
      const double flops = 2.0 * s.m * s.k * s.n;
      for (const bool cold : {false, true}) {
        auto rate = [&](const float* withBias, const ml::onnx::kernels::RowEpilogue& finish) {
          const auto run = [&] {
            ml::onnx::kernels::panelProduct({a.data(), s.m, s.k, s.k, 1}, packed.data(), s.n, 1.0f, withBias,
                                            out, s.n, finish);
          };
          return flops / (cold ? bestSecondsCold(repeats, run) : bestSeconds(repeats, run)) / peak512;
        };
        const double bare = rate(nullptr, {}), biased = rate(bias.data(), {});
        const double activated = rate(bias.data(), gelu), added = rate(bias.data(), add);
        std::printf("%-42s %10.2f %10.2f %10.2f %10.2f\n",
                    (std::string(s.what) + (cold ? ", cold" : "")).c_str(), bare, biased, activated, added);
      }
    }
  }

  // A decoder step's output projection (the token embedding by one position): float32 weights through
  // OpenBLAS's GEMV against float16 weights widened in the kernel. Memory-bound: the ratio follows the bytes.
  std::printf("\n%-34s %16s\n", "output projection (one thread)", "fp16 / fp32 time");
  for (const Shape s :
       {Shape{"51865x384 by 384 (tiny)", 51865, 384, 1}, Shape{"51865x512 by 512 (base)", 51865, 512, 1}}) {
    std::vector<float> w(static_cast<std::size_t>(s.m) * s.k), x(static_cast<std::size_t>(s.k)),
        y(static_cast<std::size_t>(s.m));
    for (auto& v : w) v = uniform(rng);
    for (auto& v : x) v = uniform(rng);
    std::vector<std::uint16_t> half(w.size());
    ml::floatToHalf(w.data(), half.data(), w.size());
    const double full = bestSeconds(repeats, [&] {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, s.m, s.k, 1.0f, w.data(), s.k, x.data(), 1, 0.0f, y.data(), 1);
    });
    const double halved = bestSeconds(repeats, [&] {
      ml::onnx::kernels::productHalfLeft(half.data(), s.m, s.k, s.k, x.data(), 1, 1, y.data(), 1);
    });
    std::printf("%-34s %16.2f\n", s.what, halved / full);
  }

  {
    // One head of a Whisper encoder's self-attention (1500 positions, width 64, the heads interleaved in
    // rows of 384 as the projections give them) the way the attention kernel runs it on one thread: keys and
    // values packed once, then per tile of 96 rows the scores, their softmax and the weighted sum of the
    // values. Each step's share of the head's time, and the rates of the head and of its products; on the
    // vector kernels and, where the processor has one, with the products on the matrix unit (tiles of 128
    // rows, the keys and values split into its tiles once with their packing, as the attention kernel
    // does there).
    for (const bool unit : {false, true}) {
      if (unit && !ml::onnx::kernels::matrixUnitAvailable()) break;
      const ml::ScopedMatrixUnit allowed(unit);
      constexpr std::int64_t t = 1500, d = 64, width = 384;
      const std::int64_t tile = unit ? 128 : 96;
      std::vector<float> q(static_cast<std::size_t>(t * width)), k(q.size()), v(q.size()), o(q.size());
      for (auto* m : {&q, &k, &v})
        for (auto& x : *m) x = uniform(rng);
      const std::int64_t padded = ml::onnx::kernels::panelColumns(t);
      ml::onnx::kernels::PanelVector<float> keys(static_cast<std::size_t>(d * padded)),
          values(static_cast<std::size_t>(t * d)), scores(static_cast<std::size_t>(tile * padded));
      std::vector<float> inv(tile);
      const std::int64_t splitKeys = ml::onnx::kernels::matrixTileValues(d, t);
      ml::onnx::kernels::PanelVector<std::uint16_t> split(
          unit ? static_cast<std::size_t>(splitKeys + ml::onnx::kernels::matrixTileValues(t, d)) : 0);
      double best[4] = {1e300, 1e300, 1e300, 1e300};  // packing, scores, softmax, weighted sum
      for (int r = 0; r < repeats; ++r) {
        double spent[4] = {};
        double at = bench::threadSeconds();
        auto lap = [&](int step) {
          const double now = bench::threadSeconds();
          spent[step] += now - at;
          at = now;
        };
        ml::onnx::kernels::packPanels({k.data(), d, t, 1, width}, keys.data());
        ml::onnx::kernels::packPanels({v.data(), t, d, width, 1}, values.data());
        if (unit) {
          ml::onnx::kernels::splitForMatrixUnit(keys.data(), d, t, split.data());
          ml::onnx::kernels::splitForMatrixUnit(values.data(), t, d, split.data() + splitKeys);
        }
        lap(0);
        for (std::int64_t t0 = 0; t0 < t; t0 += tile) {
          const std::int64_t rows = std::min(tile, t - t0);
          const bool tileOnUnit = unit && rows >= ml::onnx::kernels::kMatrixMinRows;
          if (tileOnUnit)
            ml::onnx::kernels::matrixTileProduct({q.data() + t0 * width, rows, d, width, 1}, split.data(), t,
                                                 nullptr, 0.125f, scores.data(), padded);
          else
            ml::onnx::kernels::panelProduct({q.data() + t0 * width, rows, d, width, 1}, keys.data(), t,
                                            nullptr, 0.125f, scores.data(), padded);
          lap(1);
          for (std::int64_t i = 0; i < rows; ++i)
            inv[static_cast<std::size_t>(i)] =
                1.0f / ml::onnx::kernels::softmaxExpRow(scores.data() + i * padded, nullptr, t);
          lap(2);
          if (tileOnUnit)
            ml::onnx::kernels::matrixTileProduct({scores.data(), rows, t, padded, 1},
                                                 split.data() + splitKeys, d, inv.data(), 1.0f,
                                                 o.data() + t0 * width, width);
          else
            ml::onnx::kernels::panelProduct({scores.data(), rows, t, padded, 1}, values.data(), d, inv.data(),
                                            1.0f, o.data() + t0 * width, width);
          lap(3);
        }
        if (spent[0] + spent[1] + spent[2] + spent[3] < best[0] + best[1] + best[2] + best[3])
          std::copy(spent, spent + 4, best);
      }
      const double total = best[0] + best[1] + best[2] + best[3], product = 2.0 * t * t * d;
      std::printf(
          "\nattention head, 1500 positions by 64 (one thread%s): %.2f of the peak; time shares: packing "
          "%.2f, "
          "scores %.2f, softmax %.2f, weighted sum %.2f; scores product %.2f of the peak, weighted sum "
          "%.2f\n",
          unit ? ", matrix unit" : "", 2 * product / total / peak512, best[0] / total, best[1] / total,
          best[2] / total, best[3] / total, product / best[1] / peak512, product / best[3] / peak512);
    }
  }
  return 0;
}

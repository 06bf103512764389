// Matrix-product rates of this core, as ratios measured in one run:
//   - the register-only FMA peak of one core (512-bit and 256-bit vectors), the reference of everything;
//   - OpenBLAS sgemm on one thread, and the runtime's own panel product with B packed beforehand (as weights
//     are, at load), with its AVX-512 micro-kernel over the widest-vector peak and its AVX2 one over the
//     256-bit peak and over OpenBLAS (the machines without AVX-512), on the shapes of a Whisper-size encoder
//     (1500 positions, widths 384 and 512), of a FastConformer encoder window (188 positions, width 1024) and
//     of a decoder step (one row, weights streamed);
//   - the same panel products with the weights packed in float16 (widened inside the micro-kernels), over
//     the peak and over the float32 panels.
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
  std::printf("\n%-42s %10s %10s %10s %10s %10s\n", "product (one thread)", "BLAS/peak", "512/peak",
              "512/BLAS", "AVX2/p256", "AVX2/BLAS");
  using ml::onnx::kernels::KernelLevel;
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
    std::printf("%-42s %10.2f %10.2f %10.2f %10.2f %10.2f\n", s.what, flops / blas / peak512,
                wide ? flops / wide / peak512 : 0.0, wide ? blas / wide : 0.0,
                avx2 ? flops / avx2 / peak.narrow : 0.0, avx2 ? blas / avx2 : 0.0);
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
  return 0;
}

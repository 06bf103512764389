// Matrix-product rates of this core, as ratios measured in one run:
//   - the register-only FMA peak of one core (512-bit and 256-bit vectors), the reference of everything;
//   - OpenBLAS sgemm on one thread, and the runtime's own panel product (B packed in the call, AVX-512
//     micro-kernel), on the shapes of a Whisper-size encoder (1500 positions, widths 384 and 512).
// The machine is shared: run it when it is quiet and read the load average it prints with the figures.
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
    const auto a = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 5;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--repeats" && i + 1 < argc) repeats = std::atoi(argv[++i]);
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
  std::printf("\n%-34s %10s %10s %10s %10s\n", "product (one thread)", "BLAS/peak", "ours/peak", "ours/BLAS",
              "");
  for (const Shape s : {Shape{"1500x384 by 384x1536 (tiny MLP up)", 1500, 384, 1536},
                        Shape{"1500x1536 by 1536x384 (tiny MLP down)", 1500, 1536, 384},
                        Shape{"1500x384 by 384x384 (tiny projection)", 1500, 384, 384},
                        Shape{"1500x512 by 512x2048 (base MLP up)", 1500, 512, 2048},
                        Shape{"1500x2048 by 2048x512 (base MLP down)", 1500, 2048, 512}}) {
    std::vector<float> a(static_cast<std::size_t>(s.m) * s.k), b(static_cast<std::size_t>(s.k) * s.n),
        c(static_cast<std::size_t>(s.m) * s.n);
    for (auto& v : a) v = uniform(rng);
    for (auto& v : b) v = uniform(rng);
    const double flops = 2.0 * s.m * s.k * s.n;
    const double blas = bestSeconds(repeats, [&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f, a.data(), s.k, b.data(),
                  s.n, 0.0f, c.data(), s.n);
    });
    double ours = 0;
    if (ml::onnx::kernels::attentionKernelsAvailable()) {
      std::vector<float> packed(static_cast<std::size_t>(s.k) * ml::onnx::kernels::panelColumns(s.n));
      ours = bestSeconds(repeats, [&] {
        ml::onnx::kernels::packPanels({b.data(), s.k, s.n, s.n, 1}, packed.data());
        ml::onnx::kernels::panelProduct({a.data(), s.m, s.k, s.k, 1}, packed.data(), s.n, 1.0f, nullptr,
                                        c.data(), s.n, {});
      });
    }
    std::printf("%-34s %10.2f %10.2f %10.2f\n", s.what, flops / blas / peak512,
                ours ? flops / ours / peak512 : 0.0, ours ? blas / ours : 0.0);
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
  return 0;
}

// Matrix-product rates of this core, as ratios measured in one run:
//   - the register-only FMA peak of one core (512-bit and 256-bit vectors), the reference of everything;
//   - OpenBLAS sgemm on one thread, and the runtime's own panel product (B packed in the call, AVX-512
//     micro-kernel), on the shapes of a Whisper-size encoder (1500 positions, widths 384 and 512).
// The machine is shared: run it when it is quiet and read the load average it prints with the figures.
//
//   GemmBench [--repeats N]

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"
#include "Platform/ML/ThreadPool.hpp"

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

// Twelve independent accumulator chains hide the FMA latency; nothing leaves the registers.
__attribute__((target("avx512f,fma"))) float fmaLoop512(long iterations) {
  __m512 acc[12];
  for (auto& a : acc) a = _mm512_set1_ps(1.0f);
  const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-7f);
  for (long i = 0; i < iterations; ++i)
#pragma GCC unroll 12
    for (auto& a : acc) a = _mm512_fmadd_ps(a, x, y);
  __m512 s = acc[0];
  for (int k = 1; k < 12; ++k) s = _mm512_add_ps(s, acc[k]);
  float out[16];
  _mm512_storeu_ps(out, s);
  return out[0];
}

__attribute__((target("avx2,fma"))) float fmaLoop256(long iterations) {
  __m256 acc[12];
  for (auto& a : acc) a = _mm256_set1_ps(1.0f);
  const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-7f);
  for (long i = 0; i < iterations; ++i)
#pragma GCC unroll 12
    for (auto& a : acc) a = _mm256_fmadd_ps(a, x, y);
  __m256 s = acc[0];
  for (int k = 1; k < 12; ++k) s = _mm256_add_ps(s, acc[k]);
  float out[8];
  _mm256_storeu_ps(out, s);
  return out[0];
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 5;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--repeats" && i + 1 < argc) repeats = std::atoi(argv[++i]);
  ml::ScopedThreadLimit single(1);
  std::printf("load average: %s; OpenBLAS core: %s\n", loadAverage().c_str(), openblas_get_corename());

  const long iterations = 20'000'000;
  volatile float sink = 0;
  const double t512 = bestSeconds(repeats, [&] { sink = sink + fmaLoop512(iterations); });
  const double t256 = bestSeconds(repeats, [&] { sink = sink + fmaLoop256(iterations); });
  const double peak512 = 2.0 * 16 * 12 * static_cast<double>(iterations) / t512;
  const double peak256 = 2.0 * 8 * 12 * static_cast<double>(iterations) / t256;
  std::printf("FMA peak, one core: 512-bit %.1f GFLOP/s, 256-bit %.1f GFLOP/s (256/512 = %.2f)\n", peak512 / 1e9,
              peak256 / 1e9, peak256 / peak512);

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
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f, a.data(), s.k, b.data(), s.n,
                  0.0f, c.data(), s.n);
    });
    double ours = 0;
    if (ml::onnx::kernels::attentionKernelsAvailable()) {
      std::vector<float> packed(static_cast<std::size_t>(s.k) * ml::onnx::kernels::panelColumns(s.n));
      ours = bestSeconds(repeats, [&] {
        ml::onnx::kernels::packPanels({b.data(), s.k, s.n, s.n, 1}, packed.data());
        ml::onnx::kernels::panelProduct({a.data(), s.m, s.k, s.k, 1}, packed.data(), s.n, 1.0f, nullptr, c.data(),
                                        s.n, {});
      });
    }
    std::printf("%-34s %10.2f %10.2f %10.2f\n", s.what, flops / blas / peak512, ours ? flops / ours / peak512 : 0.0,
                ours ? blas / ours : 0.0);
  }
  return sink == 12345.0f ? 1 : 0;
}

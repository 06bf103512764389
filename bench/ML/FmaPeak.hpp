#pragma once
// The register-only FMA rate of one core, the reference the model benchmarks divide by: twelve independent
// accumulator chains hide the FMA latency and nothing leaves the registers.

#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

namespace bench {

__attribute__((target("avx512f,fma"))) inline float fmaLoop512(long iterations) {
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

__attribute__((target("avx2,fma"))) inline float fmaLoop256(long iterations) {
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

// CPU time of the calling thread, in seconds. One-thread figures use it rather than the wall clock: on a
// shared machine the time slices given to other processes then do not count against the code measured.
inline double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct FmaPeak {
  double wide = 0;    // FLOP/s with the widest vectors the core has (512-bit when it has AVX-512)
  double narrow = 0;  // with 256-bit vectors
  bool hasAvx512 = false;
};

// The best of many short timed loops on the calling thread (its CPU time), 40 per repeat. A loop of a few
// milliseconds often runs whole between two interruptions of a shared machine, where the CPU time of a long
// one takes in what they cost: on a loaded virtual machine, runs one after the other read 172-212 GFLOP/s
// with five loops of 20 million iterations and 198-224 (most at 217) with these. Shorter loops read above
// the peak now and then.
inline FmaPeak measureFmaPeak(int repeats) {
  FmaPeak p;
  p.hasAvx512 = __builtin_cpu_supports("avx512f");
  const long iterations = 500'000;
  volatile float sink = 0;
  auto best = [&](auto loop, double flopsPerIteration) {
    double seconds = 1e300;
    for (int r = 0; r < 40 * std::max(repeats, 1); ++r) {
      const double a = threadSeconds();
      sink = sink + loop(iterations);
      seconds = std::min(seconds, threadSeconds() - a);
    }
    return flopsPerIteration * static_cast<double>(iterations) / seconds;
  };
  p.narrow = best(fmaLoop256, 2.0 * 8 * 12);
  p.wide = p.hasAvx512 ? best(fmaLoop512, 2.0 * 16 * 12) : p.narrow;
  return p;
}

inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench

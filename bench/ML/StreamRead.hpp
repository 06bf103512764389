#pragma once
// How the decoder benchmarks measure one core's memory rate.
//   - scalarSum: a sum in four scalar chains, as a compiler makes it without reassociating floating-point
//     additions (the read earlier figures divided by; the additions, not the memory, often limit it);
//   - streamSum: the core's best streaming read, sixteen-lane vectors over `streams` equal parts of the
//     buffer read side by side (each part a sequential stream of its own), with a software prefetch `ahead`
//     bytes in front of every part. bench/ML/StreamBench sweeps the parameters; kBestStream holds the ones
//     that read fastest here.

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace bench {

inline float scalarSum(const float* p, std::size_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    s0 += p[i];
    s1 += p[i + 1];
    s2 += p[i + 2];
    s3 += p[i + 3];
  }
  return s0 + s1 + s2 + s3;
}

// Where a software prefetch puts the line: the first-level cache, the second, or past the caches' usual
// replacement (non-temporal).
enum class PrefetchHint { first, second, nonTemporal };

struct StreamShape {
  int streams = 1;
  std::size_t ahead = 0;  // bytes; 0: no software prefetch
  PrefetchHint hint = PrefetchHint::first;
};

// The shape bench/ML/StreamBench --sweep found fastest or within a few percent of it on these machines, for
// 8 to 160 MB on either page size: a few parts, each prefetched a kilobyte ahead into the second-level cache
// (farther ahead or into the first-level cache read slower; a non-temporal prefetch two to five times
// slower).
inline constexpr StreamShape kBestStream{4, 1024, PrefetchHint::second};

template <PrefetchHint H>
__attribute__((target("avx512f"))) inline void prefetchLine(const char* p) {
  if constexpr (H == PrefetchHint::first)
    _mm_prefetch(p, _MM_HINT_T0);
  else if constexpr (H == PrefetchHint::second)
    _mm_prefetch(p, _MM_HINT_T1);
  else
    _mm_prefetch(p, _MM_HINT_NTA);
}

// Two lines of every part per round, eight vector chains in all.
template <PrefetchHint H>
__attribute__((target("avx512f"))) inline float streamSumAvx512(const float* p, std::size_t n, int streams,
                                                                std::size_t ahead) {
  constexpr std::size_t kStep = 32;  // floats per part and round
  const std::size_t part = n / static_cast<std::size_t>(streams) / kStep * kStep;
  __m512 acc[8];
  for (auto& a : acc) a = _mm512_setzero_ps();
  int chain = 0;
  for (std::size_t i = 0; i < part; i += kStep)
    for (int s = 0; s < streams; ++s) {
      const float* q = p + static_cast<std::size_t>(s) * part + i;
      if (ahead) {
        prefetchLine<H>(reinterpret_cast<const char*>(q) + ahead);
        prefetchLine<H>(reinterpret_cast<const char*>(q) + ahead + 64);
      }
      acc[chain] = _mm512_add_ps(acc[chain], _mm512_loadu_ps(q));
      acc[chain + 1] = _mm512_add_ps(acc[chain + 1], _mm512_loadu_ps(q + 16));
      chain = (chain + 2) & 7;
    }
  for (int v = 1; v < 8; ++v) acc[0] = _mm512_add_ps(acc[0], acc[v]);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc[0]);
  float sum = 0;
  for (float x : lanes) sum += x;
  for (std::size_t i = part * static_cast<std::size_t>(streams); i < n; ++i) sum += p[i];
  return sum;
}

// The sum of n floats read as `shape` says (the scalar sum where the processor lacks AVX-512).
inline float streamSum(const float* p, std::size_t n, const StreamShape& shape) {
  if (!__builtin_cpu_supports("avx512f")) return scalarSum(p, n);
  const int streams = std::max(1, shape.streams);
  switch (shape.hint) {
    case PrefetchHint::first:
      return streamSumAvx512<PrefetchHint::first>(p, n, streams, shape.ahead);
    case PrefetchHint::second:
      return streamSumAvx512<PrefetchHint::second>(p, n, streams, shape.ahead);
    default:
      return streamSumAvx512<PrefetchHint::nonTemporal>(p, n, streams, shape.ahead);
  }
}

}  // namespace bench

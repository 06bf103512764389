#pragma once
// The plain read the decoder benchmarks measure memory by: a sum in four scalar chains, as a compiler makes
// it without reassociating floating-point additions.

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

}  // namespace bench

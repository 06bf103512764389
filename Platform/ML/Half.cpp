/*
 * Converts halves to floats and back in bulk, choosing an AVX2+F16C path at run time and falling
 * back to the scalar converters otherwise.
 */
#include "Platform/ML/Half.hpp"

#include <immintrin.h>

namespace ml {
namespace {

__attribute__((target("avx2,f16c"))) void halfToFloatF16C(const std::uint16_t* s, float* d, std::size_t n) {
  std::size_t i = 0;
  // Handles eight values per step and sends the remainder through the scalar form; n = 19 gives
  // two vector steps and three scalar ones.
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm256_storeu_ps(d + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) d[i] = halfToFloat(s[i]);
}

__attribute__((target("avx2,f16c"))) void floatToHalfF16C(const float* s, std::uint16_t* d, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 f = _mm256_loadu_ps(s + i);
    // Rounding to nearest, ties to even, matches the scalar floatToHalf.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) d[i] = floatToHalf(s[i]);
}

bool hasF16C() {
  // Tested once; the static keeps the answer for later calls.
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return has;
}

}  // namespace

void halfToFloat(const std::uint16_t* source, float* destination, std::size_t count) {
  if (hasF16C()) return halfToFloatF16C(source, destination, count);
  for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

void floatToHalf(const float* source, std::uint16_t* destination, std::size_t count) {
  if (hasF16C()) return floatToHalfF16C(source, destination, count);
  for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

}  // namespace ml

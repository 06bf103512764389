#include "Parlatrix/Core/Text/LogitsMath.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Parlatrix {
namespace {

// Branch-free exp: x = n ln2 + r with |r| <= ln2 / 2, e^r by a degree-6 polynomial, 2^n through the exponent
// bits. Written so the compiler can vectorise a loop of it.
[[gnu::always_inline]] inline float expKernel(float x) {
  x = x < -87.3f ? -87.3f : x;
  x = x > 88.7f ? 88.7f : x;
  const float t = x * 1.44269504088896341f;
  const float rounded = (t + 12582912.0f) - 12582912.0f;  // round to nearest without a rounding instruction
  const float r = x - rounded * 0.693145751953125f - rounded * 1.428606765330187e-06f;
  float p = 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const std::int32_t n = static_cast<std::int32_t>(rounded);
  return std::bit_cast<float>(std::bit_cast<std::int32_t>(p) + (n << 23));
}

}  // namespace

float LogitsMath::exp(float x) {
  if (std::isnan(x)) return x;
  if (x < -87.3f) return 0.0f;
  if (x > 88.7f) return INFINITY;
  return expKernel(x);
}

std::size_t LogitsMath::argMax(const float* values, std::size_t n) {
  const float best = max(values, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i] == best) return i;
  }
  return 0;  // every value NaN or minus infinity
}

namespace {

// Four floats: one SSE register, the x86-64 baseline.
typedef float Floats __attribute__((vector_size(16)));
typedef std::int32_t Ints __attribute__((vector_size(16)));

inline Floats expLanes(Floats x) {
  const Floats low = Floats{} - 87.3f, high = Floats{} + 88.7f;
  x = x < low ? low : x;
  x = x > high ? high : x;
  const Floats t = x * 1.44269504088896341f;
  const Floats rounded = (t + 12582912.0f) - 12582912.0f;
  const Floats r = x - rounded * 0.693145751953125f - rounded * 1.428606765330187e-06f;
  Floats p = Floats{} + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const Ints n = __builtin_convertvector(rounded, Ints);
  return reinterpret_cast<Floats>(reinterpret_cast<Ints>(p) + (n << 23));
}

}  // namespace

float LogitsMath::max(const float* values, std::size_t n) {
  constexpr std::size_t lanes = 4;
  Floats best = Floats{} - INFINITY;
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    Floats v;
    std::memcpy(&v, values + i, sizeof v);
    best = v > best ? v : best;  // a NaN never compares greater
  }
  float result = -INFINITY;
  for (std::size_t l = 0; l < lanes; ++l) result = best[l] > result ? best[l] : result;
  for (; i < n; ++i) result = values[i] > result ? values[i] : result;
  return result;
}

double LogitsMath::logSumExp(const float* values, std::size_t n, float shift) {
  if (!std::isfinite(shift)) return shift;
  // Four float lanes per block of 512 values, blocks added in double: accurate and vectorised.
  constexpr std::size_t lanes = 4;
  constexpr std::size_t block = 512;
  const Floats floor = Floats{} - 87.3f;
  double total = 0;
  std::size_t i = 0;
  while (i + lanes <= n) {
    Floats acc{};
    const std::size_t end = std::min(n - (n - i) % lanes, i + block);
    for (; i < end; i += lanes) {
      Floats d;
      std::memcpy(&d, values + i, sizeof d);
      d -= shift;
      const Floats e = expLanes(d);
      // Far below the maximum (minus infinity included) adds nothing.
      acc += d < floor ? Floats{} : e;
    }
    for (std::size_t l = 0; l < lanes; ++l) total += acc[l];
  }
  for (; i < n; ++i) {
    const float d = values[i] - shift;
    total += d < -87.3f ? 0.0f : expKernel(d);
  }
  return static_cast<double>(shift) + std::log(total);
}

}  // namespace Parlatrix

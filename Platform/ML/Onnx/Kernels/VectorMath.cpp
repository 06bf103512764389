#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"

#include <cmath>
#include <cstring>
#include <limits>

// Each bulk function is compiled three times and picked at load by the dynamic linker (ifunc).
#define TONWICK_VECTORISED __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace ml::onnx::kernels {
namespace {

// exp(x) by range reduction x = n ln2 + r and a degree-6 polynomial on r (Cephes coefficients).
inline float expScalar(float x) {
  x = std::fmin(std::fmax(x, -87.3365478515625f), 88.72283935546875f);
  const float n = std::nearbyint(x * 1.44269504088896341f);
  float r = std::fma(n, -0.693359375f, x);
  r = std::fma(n, 2.12194440e-4f, r);
  float p = 1.9875691500e-4f;
  p = std::fma(p, r, 1.3981999507e-3f);
  p = std::fma(p, r, 8.3334519073e-3f);
  p = std::fma(p, r, 4.1665795894e-2f);
  p = std::fma(p, r, 1.6666665459e-1f);
  p = std::fma(p, r, 5.0000001201e-1f);
  p = std::fma(p, r * r, r) + 1.0f;
  const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// erf by Abramowitz & Stegun 7.1.26 refined: max abs error ~1.2e-7 using a rational form on |x|.
inline float erfScalar(float x) {
  const float a = std::fabs(x);
  // erf(a) = 1 - t * exp(-a^2 + P(t)), t = 1 / (1 + 0.5 a)  (Numerical Recipes erfc, rel. error < 1.2e-7)
  const float t = 1.0f / std::fma(0.5f, a, 1.0f);
  float p = 0.17087277f;
  p = std::fma(p, t, -0.82215223f);
  p = std::fma(p, t, 1.48851587f);
  p = std::fma(p, t, -1.13520398f);
  p = std::fma(p, t, 0.27886807f);
  p = std::fma(p, t, -0.18628806f);
  p = std::fma(p, t, 0.09678418f);
  p = std::fma(p, t, 0.37409196f);
  p = std::fma(p, t, 1.00002368f);
  p = std::fma(p, t, -1.26551223f);
  const float erfc = t * expScalar(p - a * a);
  const float r = 1.0f - erfc;
  return std::copysign(r, x);
}

inline float tanhScalar(float x) {
  // tanh(x) = 1 - 2 / (exp(2x) + 1); for small |x| use the odd polynomial to keep relative accuracy.
  const float a = std::fabs(x);
  if (a < 0.0625f) {
    const float x2 = x * x;
    return x * std::fma(x2, std::fma(x2, 0.133333333f, -0.333333333f), 1.0f);
  }
  const float e = expScalar(2.0f * std::fmin(a, 9.0f));
  return std::copysign(1.0f - 2.0f / (e + 1.0f), x);
}

}  // namespace

TONWICK_VECTORISED void expArray(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = expScalar(in[i]);
}

TONWICK_VECTORISED void erfArray(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = erfScalar(in[i]);
}

TONWICK_VECTORISED void tanhArray(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = tanhScalar(in[i]);
}

TONWICK_VECTORISED void sigmoidArray(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = 1.0f / (1.0f + expScalar(-in[i]));
}

TONWICK_VECTORISED void geluArray(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    out[i] = 0.5f * x * (1.0f + erfScalar(x * 0.70710678118654752f));
  }
}

TONWICK_VECTORISED void geluTanhArray(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    out[i] = 0.5f * x * (1.0f + tanhScalar(0.7978845608028654f * (x + 0.044715f * x * x * x)));
  }
}

TONWICK_VECTORISED void addArrays(const float* a, const float* b, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

TONWICK_VECTORISED float dot(const float* a, const float* b, std::size_t n) {
  float acc[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (std::size_t k = 0; k < 16; ++k) acc[k] += a[i + k] * b[i + k];
  float s = 0;
  for (; i < n; ++i) s += a[i] * b[i];
  for (float v : acc) s += v;
  return s;
}

TONWICK_VECTORISED float sum(const float* a, std::size_t n) {
  float acc[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (std::size_t k = 0; k < 16; ++k) acc[k] += a[i + k];
  float s = 0;
  for (; i < n; ++i) s += a[i];
  for (float v : acc) s += v;
  return s;
}

TONWICK_VECTORISED float maxValue(const float* a, std::size_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) m = a[i] > m ? a[i] : m;
  return m;
}

TONWICK_VECTORISED void softmaxRow(float* row, std::size_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) m = row[i] > m ? row[i] : m;
  if (m == -std::numeric_limits<float>::infinity()) {
    for (std::size_t i = 0; i < n; ++i) row[i] = 0;
    return;
  }
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    row[i] = expScalar(row[i] - m);
    s += row[i];
  }
  const float inv = 1.0f / s;
  for (std::size_t i = 0; i < n; ++i) row[i] *= inv;
}

TONWICK_VECTORISED void logSoftmaxRow(float* row, std::size_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) m = row[i] > m ? row[i] : m;
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += expScalar(row[i] - m);
  const float shift = m + std::log(s);
  for (std::size_t i = 0; i < n; ++i) row[i] -= shift;
}

TONWICK_VECTORISED void layerNormRow(const float* in, float* out, std::size_t n, const float* scale, const float* bias,
                                     float epsilon, float* meanOut, float* invStdOut) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += in[i];
  const float mean = static_cast<float>(s / static_cast<double>(n));
  float v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = in[i] - mean;
    v += d * d;
  }
  const float invStd = 1.0f / std::sqrt(v / static_cast<float>(n) + epsilon);
  if (scale && bias) {
    for (std::size_t i = 0; i < n; ++i) out[i] = (in[i] - mean) * invStd * scale[i] + bias[i];
  } else if (scale) {
    for (std::size_t i = 0; i < n; ++i) out[i] = (in[i] - mean) * invStd * scale[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = (in[i] - mean) * invStd;
  }
  if (meanOut) *meanOut = mean;
  if (invStdOut) *invStdOut = invStd;
}

}  // namespace ml::onnx::kernels

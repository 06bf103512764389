#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"

#include "Platform/ML/Onnx/Kernels/VectorExp.hpp"

// GCC 12 warns falsely inside its own AVX-512 headers (the "undefined" vectors they start from).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

// Each bulk function is compiled three times and picked at load by the dynamic linker (ifunc).
#define TONWICK_VECTORISED __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace ml::onnx::kernels {
namespace {

// exp(x) by range reduction x = n ln2 + r and a degree-6 polynomial on r (Cephes coefficients).
inline float expScalar(float x) {
  if (x < -87.3365478515625f) return 0.0f;  // below the smallest normal result (and exp(-inf) = 0)
  if (x != x) return x;                     // NaN stays NaN (and never reaches the integer conversion)
  x = x > 88.72283935546875f ? 88.72283935546875f : x;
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
  const float e = expScalar(2.0f * (a > 9.0f ? 9.0f : a));  // NaN passes the bound
  return std::copysign(1.0f - 2.0f / (e + 1.0f), x);
}

}  // namespace

TONWICK_VECTORISED void expArrayPortable(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = expScalar(in[i]);
}

TONWICK_VECTORISED void erfArrayPortable(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = erfScalar(in[i]);
}

TONWICK_VECTORISED void tanhArray(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = tanhScalar(in[i]);
}

TONWICK_VECTORISED void sigmoidArrayPortable(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = 1.0f / (1.0f + expScalar(-in[i]));
}

TONWICK_VECTORISED void mulSigmoidArraysPortable(const float* a, const float* b, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] / (1.0f + expScalar(-b[i]));
}

TONWICK_VECTORISED void reluArray(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
}

TONWICK_VECTORISED void geluArrayPortable(const float* in, float* out, std::size_t n) {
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

// A row whose maximum is -inf is masked everywhere (weights 0) unless it holds a NaN, which the maximum
// skips: then the whole row is NaN, as exp(x - max) / sum gives.
bool holdsNaN(const float* row, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (row[i] != row[i]) return true;
  return false;
}
// Fills such a row and returns its sum (0 or NaN).
float fillMaskedRow(float* row, std::size_t n) {
  const float value = holdsNaN(row, n) ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
  for (std::size_t i = 0; i < n; ++i) row[i] = value;
  return value;
}

TONWICK_VECTORISED void softmaxRowPortable(float* row, std::size_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) m = row[i] > m ? row[i] : m;
  if (m == -std::numeric_limits<float>::infinity()) {
    fillMaskedRow(row, n);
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

TONWICK_VECTORISED void layerNormRow(const float* in, float* out, std::size_t n, const float* scale,
                                     const float* bias, float epsilon, float* meanOut, float* invStdOut) {
  // Lane-wise partial sums (16 independent accumulators) so the loops vectorise without reassociation.
  float lanes[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (std::size_t k = 0; k < 16; ++k) lanes[k] += in[i + k];
  float s = 0;
  for (; i < n; ++i) s += in[i];
  for (float v : lanes) s += v;
  const float mean = s / static_cast<float>(n);
  float sq[16] = {};
  for (i = 0; i + 16 <= n; i += 16)
    for (std::size_t k = 0; k < 16; ++k) {
      const float d = in[i + k] - mean;
      sq[k] += d * d;
    }
  float v = 0;
  for (; i < n; ++i) v += (in[i] - mean) * (in[i] - mean);
  for (float q : sq) v += q;
  const float invStd = 1.0f / std::sqrt(v / static_cast<float>(n) + epsilon);
  if (scale && bias) {
    for (i = 0; i < n; ++i) out[i] = (in[i] - mean) * invStd * scale[i] + bias[i];
  } else if (scale) {
    for (i = 0; i < n; ++i) out[i] = (in[i] - mean) * invStd * scale[i];
  } else {
    for (i = 0; i < n; ++i) out[i] = (in[i] - mean) * invStd;
  }
  if (meanOut) *meanOut = mean;
  if (invStdOut) *invStdOut = invStd;
}

// ---- explicit SIMD forms (the same approximations as the scalar ones, lane by lane) ----

#define TONWICK_AVX2 __attribute__((target("avx2,fma")))
#define TONWICK_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

// exp for softmax weights, x <= 0 (a score minus its row's maximum): results below the smallest normal
// float become 0. Subnormal weights change no sum or product visibly but make every multiply that touches
// them take a slow microcode path (masked positions of attention would feed thousands of them to the
// product with V). With no clamping to do (-inf and the far negative are masked out at the end) and a
// degree-6 Taylor polynomial (error below 1.3e-7 relative on |r| <= ln2/2) it does a third less work than
// exp16. n = round(x / ln2) comes from adding 1.5 * 2^23 (the sum keeps no fraction) and taking it away
// again: two operations instead of a multiply and a rounding that takes two on the vector ports (softmax
// rows 7% faster). Exact for |x / ln2| < 2^22; beyond, x is masked out anyway (or NaN, which stays NaN).
TONWICK_AVX512 static inline __m512 expNormal16(__m512 x) {
  const __mmask16 normal = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.3365478515625f), _CMP_NLT_UQ);
  const __m512 shifter = _mm512_set1_ps(12582912.0f);
  const __m512 n = _mm512_sub_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), shifter), shifter);
  __m512 r = _mm512_fmadd_ps(n, _mm512_set1_ps(-0.693359375f), x);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.0f / 720.0f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  return _mm512_maskz_scalef_ps(normal, p, n);
}

// 1 / d for d in [1, 5.5] (erf's 1 + a / 2): the processor's estimate refined by one Newton step, within an
// ulp or two of the division, which takes a vector divider that accepts one every ten or more cycles (the
// erf of a GELU in a product's epilogue cost two thirds of that epilogue).
TONWICK_AVX2 static inline __m256 reciprocal8(__m256 d) {
  const __m256 r = _mm256_rcp_ps(d);  // 12 bits
  const __m256 r1 = _mm256_fmadd_ps(r, _mm256_fnmadd_ps(d, r, _mm256_set1_ps(1.0f)), r);
  return _mm256_fmadd_ps(r1, _mm256_fnmadd_ps(d, r1, _mm256_set1_ps(1.0f)), r1);
}
TONWICK_AVX512 static inline __m512 reciprocal16(__m512 d) {
  const __m512 r = _mm512_rcp14_ps(d);  // 14 bits
  return _mm512_fmadd_ps(r, _mm512_fnmadd_ps(d, r, _mm512_set1_ps(1.0f)), r);
}

// erf(x) lane by lane, as erfScalar.
TONWICK_AVX2 static inline __m256 erf8(__m256 x) {
  const __m256 sign = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u))));
  const __m256 a = _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u))), x);
  const __m256 t = reciprocal8(_mm256_fmadd_ps(_mm256_set1_ps(0.5f), a, _mm256_set1_ps(1.0f)));
  __m256 p = _mm256_set1_ps(0.17087277f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.82215223f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.48851587f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.13520398f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.27886807f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.18628806f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.09678418f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.37409196f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.00002368f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.26551223f));
  const __m256 erfc = _mm256_mul_ps(t, exp8(_mm256_fnmadd_ps(a, a, p)));
  return _mm256_or_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), erfc), sign);
}

TONWICK_AVX512 static inline __m512 erf16(__m512 x) {
  // erf is 1 in float from 9 on; the bound keeps exp's result normal (see expNormal16). min's operand order
  // lets NaN through.
  const __m512 a = _mm512_min_ps(_mm512_set1_ps(9.0f), _mm512_abs_ps(x));
  const __m512 t = reciprocal16(_mm512_fmadd_ps(_mm512_set1_ps(0.5f), a, _mm512_set1_ps(1.0f)));
  __m512 p = _mm512_set1_ps(0.17087277f);
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.82215223f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.48851587f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.13520398f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.27886807f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.18628806f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.09678418f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.37409196f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.00002368f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.26551223f));
  // The exponent lies in [-83, 0] (a <= 9): no clamping needed, the result is normal.
  const __m512 x2 = _mm512_fnmadd_ps(a, a, p);
  const __m512 shifter = _mm512_set1_ps(12582912.0f);  // rounding as in expNormal16
  const __m512 n = _mm512_sub_ps(_mm512_fmadd_ps(x2, _mm512_set1_ps(1.44269504088896341f), shifter), shifter);
  __m512 f = _mm512_fmadd_ps(n, _mm512_set1_ps(-0.693359375f), x2);
  f = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), f);
  __m512 e = _mm512_set1_ps(1.0f / 720.0f);
  e = _mm512_fmadd_ps(e, f, _mm512_set1_ps(1.0f / 120.0f));
  e = _mm512_fmadd_ps(e, f, _mm512_set1_ps(1.0f / 24.0f));
  e = _mm512_fmadd_ps(e, f, _mm512_set1_ps(1.0f / 6.0f));
  e = _mm512_fmadd_ps(e, f, _mm512_set1_ps(0.5f));
  e = _mm512_fmadd_ps(e, f, _mm512_set1_ps(1.0f));
  e = _mm512_fmadd_ps(e, f, _mm512_set1_ps(1.0f));
  const __m512 erfc = _mm512_mul_ps(t, _mm512_scalef_ps(e, n));
  const __m512 r = _mm512_sub_ps(_mm512_set1_ps(1.0f), erfc);
  // copy the sign of x
  return _mm512_castsi512_ps(_mm512_or_si512(
      _mm512_castps_si512(r),
      _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(static_cast<int>(0x80000000u)))));
}

TONWICK_AVX2 static void expArrayAvx2(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, exp8(_mm256_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = expScalar(in[i]);
}
TONWICK_AVX512 static void expArrayAvx512(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, exp16(_mm512_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = expScalar(in[i]);
}
TONWICK_AVX2 static void erfArrayAvx2(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, erf8(_mm256_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = erfScalar(in[i]);
}
TONWICK_AVX512 static void erfArrayAvx512(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, erf16(_mm512_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = erfScalar(in[i]);
}
// GELU as 0.5 x + 0.5 x erf(x / sqrt 2), the erf as x P(x^2) / Q(x^2) with the scaling folded into the
// coefficients (a rational fit on |x| <= 4 sqrt 2; beyond it the GELU is max(x, 0), as erf is ±1 within 2e-8
// there): 23 operations a vector instead of 33 through erf8/erf16, where the GELU of a product's epilogue
// is a tenth of that product. Its erf strays up to 4e-7 where it nears 1, which the product's x / 2 keeps
// within the GELU's own bound. NaN stays NaN (max keeps its second operand's NaN).
constexpr float kGeluClamp = 5.65685424949238f;  // 4 sqrt 2
constexpr float kGeluP[] = {7.978844265e-01f, 6.937826602e-02f, 9.451385224e-03f,
                            3.538076226e-04f, 1.272885162e-05f, 4.364006820e-08f};
constexpr float kGeluQ[] = {1.000000000e+00f, 2.536183447e-01f, 2.911727631e-02f,
                            1.930361245e-03f, 7.601045683e-05f, 1.171274200e-06f};

TONWICK_AVX2 static inline __m256 gelu8(__m256 x) {
  const __m256 c = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(kGeluClamp)), _mm256_set1_ps(-kGeluClamp));
  const __m256 z = _mm256_mul_ps(c, c);
  __m256 p = _mm256_set1_ps(kGeluP[5]), q = _mm256_set1_ps(kGeluQ[5]);
  for (int k = 4; k >= 0; --k) {
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(kGeluP[k]));
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(kGeluQ[k]));
  }
  const __m256 e = _mm256_mul_ps(_mm256_mul_ps(p, reciprocal8(q)), c);
  const __m256 h = _mm256_mul_ps(x, _mm256_set1_ps(0.5f));
  const __m256 far = _mm256_cmp_ps(c, x, _CMP_NEQ_UQ);
  return _mm256_blendv_ps(_mm256_fmadd_ps(h, e, h), _mm256_max_ps(_mm256_setzero_ps(), x), far);
}
TONWICK_AVX512 static inline __m512 gelu16(__m512 x) {
  const __m512 c = _mm512_max_ps(_mm512_min_ps(x, _mm512_set1_ps(kGeluClamp)), _mm512_set1_ps(-kGeluClamp));
  const __m512 z = _mm512_mul_ps(c, c);
  __m512 p = _mm512_set1_ps(kGeluP[5]), q = _mm512_set1_ps(kGeluQ[5]);
  for (int k = 4; k >= 0; --k) {
    p = _mm512_fmadd_ps(p, z, _mm512_set1_ps(kGeluP[k]));
    q = _mm512_fmadd_ps(q, z, _mm512_set1_ps(kGeluQ[k]));
  }
  const __m512 e = _mm512_mul_ps(_mm512_mul_ps(p, reciprocal16(q)), c);
  const __m512 h = _mm512_mul_ps(x, _mm512_set1_ps(0.5f));
  const __mmask16 far = _mm512_cmp_ps_mask(c, x, _CMP_NEQ_UQ);
  return _mm512_mask_mov_ps(_mm512_fmadd_ps(h, e, h), far, _mm512_max_ps(_mm512_setzero_ps(), x));
}

TONWICK_AVX2 static void geluArrayAvx2(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, gelu8(_mm256_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = 0.5f * in[i] * (1.0f + erfScalar(in[i] * 0.70710678118654752f));
}
TONWICK_AVX512 static void geluArrayAvx512(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, gelu16(_mm512_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = 0.5f * in[i] * (1.0f + erfScalar(in[i] * 0.70710678118654752f));
}

// a * sigmoid(b) = a / (1 + exp(-b)). The last partial vector goes through the same lanes (masked, or via a
// padded copy), so every element's result is the same wherever a caller splits the array.
TONWICK_AVX2 static inline __m256 mulSigmoid8(__m256 a, __m256 b) {
  const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), b));
  return _mm256_div_ps(a, _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
}
TONWICK_AVX512 static inline __m512 mulSigmoid16(__m512 a, __m512 b) {
  const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), b));
  return _mm512_div_ps(a, _mm512_add_ps(e, _mm512_set1_ps(1.0f)));
}
// a == nullptr: a is all ones (plain sigmoid).
TONWICK_AVX2 static void mulSigmoidArraysAvx2(const float* a, const float* b, float* out, std::size_t n) {
  std::size_t i = 0;
  const __m256 one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, mulSigmoid8(a ? _mm256_loadu_ps(a + i) : one, _mm256_loadu_ps(b + i)));
  if (i < n) {
    float pa[8] = {1, 1, 1, 1, 1, 1, 1, 1}, pb[8] = {}, po[8];
    for (std::size_t k = 0; i + k < n; ++k) {
      pa[k] = a ? a[i + k] : 1.0f;
      pb[k] = b[i + k];
    }
    _mm256_storeu_ps(po, mulSigmoid8(_mm256_loadu_ps(pa), _mm256_loadu_ps(pb)));
    for (std::size_t k = 0; i + k < n; ++k) out[i + k] = po[k];
  }
}
TONWICK_AVX512 static void mulSigmoidArraysAvx512(const float* a, const float* b, float* out, std::size_t n) {
  std::size_t i = 0;
  const __m512 one = _mm512_set1_ps(1.0f);
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(out + i, mulSigmoid16(a ? _mm512_loadu_ps(a + i) : one, _mm512_loadu_ps(b + i)));
  if (i < n) {
    const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 va = a ? _mm512_mask_loadu_ps(one, mask, a + i) : one;
    _mm512_mask_storeu_ps(out + i, mask, mulSigmoid16(va, _mm512_maskz_loadu_ps(mask, b + i)));
  }
}

// The lane-wise maximum of row[0, whole) (whole a multiple of the vector width) and `start`, over four
// independent chains: one chain waits out the latency of every max (four cycles), which made the maximum
// pass of a softmax cost a third of its exponent pass.
TONWICK_AVX2 static inline __m256 laneMax8(const float* row, std::size_t whole, __m256 start) {
  __m256 m[4] = {start, start, start, start};
  std::size_t i = 0;
  for (; i + 32 <= whole; i += 32)
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) m[k] = _mm256_max_ps(m[k], _mm256_loadu_ps(row + i + 8 * k));
  for (; i < whole; i += 8) m[0] = _mm256_max_ps(m[0], _mm256_loadu_ps(row + i));
  return _mm256_max_ps(_mm256_max_ps(m[0], m[1]), _mm256_max_ps(m[2], m[3]));
}
TONWICK_AVX512 static inline __m512 laneMax16(const float* row, std::size_t whole, __m512 start) {
  __m512 m[4] = {start, start, start, start};
  std::size_t i = 0;
  for (; i + 64 <= whole; i += 64)
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) m[k] = _mm512_max_ps(m[k], _mm512_loadu_ps(row + i + 16 * k));
  for (; i < whole; i += 16) m[0] = _mm512_max_ps(m[0], _mm512_loadu_ps(row + i));
  return _mm512_max_ps(_mm512_max_ps(m[0], m[1]), _mm512_max_ps(m[2], m[3]));
}

TONWICK_AVX2 static void softmaxRowAvx2(float* row, std::size_t n) {
  std::size_t i = n / 8 * 8;
  const __m256 vm = laneMax8(row, i, _mm256_set1_ps(-std::numeric_limits<float>::infinity()));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vm);
  float m = lanes[0];
  for (int k = 1; k < 8; ++k) m = std::max(m, lanes[k]);
  for (; i < n; ++i) m = std::max(m, row[i]);
  if (m == -std::numeric_limits<float>::infinity()) {
    fillMaskedRow(row, n);
    return;
  }
  const __m256 vmax = _mm256_set1_ps(m);
  __m256 vs = _mm256_setzero_ps();
  for (i = 0; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), vmax));
    _mm256_storeu_ps(row + i, e);
    vs = _mm256_add_ps(vs, e);
  }
  _mm256_store_ps(lanes, vs);
  float s = 0;
  for (int k = 0; k < 8; ++k) s += lanes[k];
  for (; i < n; ++i) {
    row[i] = expScalar(row[i] - m);
    s += row[i];
  }
  const __m256 inv = _mm256_set1_ps(1.0f / s);
  for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), inv));
  for (; i < n; ++i) row[i] *= 1.0f / s;
}

TONWICK_AVX512 static void softmaxRowAvx512(float* row, std::size_t n) {
  std::size_t i = n / 16 * 16;
  const __m512 vm = laneMax16(row, i, _mm512_set1_ps(-std::numeric_limits<float>::infinity()));
  float m = _mm512_reduce_max_ps(vm);
  for (; i < n; ++i) m = std::max(m, row[i]);
  if (m == -std::numeric_limits<float>::infinity()) {
    fillMaskedRow(row, n);
    return;
  }
  const __m512 vmax = _mm512_set1_ps(m);
  __m512 vs = _mm512_setzero_ps();
  for (i = 0; i + 16 <= n; i += 16) {
    const __m512 e = expNormal16(_mm512_sub_ps(_mm512_loadu_ps(row + i), vmax));
    _mm512_storeu_ps(row + i, e);
    vs = _mm512_add_ps(vs, e);
  }
  float s = _mm512_reduce_add_ps(vs);
  for (; i < n; ++i) {
    row[i] = expScalar(row[i] - m);
    s += row[i];
  }
  const __m512 inv = _mm512_set1_ps(1.0f / s);
  for (i = 0; i + 16 <= n; i += 16) _mm512_storeu_ps(row + i, _mm512_mul_ps(_mm512_loadu_ps(row + i), inv));
  for (; i < n; ++i) row[i] *= 1.0f / s;
}

TONWICK_VECTORISED static float softmaxExpRowPortable(float* row, const float* mask, std::size_t n) {
  float m = -std::numeric_limits<float>::infinity();
  if (mask) {
    for (std::size_t i = 0; i < n; ++i) {
      row[i] += mask[i];
      m = row[i] > m ? row[i] : m;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) m = row[i] > m ? row[i] : m;
  }
  if (m == -std::numeric_limits<float>::infinity()) return fillMaskedRow(row, n);
  float lanes[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (std::size_t k = 0; k < 16; ++k) {
      row[i + k] = expScalar(row[i + k] - m);
      lanes[k] += row[i + k];
    }
  float s = 0;
  for (; i < n; ++i) {
    row[i] = expScalar(row[i] - m);
    s += row[i];
  }
  for (float v : lanes) s += v;
  return s;
}

TONWICK_AVX2 static float softmaxExpRowAvx2(float* row, const float* mask, std::size_t n) {
  std::size_t i = 0;
  __m256 vm = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  if (mask) {
    for (; i + 8 <= n; i += 8) {
      const __m256 x = _mm256_add_ps(_mm256_loadu_ps(row + i), _mm256_loadu_ps(mask + i));
      _mm256_storeu_ps(row + i, x);
      vm = _mm256_max_ps(vm, x);
    }
  } else {
    i = n / 8 * 8;
    vm = laneMax8(row, i, vm);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vm);
  float m = lanes[0];
  for (int k = 1; k < 8; ++k) m = std::max(m, lanes[k]);
  for (; i < n; ++i) {
    if (mask) row[i] += mask[i];
    m = std::max(m, row[i]);
  }
  if (m == -std::numeric_limits<float>::infinity()) return fillMaskedRow(row, n);
  // exp8 gives 0 below the smallest normal result, so no weight is subnormal.
  const __m256 vmax = _mm256_set1_ps(m);
  __m256 vs = _mm256_setzero_ps();
  for (i = 0; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), vmax));
    _mm256_storeu_ps(row + i, e);
    vs = _mm256_add_ps(vs, e);
  }
  _mm256_store_ps(lanes, vs);
  float s = 0;
  for (int k = 0; k < 8; ++k) s += lanes[k];
  for (; i < n; ++i) {
    row[i] = expScalar(row[i] - m);
    s += row[i];
  }
  return s;
}

TONWICK_AVX512 static float softmaxExpRowAvx512(float* row, const float* mask, std::size_t n) {
  // The last partial vector goes through masked loads and stores (the lanes past the row read as -inf and
  // give weights of 0): a scalar tail costs as much as the rest of a row of a few hundred values.
  const __m512 minusInf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  const std::size_t whole = n / 16 * 16;
  const auto tail = static_cast<__mmask16>((1u << (n - whole)) - 1u);
  __m512 vm = minusInf;
  if (mask) {
    for (std::size_t i = 0; i < whole; i += 16) {
      const __m512 x = _mm512_add_ps(_mm512_loadu_ps(row + i), _mm512_loadu_ps(mask + i));
      _mm512_storeu_ps(row + i, x);
      vm = _mm512_max_ps(vm, x);
    }
    if (tail) {
      const __m512 x = _mm512_add_ps(_mm512_mask_loadu_ps(minusInf, tail, row + whole),
                                     _mm512_maskz_loadu_ps(tail, mask + whole));
      _mm512_mask_storeu_ps(row + whole, tail, x);
      vm = _mm512_max_ps(vm, x);
    }
  } else {
    vm = laneMax16(row, whole, vm);
    if (tail) vm = _mm512_max_ps(vm, _mm512_mask_loadu_ps(minusInf, tail, row + whole));
  }
  const float m = _mm512_reduce_max_ps(vm);
  if (m == -std::numeric_limits<float>::infinity()) return fillMaskedRow(row, n);
  const __m512 vmax = _mm512_set1_ps(m);
  __m512 vs = _mm512_setzero_ps();
  for (std::size_t i = 0; i < whole; i += 16) {
    const __m512 e = expNormal16(_mm512_sub_ps(_mm512_loadu_ps(row + i), vmax));
    _mm512_storeu_ps(row + i, e);
    vs = _mm512_add_ps(vs, e);
  }
  if (tail) {
    const __m512 e = expNormal16(_mm512_sub_ps(_mm512_mask_loadu_ps(minusInf, tail, row + whole), vmax));
    _mm512_mask_storeu_ps(row + whole, tail, e);
    vs = _mm512_add_ps(vs, e);
  }
  return _mm512_reduce_add_ps(vs);
}

namespace {
using Level = KernelLevel;
Level level() {
  static const Level l = [] {
    // TONWICK_ML_KERNELS=portable|avx2 caps the kernel level (for testing each path on one machine).
    const char* cap = std::getenv("TONWICK_ML_KERNELS");
    const std::string capText = cap ? cap : "";
    if (capText == "portable") return Level::portable;
    if (capText == "avx2" && processorHasLevel(Level::avx2)) return Level::avx2;
    if (processorHasLevel(Level::avx512)) return Level::avx512;
    if (processorHasLevel(Level::avx2)) return Level::avx2;
    return Level::portable;
  }();
  return l;
}
}  // namespace

bool processorHasLevel(KernelLevel l) {
  switch (l) {
    case KernelLevel::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    case KernelLevel::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    default:
      return true;
  }
}

KernelLevel kernelLevel() {
  return level();
}

bool avx512KernelsEnabled() {
  return level() == Level::avx512;
}

void expArray(const float* in, float* out, std::size_t n) {
  switch (level()) {
    case Level::avx512:
      return expArrayAvx512(in, out, n);
    case Level::avx2:
      return expArrayAvx2(in, out, n);
    default:
      return expArrayPortable(in, out, n);
  }
}
void erfArray(const float* in, float* out, std::size_t n) {
  switch (level()) {
    case Level::avx512:
      return erfArrayAvx512(in, out, n);
    case Level::avx2:
      return erfArrayAvx2(in, out, n);
    default:
      return erfArrayPortable(in, out, n);
  }
}
void sigmoidArray(const float* in, float* out, std::size_t n) {
  switch (level()) {
    case Level::avx512:
      return mulSigmoidArraysAvx512(nullptr, in, out, n);
    case Level::avx2:
      return mulSigmoidArraysAvx2(nullptr, in, out, n);
    default:
      return sigmoidArrayPortable(in, out, n);
  }
}
void mulSigmoidArrays(const float* a, const float* b, float* out, std::size_t n) {
  switch (level()) {
    case Level::avx512:
      return mulSigmoidArraysAvx512(a, b, out, n);
    case Level::avx2:
      return mulSigmoidArraysAvx2(a, b, out, n);
    default:
      return mulSigmoidArraysPortable(a, b, out, n);
  }
}
void geluArray(const float* in, float* out, std::size_t n) {
  switch (level()) {
    case Level::avx512:
      return geluArrayAvx512(in, out, n);
    case Level::avx2:
      return geluArrayAvx2(in, out, n);
    default:
      return geluArrayPortable(in, out, n);
  }
}
float softmaxExpRow(float* row, const float* mask, std::size_t n) {
  switch (level()) {
    case Level::avx512:
      return softmaxExpRowAvx512(row, mask, n);
    case Level::avx2:
      return softmaxExpRowAvx2(row, mask, n);
    default:
      return softmaxExpRowPortable(row, mask, n);
  }
}

void softmaxRow(float* row, std::size_t n) {
  switch (level()) {
    case Level::avx512:
      return softmaxRowAvx512(row, n);
    case Level::avx2:
      return softmaxRowAvx2(row, n);
    default:
      return softmaxRowPortable(row, n);
  }
}

}  // namespace ml::onnx::kernels

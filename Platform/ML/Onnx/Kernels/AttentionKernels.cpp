#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <utility>

#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"

#define TONWICK_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))
#define TONWICK_AVX2 __attribute__((target("avx2,fma")))

namespace ml::onnx::kernels {
namespace {

// A block is 12 rows by one 32-column panel: 24 accumulators, two panel loads and 12 broadcasts per step.
constexpr std::int64_t kPanel = 32;
constexpr int kRows = 12;

// Panels per column chunk: the chunk's panels stay in the core's L2 cache while blocks of rows sweep them.
std::int64_t panelsPerChunk(std::int64_t depth) {
  return std::max<std::int64_t>(1, (256 * 1024) / (std::max<std::int64_t>(depth, 1) * kPanel * 4));
}

template <int R>
TONWICK_AVX512 inline void panelBlock(const float* a, std::int64_t lda, const float* panel,
                                      std::int64_t depth, const float* scale, const float* bias, float* c,
                                      std::int64_t ldc, __mmask16 m0, __mmask16 m1) {
  __m512 lo[R], hi[R];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k) {
    const __m512 b0 = _mm512_loadu_ps(panel + k * kPanel);
    const __m512 b1 = _mm512_loadu_ps(panel + k * kPanel + 16);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      const __m512 x = _mm512_set1_ps(a[r * lda + k]);
      lo[r] = _mm512_fmadd_ps(x, b0, lo[r]);
      hi[r] = _mm512_fmadd_ps(x, b1, hi[r]);
    }
  }
  if (bias) {
    const __m512 b0 = _mm512_maskz_loadu_ps(m0, bias), b1 = _mm512_maskz_loadu_ps(m1, bias + 16);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      const __m512 f = _mm512_set1_ps(scale[r]);
      _mm512_mask_storeu_ps(c + r * ldc, m0, _mm512_fmadd_ps(lo[r], f, b0));
      _mm512_mask_storeu_ps(c + r * ldc + 16, m1, _mm512_fmadd_ps(hi[r], f, b1));
    }
    return;
  }
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
    const __m512 f = _mm512_set1_ps(scale[r]);
    _mm512_mask_storeu_ps(c + r * ldc, m0, _mm512_mul_ps(lo[r], f));
    _mm512_mask_storeu_ps(c + r * ldc + 16, m1, _mm512_mul_ps(hi[r], f));
  }
}

template <int... Rs>
TONWICK_AVX512 void panelBlockOf(int rows, std::integer_sequence<int, Rs...>, const float* a,
                                 std::int64_t lda, const float* panel, std::int64_t depth, const float* scale,
                                 const float* bias, float* c, std::int64_t ldc, __mmask16 m0, __mmask16 m1) {
  ((rows == Rs + 1 ? panelBlock<Rs + 1>(a, lda, panel, depth, scale, bias, c, ldc, m0, m1) : void()), ...);
}

// Rows in blocks of 12 against column chunks whose panels stay in the core's L2 cache while a block's rows
// (in L1) sweep them; each finished chunk of a block's rows goes through `finish` while still in cache.
TONWICK_AVX512 void panelProductAvx512(const MatrixView& a, const float* packed, std::int64_t cols,
                                       const float* scale, float alpha, const float* bias, float* out,
                                       std::int64_t ldo, const RowEpilogue* finish) {
  float alphas[kRows];
  std::fill_n(alphas, kRows, alpha);
  const std::int64_t depth = a.cols, panels = panelColumns(cols) / kPanel;
  const std::int64_t chunk = panelsPerChunk(depth);
  for (std::int64_t p0 = 0; p0 < panels; p0 += chunk) {
    const std::int64_t p1 = std::min(panels, p0 + chunk);
    for (std::int64_t r0 = 0; r0 < a.rows; r0 += kRows) {
      const int rows = static_cast<int>(std::min<std::int64_t>(kRows, a.rows - r0));
      for (std::int64_t p = p0; p < p1; ++p) {
        const std::int64_t width = std::min(kPanel, cols - p * kPanel);
        const auto m0 = static_cast<__mmask16>((1u << std::min<std::int64_t>(width, 16)) - 1u);
        const auto m1 = static_cast<__mmask16>((1u << std::clamp<std::int64_t>(width - 16, 0, 16)) - 1u);
        panelBlockOf(rows, std::make_integer_sequence<int, kRows>{}, a.data + r0 * a.rowStride, a.rowStride,
                     packed + p * depth * kPanel, depth, scale ? scale + r0 : alphas,
                     bias ? bias + p * kPanel : nullptr, out + r0 * ldo + p * kPanel, ldo, m0, m1);
      }
      if (finish) {
        const std::int64_t c0 = p0 * kPanel, c1 = std::min(cols, p1 * kPanel);
        for (int r = 0; r < rows; ++r)
          (*finish)(out + (r0 + r) * ldo + c0, static_cast<std::size_t>(c1 - c0));
      }
    }
  }
}

// AVX2 with FMA: a block is 6 rows by one half (16 columns) of a panel: 12 accumulators, two loads and 6
// broadcasts per step, within the 16 vector registers.
constexpr int kRowsAvx2 = 6;
constexpr std::int64_t kHalf = 16;

template <int R>
TONWICK_AVX2 inline void halfPanelBlock(const float* a, std::int64_t lda, const float* panel,
                                        std::int64_t depth, const float* scale, const float* bias, float* c,
                                        std::int64_t ldc, int width) {
  __m256 lo[R], hi[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * kPanel);
    const __m256 b1 = _mm256_loadu_ps(panel + k * kPanel + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(a + r * lda + k);
      lo[r] = _mm256_fmadd_ps(x, b0, lo[r]);
      hi[r] = _mm256_fmadd_ps(x, b1, hi[r]);
    }
  }
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(width), lane);
  const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(width - 8), lane);
  const __m256 b0 = bias ? _mm256_maskload_ps(bias, m0) : _mm256_setzero_ps();
  const __m256 b1 = bias ? _mm256_maskload_ps(bias + 8, m1) : _mm256_setzero_ps();
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    const __m256 f = _mm256_broadcast_ss(scale + r);
    const __m256 x0 = _mm256_fmadd_ps(lo[r], f, b0), x1 = _mm256_fmadd_ps(hi[r], f, b1);
    if (width == kHalf) {
      _mm256_storeu_ps(c + r * ldc, x0);
      _mm256_storeu_ps(c + r * ldc + 8, x1);
    } else {
      _mm256_maskstore_ps(c + r * ldc, m0, x0);
      _mm256_maskstore_ps(c + r * ldc + 8, m1, x1);
    }
  }
}

template <int... Rs>
TONWICK_AVX2 void halfPanelBlockOf(int rows, std::integer_sequence<int, Rs...>, const float* a,
                                   std::int64_t lda, const float* panel, std::int64_t depth,
                                   const float* scale, const float* bias, float* c, std::int64_t ldc,
                                   int width) {
  ((rows == Rs + 1 ? halfPanelBlock<Rs + 1>(a, lda, panel, depth, scale, bias, c, ldc, width) : void()), ...);
}

TONWICK_AVX2 void panelProductAvx2(const MatrixView& a, const float* packed, std::int64_t cols,
                                   const float* scale, float alpha, const float* bias, float* out,
                                   std::int64_t ldo, const RowEpilogue* finish) {
  float alphas[kRowsAvx2];
  std::fill_n(alphas, kRowsAvx2, alpha);
  const std::int64_t depth = a.cols, panels = panelColumns(cols) / kPanel, chunk = panelsPerChunk(depth);
  for (std::int64_t p0 = 0; p0 < panels; p0 += chunk) {
    const std::int64_t p1 = std::min(panels, p0 + chunk);
    for (std::int64_t r0 = 0; r0 < a.rows; r0 += kRowsAvx2) {
      const int rows = static_cast<int>(std::min<std::int64_t>(kRowsAvx2, a.rows - r0));
      for (std::int64_t p = p0; p < p1; ++p)
        for (std::int64_t h = 0; h < 2; ++h) {
          const std::int64_t c0 = p * kPanel + h * kHalf;
          if (c0 >= cols) break;
          halfPanelBlockOf(rows, std::make_integer_sequence<int, kRowsAvx2>{}, a.data + r0 * a.rowStride,
                           a.rowStride, packed + p * depth * kPanel + h * kHalf, depth,
                           scale ? scale + r0 : alphas, bias ? bias + c0 : nullptr, out + r0 * ldo + c0, ldo,
                           static_cast<int>(std::min(kHalf, cols - c0)));
        }
      if (finish) {
        const std::int64_t c0 = p0 * kPanel, c1 = std::min(cols, p1 * kPanel);
        for (int r = 0; r < rows; ++r)
          (*finish)(out + (r0 + r) * ldo + c0, static_cast<std::size_t>(c1 - c0));
      }
    }
  }
}

// Plain C++ for processors without either: one row against one panel at a time.
void panelProductPortable(const MatrixView& a, const float* packed, std::int64_t cols, const float* scale,
                          float alpha, const float* bias, float* out, std::int64_t ldo,
                          const RowEpilogue* finish) {
  const std::int64_t depth = a.cols, panels = panelColumns(cols) / kPanel;
  float acc[kPanel];
  for (std::int64_t r = 0; r < a.rows; ++r) {
    const float* row = a.data + r * a.rowStride;
    const float f = scale ? scale[r] : alpha;
    for (std::int64_t p = 0; p < panels; ++p) {
      const float* panel = packed + p * depth * kPanel;
      std::fill_n(acc, kPanel, 0.0f);
      for (std::int64_t k = 0; k < depth; ++k) {
        const float x = row[k];
        for (std::int64_t j = 0; j < kPanel; ++j) acc[j] += x * panel[k * kPanel + j];
      }
      const std::int64_t c0 = p * kPanel, width = std::min(kPanel, cols - c0);
      for (std::int64_t j = 0; j < width; ++j)
        out[r * ldo + c0 + j] = acc[j] * f + (bias ? bias[c0 + j] : 0.0f);
    }
    if (finish) (*finish)(out + r * ldo, static_cast<std::size_t>(cols));
  }
}

}  // namespace

bool attentionKernelsAvailable() {
  return kernelLevel() != KernelLevel::portable;
}

std::int64_t panelColumns(std::int64_t cols) {
  return (cols + kPanel - 1) / kPanel * kPanel;
}

void packPanels(const MatrixView& m, float* packed) {
  const std::int64_t depth = m.rows, panels = panelColumns(m.cols) / kPanel;
  for (std::int64_t p = 0; p < panels; ++p) {
    float* panel = packed + p * depth * kPanel;
    const std::int64_t width = std::min(kPanel, m.cols - p * kPanel);
    if (m.colStride == 1) {
      for (std::int64_t k = 0; k < depth; ++k) {
        const float* src = m.data + k * m.rowStride + p * kPanel;
        float* dst = panel + k * kPanel;
        std::copy_n(src, width, dst);
        std::fill(dst + width, dst + kPanel, 0.0f);
      }
      continue;
    }
    // Columns contiguous in memory (a transposed view): read each column in order.
    for (std::int64_t jj = 0; jj < kPanel; ++jj) {
      if (jj >= width) {
        for (std::int64_t k = 0; k < depth; ++k) panel[k * kPanel + jj] = 0.0f;
        continue;
      }
      const float* src = m.data + (p * kPanel + jj) * m.colStride;
      for (std::int64_t k = 0; k < depth; ++k) panel[k * kPanel + jj] = src[k * m.rowStride];
    }
  }
}

namespace {
void panelProductOn(KernelLevel level, const MatrixView& a, const float* packed, std::int64_t cols,
                    const float* scale, float alpha, const float* bias, float* out, std::int64_t ldo,
                    const RowEpilogue* finish) {
  if (a.rows <= 0 || cols <= 0) return;
  if (level == KernelLevel::avx512 && !processorHasLevel(level)) level = KernelLevel::avx2;
  if (level == KernelLevel::avx2 && !processorHasLevel(level)) level = KernelLevel::portable;
  switch (level) {
    case KernelLevel::avx512:
      return panelProductAvx512(a, packed, cols, scale, alpha, bias, out, ldo, finish);
    case KernelLevel::avx2:
      return panelProductAvx2(a, packed, cols, scale, alpha, bias, out, ldo, finish);
    default:
      return panelProductPortable(a, packed, cols, scale, alpha, bias, out, ldo, finish);
  }
}
}  // namespace

void panelProduct(const MatrixView& a, const float* packedB, std::int64_t cols, const float* scale,
                  float alpha, float* out, std::int64_t ldo) {
  panelProductOn(kernelLevel(), a, packedB, cols, scale, alpha, nullptr, out, ldo, nullptr);
}

void panelProduct(const MatrixView& a, const float* packedB, std::int64_t cols, float alpha,
                  const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
  panelProductOn(kernelLevel(), a, packedB, cols, nullptr, alpha, bias, out, ldo, finish ? &finish : nullptr);
}

void panelProductAt(KernelLevel level, const MatrixView& a, const float* packedB, std::int64_t cols,
                    float alpha, const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
  panelProductOn(level, a, packedB, cols, nullptr, alpha, bias, out, ldo, finish ? &finish : nullptr);
}

bool panelProductsFast() {
  return kernelLevel() != KernelLevel::portable;
}

}  // namespace ml::onnx::kernels

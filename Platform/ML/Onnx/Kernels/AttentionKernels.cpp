#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/MatrixUnit.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"

#define TONWICK_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))
#define TONWICK_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace ml::onnx::kernels {
namespace {

// A block is 12 rows by one 32-column panel: 24 accumulators, two panel loads and 12 broadcasts per step.
constexpr std::int64_t kPanel = 32;
constexpr int kRows = 12;
constexpr int kPairRows = 6;  // rows of a block over two panels

// Panel rows are fetched this many steps of k ahead: the hardware's own prefetchers follow one stream, while
// a block reads two (or four) lines a step from panels that live in L2. Measured here: 2-6% on products of a
// depth of 384 and more, nothing lost on shallow ones.
constexpr std::int64_t kPrefetchSteps = 8;

// Asks for the lines of the panel row `steps` ahead (one line for halves, two for floats). A prefetch never
// faults, so the rows past a panel's end (the next panel, or past the buffer) are harmless.
template <class W>
inline void prefetchPanelRow(const W* row) {
  _mm_prefetch(reinterpret_cast<const char*>(row + kPrefetchSteps * kPanel), _MM_HINT_T0);
  if constexpr (sizeof(W) == 4)
    _mm_prefetch(reinterpret_cast<const char*>(row + kPrefetchSteps * kPanel + 16), _MM_HINT_T0);
}

// Panels per column chunk: the chunk's panels (`bytes` of them) stay in the core's L2 cache while blocks of
// rows sweep them. Processors with AVX-512 have L2 caches of 1 MB or more and take chunks of 512 KB
// (measured: 3-5% faster than 256 KB on the encoder shapes) of an even count of panels, which the AVX-512
// kernel takes in pairs; the AVX2 kernel keeps 256 KB, within the 256 KB L2 of the oldest cores that run it.
template <class W>
std::int64_t panelsPerChunk(std::int64_t depth, std::int64_t bytes = 256 * 1024, bool pairs = false) {
  const std::int64_t fit =
      bytes / (std::max<std::int64_t>(depth, 1) * kPanel * static_cast<std::int64_t>(sizeof(W)));
  return pairs ? std::max<std::int64_t>(2, fit / 2 * 2) : std::max<std::int64_t>(1, fit);
}

// Sixteen panel values as floats: loaded, or widened from halves (the masked form of the conversion: GCC 12
// warns falsely about the plain one's undefined operand).
TONWICK_AVX512 inline __m512 load16(const float* p) {
  return _mm512_loadu_ps(p);
}
TONWICK_AVX512 inline __m512 load16(const std::uint16_t* p) {
  return _mm512_mask_cvtph_ps(_mm512_setzero_ps(), 0xFFFF,
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

template <int R, class W>
TONWICK_AVX512 inline void panelBlock(const float* a, std::int64_t lda, const W* panel, std::int64_t depth,
                                      const float* scale, const float* bias, float* c, std::int64_t ldc,
                                      __mmask16 m0, __mmask16 m1) {
  __m512 lo[R], hi[R];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k) {
    prefetchPanelRow(panel + k * kPanel);
    const __m512 b0 = load16(panel + k * kPanel);
    const __m512 b1 = load16(panel + k * kPanel + 16);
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

template <class W, int... Rs>
TONWICK_AVX512 void panelBlockOf(int rows, std::integer_sequence<int, Rs...>, const float* a,
                                 std::int64_t lda, const W* panel, std::int64_t depth, const float* scale,
                                 const float* bias, float* c, std::int64_t ldc, __mmask16 m0, __mmask16 m1) {
  ((rows == Rs + 1 ? panelBlock<Rs + 1>(a, lda, panel, depth, scale, bias, c, ldc, m0, m1) : void()), ...);
}

// Two adjacent panels at once: 6 rows by 64 columns, 24 accumulators fed by four panel loads and only 6
// broadcasts per step (12 rows by one panel need 12): fewer loads per multiply-add, a few percent more of the
// FMA peak on the long products. `second` is the next panel (depth * kPanel values on).
template <int R, class W>
TONWICK_AVX512 inline void panelPairBlock(const float* a, std::int64_t lda, const W* panel,
                                          std::int64_t depth, const float* scale, const float* bias, float* c,
                                          std::int64_t ldc, __mmask16 m2, __mmask16 m3) {
  const W* second = panel + depth * kPanel;
  __m512 acc[R][4];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k) {
    prefetchPanelRow(panel + k * kPanel);
    prefetchPanelRow(second + k * kPanel);
    const __m512 b0 = load16(panel + k * kPanel), b1 = load16(panel + k * kPanel + 16);
    const __m512 b2 = load16(second + k * kPanel), b3 = load16(second + k * kPanel + 16);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m512 x = _mm512_set1_ps(a[r * lda + k]);
      acc[r][0] = _mm512_fmadd_ps(x, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(x, b1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(x, b2, acc[r][2]);
      acc[r][3] = _mm512_fmadd_ps(x, b3, acc[r][3]);
    }
  }
  // The first panel is always whole; the second may end early (m2, m3).
  const __mmask16 masks[4] = {0xFFFF, 0xFFFF, m2, m3};
  __m512 b[4];
#pragma GCC unroll 4
  for (int v = 0; v < 4; ++v)
    b[v] = bias ? _mm512_maskz_loadu_ps(masks[v], bias + 16 * v) : _mm512_setzero_ps();
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    const __m512 f = _mm512_set1_ps(scale[r]);
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v)
      _mm512_mask_storeu_ps(c + r * ldc + 16 * v, masks[v], _mm512_fmadd_ps(acc[r][v], f, b[v]));
  }
}

template <class W, int... Rs>
TONWICK_AVX512 void panelPairBlockOf(int rows, std::integer_sequence<int, Rs...>, const float* a,
                                     std::int64_t lda, const W* panel, std::int64_t depth, const float* scale,
                                     const float* bias, float* c, std::int64_t ldc, __mmask16 m2,
                                     __mmask16 m3) {
  ((rows == Rs + 1 ? panelPairBlock<Rs + 1>(a, lda, panel, depth, scale, bias, c, ldc, m2, m3) : void()),
   ...);
}

// Rows in blocks of 12 against column chunks whose panels stay in the core's L2 cache while a block's rows
// (in L1) sweep them; each finished chunk of a block's rows goes through `finish` while still in cache.
template <class W>
TONWICK_AVX512 void panelProductAvx512(const MatrixView& a, const W* packed, std::int64_t cols,
                                       const float* scale, float alpha, const float* bias, float* out,
                                       std::int64_t ldo, const RowEpilogue* finish) {
  float alphas[kRows];
  std::fill_n(alphas, kRows, alpha);
  const std::int64_t depth = a.cols, panels = panelColumns(cols) / kPanel;
  const std::int64_t chunk = panelsPerChunk<W>(depth, 512 * 1024, true);
  for (std::int64_t p0 = 0; p0 < panels; p0 += chunk) {
    const std::int64_t p1 = std::min(panels, p0 + chunk);
    for (std::int64_t r0 = 0; r0 < a.rows; r0 += kRows) {
      const int rows = static_cast<int>(std::min<std::int64_t>(kRows, a.rows - r0));
      std::int64_t p = p0;
      // Pairs of panels, 6 rows at a time.
      for (; p + 1 < p1; p += 2) {
        const std::int64_t width = std::min(kPanel, cols - (p + 1) * kPanel);
        const auto m2 = static_cast<__mmask16>((1u << std::min<std::int64_t>(width, 16)) - 1u);
        const auto m3 = static_cast<__mmask16>((1u << std::clamp<std::int64_t>(width - 16, 0, 16)) - 1u);
        for (int h = 0; h < rows; h += kPairRows) {
          const std::int64_t r = r0 + h;
          panelPairBlockOf(std::min(kPairRows, rows - h), std::make_integer_sequence<int, kPairRows>{},
                           a.data + r * a.rowStride, a.rowStride, packed + p * depth * kPanel, depth,
                           scale ? scale + r : alphas, bias ? bias + p * kPanel : nullptr,
                           out + r * ldo + p * kPanel, ldo, m2, m3);
        }
      }
      // A last single panel: 12 rows by 32 columns.
      if (p < p1) {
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

// Eight panel values as floats (F16C widens halves).
TONWICK_AVX2 inline __m256 load8(const float* p) {
  return _mm256_loadu_ps(p);
}
TONWICK_AVX2 inline __m256 load8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <int R, class W>
TONWICK_AVX2 inline void halfPanelBlock(const float* a, std::int64_t lda, const W* panel, std::int64_t depth,
                                        const float* scale, const float* bias, float* c, std::int64_t ldc,
                                        int width) {
  __m256 lo[R], hi[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k) {
    const __m256 b0 = load8(panel + k * kPanel);
    const __m256 b1 = load8(panel + k * kPanel + 8);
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

template <class W, int... Rs>
TONWICK_AVX2 void halfPanelBlockOf(int rows, std::integer_sequence<int, Rs...>, const float* a,
                                   std::int64_t lda, const W* panel, std::int64_t depth, const float* scale,
                                   const float* bias, float* c, std::int64_t ldc, int width) {
  ((rows == Rs + 1 ? halfPanelBlock<Rs + 1>(a, lda, panel, depth, scale, bias, c, ldc, width) : void()), ...);
}

template <class W>
TONWICK_AVX2 void panelProductAvx2(const MatrixView& a, const W* packed, std::int64_t cols,
                                   const float* scale, float alpha, const float* bias, float* out,
                                   std::int64_t ldo, const RowEpilogue* finish) {
  float alphas[kRowsAvx2];
  std::fill_n(alphas, kRowsAvx2, alpha);
  const std::int64_t depth = a.cols, panels = panelColumns(cols) / kPanel, chunk = panelsPerChunk<W>(depth);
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
inline float widened(float x) {
  return x;
}
inline float widened(std::uint16_t x) {
  return halfToFloat(x);
}

template <class W>
void panelProductPortable(const MatrixView& a, const W* packed, std::int64_t cols, const float* scale,
                          float alpha, const float* bias, float* out, std::int64_t ldo,
                          const RowEpilogue* finish) {
  const std::int64_t depth = a.cols, panels = panelColumns(cols) / kPanel;
  float acc[kPanel];
  for (std::int64_t r = 0; r < a.rows; ++r) {
    const float* row = a.data + r * a.rowStride;
    const float f = scale ? scale[r] : alpha;
    for (std::int64_t p = 0; p < panels; ++p) {
      const W* panel = packed + p * depth * kPanel;
      std::fill_n(acc, kPanel, 0.0f);
      for (std::int64_t k = 0; k < depth; ++k) {
        const float x = row[k];
        for (std::int64_t j = 0; j < kPanel; ++j) acc[j] += x * widened(panel[k * kPanel + j]);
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

namespace {
// Packs columns [j0, j0 + 8) of a view whose columns are contiguous (element (k, j) at data[k + j *
// colStride]) into a panel, eight steps of k at a time through 8x8 transposes in registers; the last depth %
// 8 steps element by element. Attention's keys come this way (a head's [S, d] rows read as [d, S]): read one
// element at a time, packing them cost a fifth of the products that use them.
TONWICK_AVX2 void packTransposedColumns8(const float* data, std::int64_t depth, std::int64_t colStride,
                                         std::int64_t j0, float* panel, std::int64_t jj) {
  const float* col[8];
  for (int i = 0; i < 8; ++i) col[i] = data + (j0 + i) * colStride;
  std::int64_t k = 0;
  for (; k + 8 <= depth; k += 8) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(col[i] + k);
    __m256 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
      u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
      u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
      u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
      u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    float* dst = panel + k * kPanel + jj;
    for (int i = 0; i < 4; ++i) {
      _mm256_storeu_ps(dst + i * kPanel, _mm256_permute2f128_ps(u[i], u[i + 4], 0x20));
      _mm256_storeu_ps(dst + (i + 4) * kPanel, _mm256_permute2f128_ps(u[i], u[i + 4], 0x31));
    }
  }
  for (; k < depth; ++k)
    for (int i = 0; i < 8; ++i) panel[k * kPanel + jj + i] = col[i][k];
}

template <class W>
void packPanelsOf(const W* data, std::int64_t depth, std::int64_t cols, std::int64_t rowStride,
                  std::int64_t colStride, W* packed) {
  const std::int64_t panels = panelColumns(cols) / kPanel;
  for (std::int64_t p = 0; p < panels; ++p) {
    W* panel = packed + p * depth * kPanel;
    const std::int64_t width = std::min(kPanel, cols - p * kPanel);
    if (colStride == 1) {
      for (std::int64_t k = 0; k < depth; ++k) {
        const W* src = data + k * rowStride + p * kPanel;
        W* dst = panel + k * kPanel;
        std::copy_n(src, width, dst);
        std::fill(dst + width, dst + kPanel, W{0});
      }
      continue;
    }
    // Columns contiguous in memory (a transposed view): read each column in order, eight at a time where
    // a vector level is in use.
    std::int64_t vectorColumns = 0;
    if constexpr (std::is_same_v<W, float>)
      if (rowStride == 1 && kernelLevel() != KernelLevel::portable) {
        for (; vectorColumns + 8 <= width; vectorColumns += 8)
          packTransposedColumns8(data, depth, colStride, p * kPanel + vectorColumns, panel, vectorColumns);
      }
    for (std::int64_t jj = vectorColumns; jj < kPanel; ++jj) {
      if (jj >= width) {
        for (std::int64_t k = 0; k < depth; ++k) panel[k * kPanel + jj] = W{0};
        continue;
      }
      const W* src = data + (p * kPanel + jj) * colStride;
      for (std::int64_t k = 0; k < depth; ++k) panel[k * kPanel + jj] = src[k * rowStride];
    }
  }
}

// Whether the half-precision form of a level can run here (AVX2's needs F16C besides).
KernelLevel halfLevel(KernelLevel level) {
  if (level == KernelLevel::avx512 && !processorHasLevel(level)) level = KernelLevel::avx2;
  if (level == KernelLevel::avx2 && (!processorHasLevel(level) || !__builtin_cpu_supports("f16c")))
    level = KernelLevel::portable;
  return level;
}

// Half-precision panels against many rows (an encoder's 1500 positions): each chunk of panels is widened once
// into float32 panels that the float kernels then read for every block of rows, where the half-precision
// kernels widen every panel row again for every block (four conversions to 24 multiply-adds on AVX-512:
// float16 weights ran 10-20% slower than float32 ones). The weight stays in float16 in memory; a widened
// chunk (the kernel's L2 chunk, at most 512 KB) is kept by the calling thread.
constexpr std::int64_t kWidenRows = 2 * kRows;

// Products of many rows and some depth go to the matrix unit where it is in use (MatrixUnit.hpp).
bool onMatrixUnit(const MatrixView& a) {
  return a.rows >= kMatrixMinRows && a.cols >= kMatrixMinDepth && matrixUnitInUse();
}

void widenedPanelProduct(KernelLevel level, const MatrixView& a, const std::uint16_t* packed,
                         std::int64_t cols, const float* scale, float alpha, const float* bias, float* out,
                         std::int64_t ldo, const RowEpilogue* finish) {
  // The matrix unit splits the float16 values into its own form directly.
  if (level == KernelLevel::avx512 && onMatrixUnit(a))
    return matrixPanelProduct(a, packed, cols, scale, alpha, bias, out, ldo, finish);
  const std::int64_t depth = a.cols, panels = panelColumns(cols) / kPanel;
  const std::int64_t chunk = level == KernelLevel::avx512 ? panelsPerChunk<float>(depth, 512 * 1024, true)
                                                          : panelsPerChunk<float>(depth);
  thread_local PanelVector<float> widened;
  widened.resize(static_cast<std::size_t>(std::min(chunk, panels) * depth * kPanel));
  for (std::int64_t p0 = 0; p0 < panels; p0 += chunk) {
    const std::int64_t p1 = std::min(panels, p0 + chunk), c0 = p0 * kPanel;
    ml::halfToFloat(packed + p0 * depth * kPanel, widened.data(),
                    static_cast<std::size_t>((p1 - p0) * depth * kPanel));
    const std::int64_t width = std::min(cols, p1 * kPanel) - c0;
    const float* b = bias ? bias + c0 : nullptr;
    if (level == KernelLevel::avx512)
      panelProductAvx512(a, widened.data(), width, scale, alpha, b, out + c0, ldo, finish);
    else
      panelProductAvx2(a, widened.data(), width, scale, alpha, b, out + c0, ldo, finish);
  }
}

template <class W>
void panelProductOn(KernelLevel level, const MatrixView& a, const W* packed, std::int64_t cols,
                    const float* scale, float alpha, const float* bias, float* out, std::int64_t ldo,
                    const RowEpilogue* finish) {
  if (a.rows <= 0 || cols <= 0) return;
  if constexpr (std::is_same_v<W, std::uint16_t>) {
    level = halfLevel(level);
    if (level != KernelLevel::portable && a.rows >= kWidenRows && a.cols > 0)
      return widenedPanelProduct(level, a, packed, cols, scale, alpha, bias, out, ldo, finish);
  } else {
    if (level == KernelLevel::avx512 && !processorHasLevel(level)) level = KernelLevel::avx2;
    if (level == KernelLevel::avx2 && !processorHasLevel(level)) level = KernelLevel::portable;
  }
  switch (level) {
    case KernelLevel::avx512:
      if constexpr (std::is_same_v<W, float>)
        if (onMatrixUnit(a)) return matrixPanelProduct(a, packed, cols, scale, alpha, bias, out, ldo, finish);
      return panelProductAvx512(a, packed, cols, scale, alpha, bias, out, ldo, finish);
    case KernelLevel::avx2:
      return panelProductAvx2(a, packed, cols, scale, alpha, bias, out, ldo, finish);
    default:
      return panelProductPortable(a, packed, cols, scale, alpha, bias, out, ldo, finish);
  }
}
}  // namespace

void packPanels(const MatrixView& m, float* packed) {
  packPanelsOf(m.data, m.rows, m.cols, m.rowStride, m.colStride, packed);
}

void packHalfPanels(const HalfMatrixView& m, std::uint16_t* packed) {
  packPanelsOf(m.data, m.rows, m.cols, m.rowStride, m.colStride, packed);
}

void panelProduct(const MatrixView& a, const float* packedB, std::int64_t cols, const float* scale,
                  float alpha, float* out, std::int64_t ldo) {
  panelProductOn(kernelLevel(), a, packedB, cols, scale, alpha, nullptr, out, ldo, nullptr);
}

void panelProduct(const MatrixView& a, const float* packedB, std::int64_t cols, float alpha,
                  const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
  panelProductOn(kernelLevel(), a, packedB, cols, nullptr, alpha, bias, out, ldo, finish ? &finish : nullptr);
}

void panelProduct(const MatrixView& a, const std::uint16_t* packedB, std::int64_t cols, float alpha,
                  const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
  panelProductOn(kernelLevel(), a, packedB, cols, nullptr, alpha, bias, out, ldo, finish ? &finish : nullptr);
}

void panelProductAt(KernelLevel level, const MatrixView& a, const float* packedB, std::int64_t cols,
                    float alpha, const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
  panelProductOn(level, a, packedB, cols, nullptr, alpha, bias, out, ldo, finish ? &finish : nullptr);
}

void panelProductAt(KernelLevel level, const MatrixView& a, const std::uint16_t* packedB, std::int64_t cols,
                    float alpha, const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
  panelProductOn(level, a, packedB, cols, nullptr, alpha, bias, out, ldo, finish ? &finish : nullptr);
}

bool panelProductsFast() {
  return kernelLevel() != KernelLevel::portable;
}

}  // namespace ml::onnx::kernels

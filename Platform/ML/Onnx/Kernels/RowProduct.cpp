#include "Platform/ML/Onnx/Kernels/RowProduct.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/LaneSums.hpp"
#include "Platform/ML/Onnx/Kernels/SequenceAttention.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx::kernels {
namespace {

constexpr std::int64_t kPanel = 32;

inline float widen(float v) {
  return v;
}
inline float widen(std::uint16_t v) {
  return halfToFloat(v);
}

// The level a kernel on W runs at: the one asked for, lowered to what the processor has (float16 with AVX2
// needs F16C besides).
template <class W>
KernelLevel usableLevel(KernelLevel level) {
  if (level == KernelLevel::avx512 && !processorHasLevel(level)) level = KernelLevel::avx2;
  if (level == KernelLevel::avx2 &&
      (!processorHasLevel(level) || (std::is_same_v<W, std::uint16_t> && !__builtin_cpu_supports("f16c"))))
    level = KernelLevel::portable;
  return level;
}

// ---- AVX-512 ----

__attribute__((target("avx512f"))) inline __m512 load16(const float* p) {
  return _mm512_loadu_ps(p);
}
// Sixteen halves widened (the masked form: GCC 12 warns falsely on the plain one's undefined operand).
__attribute__((target("avx512f"))) inline __m512 load16(const std::uint16_t* p) {
  return _mm512_mask_cvtph_ps(_mm512_setzero_ps(), 0xFFFF,
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The lanes of `mask` loaded (widened from halves), the others zero.
__attribute__((target("avx512f"))) inline __m512 loadMasked16(const float* p, __mmask16 mask) {
  return _mm512_maskz_loadu_ps(mask, p);
}
__attribute__((target("avx512f"))) inline __m512 loadMasked16(const std::uint16_t* p, __mmask16 mask) {
  if (mask == 0xFFFF) return load16(p);
  alignas(32) std::uint16_t part[16] = {};
  for (int i = 0; i < 16; ++i)
    if ((mask >> i) & 1) part[i] = p[i];
  return load16(part);
}

// How far ahead of its reads a one-row kernel asks for the weight's lines, per stream, in bytes. A stream
// read alone is not fetched early enough by the core's own prefetchers to keep the memory busy; a few
// streams read side by side, each with a software prefetch some two kilobytes ahead, measured 0.7-0.9 of
// the time of one panel at a time with a prefetch one kilobyte ahead (bench/ML/StreamBench).
constexpr std::int64_t kAheadBytes = 2048;

// The rows of a against S panels side by side, the panels `stride` elements apart:
// sums[r * S * 32 + s * 32 + c] = sum_k a[r * lda + k] * panel[s * stride + k * 32 + c]. Every panel is a
// sequential stream of its own with its own prefetch; each column keeps one accumulator, summed in the
// order of k, and the S x R x 2 accumulators keep enough multiply-adds in flight.
template <int R, int S, class W>
__attribute__((target("avx512f,fma"))) void panelRowsAvx512(const float* a, std::int64_t lda, const W* panel,
                                                            std::int64_t stride, std::int64_t depth,
                                                            float* sums) {
  __m512 acc[S][R][2];
  for (int s = 0; s < S; ++s)
    for (int r = 0; r < R; ++r) acc[s][r][0] = acc[s][r][1] = _mm512_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k) {
    __m512 x[R];
    for (int r = 0; r < R; ++r) x[r] = _mm512_set1_ps(a[r * lda + k]);
    for (int s = 0; s < S; ++s) {
      const W* p = panel + s * stride + k * kPanel;
      const char* line = reinterpret_cast<const char*>(p) + kAheadBytes;
      _mm_prefetch(line, _MM_HINT_T0);
      if constexpr (sizeof(W) == 4) _mm_prefetch(line + 64, _MM_HINT_T0);
      const __m512 w0 = load16(p), w1 = load16(p + 16);
      for (int r = 0; r < R; ++r) {
        acc[s][r][0] = _mm512_fmadd_ps(x[r], w0, acc[s][r][0]);
        acc[s][r][1] = _mm512_fmadd_ps(x[r], w1, acc[s][r][1]);
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (int s = 0; s < S; ++s) {
      _mm512_storeu_ps(sums + (r * S + s) * kPanel, acc[s][r][0]);
      _mm512_storeu_ps(sums + (r * S + s) * kPanel + 16, acc[s][r][1]);
    }
}

// Panels side by side for `rows` rows: four for one row, two for more (the accumulators fill the registers).
constexpr int panelsAtOnce(int rows) {
  return rows == 1 ? 4 : 2;
}

template <int R, class W>
void panelRowsAvx512(const float* a, std::int64_t lda, const W* panel, std::int64_t panels,
                     std::int64_t depth, float* sums) {
  constexpr int S = panelsAtOnce(R);
  const std::int64_t stride = depth * kPanel;
  if (panels == S) return panelRowsAvx512<R, S>(a, lda, panel, stride, depth, sums);
  // Fewer panels (the last of a product): one at a time, their sums laid out as S would be.
  for (std::int64_t s = 0; s < panels; ++s) {
    alignas(64) float one[R * kPanel];
    panelRowsAvx512<R, 1>(a, lda, panel + s * stride, stride, depth, one);
    for (int r = 0; r < R; ++r) std::copy_n(one + r * kPanel, kPanel, sums + (r * S + s) * kPanel);
  }
}

// Up to panelsAtOnce(rows) panels of the product for `rows` rows (1 to 4); sums as above.
template <class W>
void panelRowsAvx512(const float* a, int rows, std::int64_t lda, const W* panel, std::int64_t panels,
                     std::int64_t depth, float* sums) {
  switch (rows) {
    case 1:
      return panelRowsAvx512<1>(a, lda, panel, panels, depth, sums);
    case 2:
      return panelRowsAvx512<2>(a, lda, panel, panels, depth, sums);
    case 3:
      return panelRowsAvx512<3>(a, lda, panel, panels, depth, sums);
    default:
      return panelRowsAvx512<4>(a, lda, panel, panels, depth, sums);
  }
}

__attribute__((target("avx2,fma"))) inline float reduce8(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// The sum of the lanes (through memory: GCC 12 warns falsely on the undefined operand of the extractions).
__attribute__((target("avx512f,avx2,fma"))) inline float reduce16(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  return reduce8(_mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8)));
}

// The dots of N rows (anywhere) with x: two accumulators per row (alternate 16-element blocks), the tail of
// a row (depth % 16) in plain code, each row's lines asked for kAheadBytes ahead of its reads.
template <int N, class W>
__attribute__((target("avx512f,avx2,fma"))) void dotRowsAvx512(const W* const* rows, std::int64_t depth,
                                                               const float* x, float* const* out) {
  const std::int64_t body = depth / 16 * 16;
  __m512 acc[N][2];
  for (auto& row : acc) row[0] = row[1] = _mm512_setzero_ps();
  std::int64_t k = 0;
  for (; k + 32 <= body; k += 32) {
    const __m512 x0 = _mm512_loadu_ps(x + k), x1 = _mm512_loadu_ps(x + k + 16);
    for (int r = 0; r < N; ++r) {
      const W* p = rows[r] + k;
      const char* line = reinterpret_cast<const char*>(p) + kAheadBytes;
      _mm_prefetch(line, _MM_HINT_T0);
      if constexpr (sizeof(W) == 4) _mm_prefetch(line + 64, _MM_HINT_T0);
      acc[r][0] = _mm512_fmadd_ps(load16(p), x0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(load16(p + 16), x1, acc[r][1]);
    }
  }
  for (; k < body; k += 16) {
    const __m512 x0 = _mm512_loadu_ps(x + k);
    for (int r = 0; r < N; ++r) acc[r][0] = _mm512_fmadd_ps(load16(rows[r] + k), x0, acc[r][0]);
  }
  for (int r = 0; r < N; ++r) {
    float s = reduce16(_mm512_add_ps(acc[r][0], acc[r][1]));
    for (std::int64_t t = body; t < depth; ++t) s += widen(rows[r][t]) * x[t];
    *out[r] = s;
  }
}

// 64 columns (four vectors) at a time, then single vectors, then a masked last one.
__attribute__((target("avx512f,fma"))) void rowTimesMatrixAvx512(const float* x, std::int64_t depth,
                                                                 const float* b, std::int64_t ldb,
                                                                 std::int64_t cols, float* out) {
  std::int64_t j = 0;
  for (; j + 64 <= cols; j += 64) {
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (std::int64_t k = 0; k < depth; ++k) {
      const __m512 xk = _mm512_set1_ps(x[k]);
      const float* row = b + k * ldb + j;
      for (int v = 0; v < 4; ++v) acc[v] = _mm512_fmadd_ps(xk, _mm512_loadu_ps(row + 16 * v), acc[v]);
    }
    for (int v = 0; v < 4; ++v) _mm512_storeu_ps(out + j + 16 * v, acc[v]);
  }
  for (; j < cols; j += 16) {
    const auto mask = static_cast<__mmask16>((1u << std::min<std::int64_t>(16, cols - j)) - 1u);
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + 2 <= depth; k += 2) {
      acc0 = _mm512_fmadd_ps(_mm512_set1_ps(x[k]), _mm512_maskz_loadu_ps(mask, b + k * ldb + j), acc0);
      acc1 =
          _mm512_fmadd_ps(_mm512_set1_ps(x[k + 1]), _mm512_maskz_loadu_ps(mask, b + (k + 1) * ldb + j), acc1);
    }
    if (k < depth)
      acc0 = _mm512_fmadd_ps(_mm512_set1_ps(x[k]), _mm512_maskz_loadu_ps(mask, b + k * ldb + j), acc0);
    _mm512_mask_storeu_ps(out + j, mask, _mm512_add_ps(acc0, acc1));
  }
}

// One key row of a head against its query: sixteen lanes of partial sums (a masked last vector).
template <class K>
__attribute__((target("avx512f,fma"))) inline __m512 headDot16(const K* key, const float* q,
                                                               std::int64_t depth) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  std::int64_t j = 0;
  for (; j + 32 <= depth; j += 32) {
    acc0 = _mm512_fmadd_ps(load16(key + j), _mm512_loadu_ps(q + j), acc0);
    acc1 = _mm512_fmadd_ps(load16(key + j + 16), _mm512_loadu_ps(q + j + 16), acc1);
  }
  for (; j < depth; j += 16) {
    const auto mask = static_cast<__mmask16>((1u << std::min<std::int64_t>(16, depth - j)) - 1u);
    acc0 = _mm512_fmadd_ps(loadMasked16(key + j, mask), _mm512_maskz_loadu_ps(mask, q + j), acc0);
  }
  return _mm512_add_ps(acc0, acc1);
}

// Position by position, four heads' dots reduced together.
template <class K>
__attribute__((target("avx512f,avx2,fma"))) void headDotsAvx512(std::int64_t heads, const K* const* keys,
                                                                std::int64_t positions, std::int64_t depth,
                                                                std::int64_t ldk, const float* const* q,
                                                                float* const* out) {
  alignas(64) float lanes[16];
  for (std::int64_t s = 0; s < positions; ++s) {
    std::int64_t h = 0;
    for (; h + 4 <= heads; h += 4) {
      _mm512_store_ps(lanes, reduce4x16(headDot16(keys[h] + s * ldk, q[h], depth),
                                        headDot16(keys[h + 1] + s * ldk, q[h + 1], depth),
                                        headDot16(keys[h + 2] + s * ldk, q[h + 2], depth),
                                        headDot16(keys[h + 3] + s * ldk, q[h + 3], depth)));
      for (int g = 0; g < 4; ++g) out[h + g][s] = lanes[4 * g];
    }
    for (; h < heads; ++h) out[h][s] = reduce16(headDot16(keys[h] + s * ldk, q[h], depth));
  }
}

// Every head's sums kept in its output row (a few kilobytes, in the core's first cache) while the value rows
// go by once.
template <class V>
__attribute__((target("avx512f,fma"))) void headSumsAvx512(std::int64_t heads, const float* const* weights,
                                                           std::int64_t positions, const V* const* values,
                                                           std::int64_t ldv, std::int64_t depth,
                                                           float* const* out) {
  for (std::int64_t h = 0; h < heads; ++h) std::fill(out[h], out[h] + depth, 0.0f);
  for (std::int64_t s = 0; s < positions; ++s)
    for (std::int64_t h = 0; h < heads; ++h) {
      const __m512 w = _mm512_set1_ps(weights[h][s]);
      const V* row = values[h] + s * ldv;
      float* o = out[h];
      std::int64_t j = 0;
      for (; j + 16 <= depth; j += 16)
        _mm512_storeu_ps(o + j, _mm512_fmadd_ps(w, load16(row + j), _mm512_loadu_ps(o + j)));
      if (j < depth) {
        const auto mask = static_cast<__mmask16>((1u << (depth - j)) - 1u);
        _mm512_mask_storeu_ps(
            o + j, mask, _mm512_fmadd_ps(w, loadMasked16(row + j, mask), _mm512_maskz_loadu_ps(mask, o + j)));
      }
    }
}

// ---- every head's row against its own block of a matrix ----

// Every line of [p, p + count), asked for ahead of its reads.
template <class T>
inline void fetchLines(const T* p, std::int64_t count) {
  const auto first = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{63};
  const auto last = reinterpret_cast<std::uintptr_t>(p + count) - 1;
  for (std::uintptr_t line = first; line <= last; line += 64)
    _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
}

// Rows of a block to ask for ahead when every row gives `bytes` to the reads.
inline std::int64_t rowsAheadFor(std::int64_t bytes) {
  return std::max<std::int64_t>(1, (kAheadBytes + bytes - 1) / std::max<std::int64_t>(bytes, 1));
}

// Columns [j, j + 16 V) of G heads (the last vector cut to `last` when Tail), all in registers while the
// blocks' rows go by.
template <int G, int V, bool Tail, class B>
__attribute__((target("avx512f,avx2,fma"))) void headRowsChunkAvx512(const float* const* x, const B* const* b,
                                                                     std::int64_t depth, std::int64_t ldb,
                                                                     std::int64_t j, __mmask16 last,
                                                                     float* const* out) {
  __m512 acc[G][V];
  for (int g = 0; g < G; ++g)
    for (int v = 0; v < V; ++v) acc[g][v] = _mm512_setzero_ps();
  const std::int64_t ahead = rowsAheadFor(G * 16 * V * static_cast<std::int64_t>(sizeof(B)));
  for (std::int64_t k = 0; k < depth; ++k) {
    if (k + ahead < depth)
      for (int g = 0; g < G; ++g) fetchLines(b[g] + (k + ahead) * ldb + j, 16 * V);
    for (int g = 0; g < G; ++g) {
      const __m512 w = _mm512_set1_ps(x[g][k]);
      const B* row = b[g] + k * ldb + j;
      for (int v = 0; v < V; ++v)
        acc[g][v] = _mm512_fmadd_ps(
            w, Tail && v == V - 1 ? loadMasked16(row + 16 * v, last) : load16(row + 16 * v), acc[g][v]);
    }
  }
  for (int g = 0; g < G; ++g)
    for (int v = 0; v < V; ++v)
      _mm512_mask_storeu_ps(out[g] + j + 16 * v, Tail && v == V - 1 ? last : static_cast<__mmask16>(0xFFFF),
                            acc[g][v]);
}

template <int G, int V, class B>
void headRowsChunkAvx512(bool tail, const float* const* x, const B* const* b, std::int64_t depth,
                         std::int64_t ldb, std::int64_t j, __mmask16 last, float* const* out) {
  if (tail)
    headRowsChunkAvx512<G, V, true>(x, b, depth, ldb, j, last, out);
  else
    headRowsChunkAvx512<G, V, false>(x, b, depth, ldb, j, last, out);
}

// Narrow blocks (at most four vectors of columns: a head's share of the value weights) go up to six heads
// together, row by row; wide ones (a head's rows of the transposed key weights) one head at a time, in
// chunks of at most sixteen vectors. Either way no more than 24 accumulators.
template <class B>
void headRowsTimesMatrixAvx512(std::int64_t heads, const float* const* x, std::int64_t depth,
                               const B* const* b, std::int64_t ldb, std::int64_t cols, float* const* out) {
  const std::int64_t vectors = (cols + 15) / 16;
  const bool tailCut = cols % 16 != 0;
  const auto last = static_cast<__mmask16>(tailCut ? (1u << (cols % 16)) - 1u : 0xFFFFu);
  if (vectors == 4) {
    for (std::int64_t h = 0; h < heads;) {
      const std::int64_t g = std::min<std::int64_t>(6, heads - h);
      switch (g) {
        case 1:
          headRowsChunkAvx512<1, 4>(tailCut, x + h, b + h, depth, ldb, 0, last, out + h);
          break;
        case 2:
          headRowsChunkAvx512<2, 4>(tailCut, x + h, b + h, depth, ldb, 0, last, out + h);
          break;
        case 3:
          headRowsChunkAvx512<3, 4>(tailCut, x + h, b + h, depth, ldb, 0, last, out + h);
          break;
        case 4:
          headRowsChunkAvx512<4, 4>(tailCut, x + h, b + h, depth, ldb, 0, last, out + h);
          break;
        case 5:
          headRowsChunkAvx512<5, 4>(tailCut, x + h, b + h, depth, ldb, 0, last, out + h);
          break;
        default:
          headRowsChunkAvx512<6, 4>(tailCut, x + h, b + h, depth, ldb, 0, last, out + h);
      }
      h += g;
    }
    return;
  }
  for (std::int64_t h = 0; h < heads; ++h)
    for (std::int64_t v = 0; v < vectors;) {
      const std::int64_t left = vectors - v, j = 16 * v;
      const std::int64_t take = left >= 16 ? 16 : left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
      const bool tail = tailCut && v + take == vectors;
      switch (take) {
        case 16:
          headRowsChunkAvx512<1, 16>(tail, x + h, b + h, depth, ldb, j, last, out + h);
          break;
        case 8:
          headRowsChunkAvx512<1, 8>(tail, x + h, b + h, depth, ldb, j, last, out + h);
          break;
        case 4:
          headRowsChunkAvx512<1, 4>(tail, x + h, b + h, depth, ldb, j, last, out + h);
          break;
        case 2:
          headRowsChunkAvx512<1, 2>(tail, x + h, b + h, depth, ldb, j, last, out + h);
          break;
        default:
          headRowsChunkAvx512<1, 1>(tail, x + h, b + h, depth, ldb, j, last, out + h);
      }
      v += take;
    }
}

// ---- AVX2 with FMA (and F16C for halves) ----

__attribute__((target("avx2,fma"))) inline __m256 load8(const float* p) {
  return _mm256_loadu_ps(p);
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// One or two rows against S panels side by side (sixteen registers hold no more than eight accumulators):
// four vectors per row and panel, one accumulator each summed in the order of k, every panel a stream with
// its own prefetch. sums as panelRowsAvx512's.
template <int R, int S, class W>
__attribute__((target("avx2,fma,f16c"))) void panelRowsAvx2(const float* a, std::int64_t lda, const W* panel,
                                                            std::int64_t stride, std::int64_t depth,
                                                            float* sums) {
  __m256 acc[S][R][4];
  for (int s = 0; s < S; ++s)
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < 4; ++v) acc[s][r][v] = _mm256_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k)
    for (int s = 0; s < S; ++s) {
      const W* p = panel + s * stride + k * kPanel;
      const char* line = reinterpret_cast<const char*>(p) + kAheadBytes;
      _mm_prefetch(line, _MM_HINT_T0);
      if constexpr (sizeof(W) == 4) _mm_prefetch(line + 64, _MM_HINT_T0);
      for (int v = 0; v < 4; ++v) {
        const __m256 wv = load8(p + 8 * v);
        for (int r = 0; r < R; ++r)
          acc[s][r][v] = _mm256_fmadd_ps(_mm256_set1_ps(a[r * lda + k]), wv, acc[s][r][v]);
      }
    }
  for (int r = 0; r < R; ++r)
    for (int s = 0; s < S; ++s)
      for (int v = 0; v < 4; ++v) _mm256_storeu_ps(sums + (r * S + s) * kPanel + 8 * v, acc[s][r][v]);
}

// Panels side by side with AVX2: two for one row, one for more (their rows go two at a time).
constexpr int panelsAtOnceAvx2(int rows) {
  return rows == 1 ? 2 : 1;
}

template <class W>
void panelRowsAvx2(const float* a, int rows, std::int64_t lda, const W* panel, std::int64_t panels,
                   std::int64_t depth, float* sums) {
  const std::int64_t stride = depth * kPanel;
  if (rows == 1) {
    if (panels == 2) return panelRowsAvx2<1, 2>(a, lda, panel, stride, depth, sums);
    return panelRowsAvx2<1, 1>(a, lda, panel, stride, depth, sums);
  }
  for (int r = 0; r < rows; r += 2) {
    if (rows - r >= 2)
      panelRowsAvx2<2, 1>(a + r * lda, lda, panel, stride, depth, sums + r * kPanel);
    else
      panelRowsAvx2<1, 1>(a + r * lda, lda, panel, stride, depth, sums + r * kPanel);
  }
}

// The dots of N rows (anywhere) with x: two accumulators per row (alternate 8-element blocks), the tail in
// plain code, each row's lines asked for kAheadBytes ahead of its reads.
template <int N, class W>
__attribute__((target("avx2,fma,f16c"))) void dotRowsAvx2(const W* const* rows, std::int64_t depth,
                                                          const float* x, float* const* out) {
  const std::int64_t body = depth / 8 * 8;
  __m256 acc[N][2];
  for (auto& row : acc) row[0] = row[1] = _mm256_setzero_ps();
  std::int64_t k = 0;
  for (; k + 16 <= body; k += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + k), x1 = _mm256_loadu_ps(x + k + 8);
    for (int r = 0; r < N; ++r) {
      const W* p = rows[r] + k;
      _mm_prefetch(reinterpret_cast<const char*>(p) + kAheadBytes, _MM_HINT_T0);
      acc[r][0] = _mm256_fmadd_ps(load8(p), x0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(load8(p + 8), x1, acc[r][1]);
    }
  }
  for (; k < body; k += 8) {
    const __m256 x0 = _mm256_loadu_ps(x + k);
    for (int r = 0; r < N; ++r) acc[r][0] = _mm256_fmadd_ps(load8(rows[r] + k), x0, acc[r][0]);
  }
  for (int r = 0; r < N; ++r) {
    float s = reduce8(_mm256_add_ps(acc[r][0], acc[r][1]));
    for (std::int64_t t = body; t < depth; ++t) s += widen(rows[r][t]) * x[t];
    *out[r] = s;
  }
}

__attribute__((target("avx2,fma"))) void rowTimesMatrixAvx2(const float* x, std::int64_t depth,
                                                            const float* b, std::int64_t ldb,
                                                            std::int64_t cols, float* out) {
  std::int64_t j = 0;
  for (; j + 32 <= cols; j += 32) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (std::int64_t k = 0; k < depth; ++k) {
      const __m256 xk = _mm256_set1_ps(x[k]);
      const float* row = b + k * ldb + j;
      for (int v = 0; v < 4; ++v) acc[v] = _mm256_fmadd_ps(xk, _mm256_loadu_ps(row + 8 * v), acc[v]);
    }
    for (int v = 0; v < 4; ++v) _mm256_storeu_ps(out + j + 8 * v, acc[v]);
  }
  for (; j + 8 <= cols; j += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < depth; ++k)
      acc = _mm256_fmadd_ps(_mm256_set1_ps(x[k]), _mm256_loadu_ps(b + k * ldb + j), acc);
    _mm256_storeu_ps(out + j, acc);
  }
  for (; j < cols; ++j) {
    float s = 0;
    for (std::int64_t k = 0; k < depth; ++k) s += x[k] * b[k * ldb + j];
    out[j] = s;
  }
}

template <class K>
__attribute__((target("avx2,fma,f16c"))) void headDotsAvx2(std::int64_t heads, const K* const* keys,
                                                           std::int64_t positions, std::int64_t depth,
                                                           std::int64_t ldk, const float* const* q,
                                                           float* const* out) {
  const std::int64_t body = depth / 8 * 8;
  for (std::int64_t s = 0; s < positions; ++s)
    for (std::int64_t h = 0; h < heads; ++h) {
      const K* key = keys[h] + s * ldk;
      const float* x = q[h];
      __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
      std::int64_t j = 0;
      for (; j + 16 <= body; j += 16) {
        acc0 = _mm256_fmadd_ps(load8(key + j), _mm256_loadu_ps(x + j), acc0);
        acc1 = _mm256_fmadd_ps(load8(key + j + 8), _mm256_loadu_ps(x + j + 8), acc1);
      }
      for (; j < body; j += 8) acc0 = _mm256_fmadd_ps(load8(key + j), _mm256_loadu_ps(x + j), acc0);
      float sum = reduce8(_mm256_add_ps(acc0, acc1));
      // Explicit multiply-adds: the same instructions for float32 and float16 keys.
      for (; j < depth; ++j) sum = std::fma(widen(key[j]), x[j], sum);
      out[h][s] = sum;
    }
}

template <class V>
__attribute__((target("avx2,fma,f16c"))) void headSumsAvx2(std::int64_t heads, const float* const* weights,
                                                           std::int64_t positions, const V* const* values,
                                                           std::int64_t ldv, std::int64_t depth,
                                                           float* const* out) {
  for (std::int64_t h = 0; h < heads; ++h) std::fill(out[h], out[h] + depth, 0.0f);
  for (std::int64_t s = 0; s < positions; ++s)
    for (std::int64_t h = 0; h < heads; ++h) {
      const float ws = weights[h][s];
      const __m256 w = _mm256_set1_ps(ws);
      const V* row = values[h] + s * ldv;
      float* o = out[h];
      std::int64_t j = 0;
      for (; j + 8 <= depth; j += 8)
        _mm256_storeu_ps(o + j, _mm256_fmadd_ps(w, load8(row + j), _mm256_loadu_ps(o + j)));
      for (; j < depth; ++j) o[j] = std::fma(ws, widen(row[j]), o[j]);
    }
}

// One head at a time, eight vectors (64 columns) of it in registers while its block's rows go by; the
// columns past the last whole vector in plain code.
template <class B>
__attribute__((target("avx2,fma,f16c"))) void headRowsTimesMatrixAvx2(std::int64_t heads,
                                                                      const float* const* x,
                                                                      std::int64_t depth, const B* const* b,
                                                                      std::int64_t ldb, std::int64_t cols,
                                                                      float* const* out) {
  const std::int64_t whole = cols / 8 * 8;
  for (std::int64_t h = 0; h < heads; ++h) {
    for (std::int64_t j = 0; j < whole; j += 64) {
      const int count = static_cast<int>(std::min<std::int64_t>(8, (whole - j) / 8));
      __m256 acc[8];
      for (auto& a : acc) a = _mm256_setzero_ps();
      const std::int64_t ahead = rowsAheadFor(8 * count * static_cast<std::int64_t>(sizeof(B)));
      for (std::int64_t k = 0; k < depth; ++k) {
        if (k + ahead < depth) fetchLines(b[h] + (k + ahead) * ldb + j, 8 * count);
        const __m256 w = _mm256_set1_ps(x[h][k]);
        const B* row = b[h] + k * ldb + j;
        for (int v = 0; v < count; ++v) acc[v] = _mm256_fmadd_ps(w, load8(row + 8 * v), acc[v]);
      }
      for (int v = 0; v < count; ++v) _mm256_storeu_ps(out[h] + j + 8 * v, acc[v]);
    }
    for (std::int64_t j = whole; j < cols; ++j) {
      float sum = 0;
      for (std::int64_t k = 0; k < depth; ++k) sum = std::fma(x[h][k], widen(b[h][k * ldb + j]), sum);
      out[h][j] = sum;
    }
  }
}

// ---- plain C++ ----

template <class W>
void panelRowsPortable(const float* a, int rows, std::int64_t lda, const W* panel, std::int64_t depth,
                       float* sums) {
  std::fill(sums, sums + rows * kPanel, 0.0f);
  for (std::int64_t k = 0; k < depth; ++k) {
    float w[kPanel];
    for (std::int64_t c = 0; c < kPanel; ++c) w[c] = widen(panel[k * kPanel + c]);
    for (int r = 0; r < rows; ++r) {
      const float x = a[r * lda + k];
      for (std::int64_t c = 0; c < kPanel; ++c) sums[r * kPanel + c] += x * w[c];
    }
  }
}

template <class W>
void rowDotsPortable(const W* w, std::int64_t rows, std::int64_t depth, std::int64_t ldw, const float* x,
                     float* out) {
  for (std::int64_t i = 0; i < rows; ++i) {
    float s = 0;
    for (std::int64_t k = 0; k < depth; ++k) s += widen(w[i * ldw + k]) * x[k];
    out[i] = s;
  }
}

void rowTimesMatrixPortable(const float* x, std::int64_t depth, const float* b, std::int64_t ldb,
                            std::int64_t cols, float* out) {
  std::fill(out, out + cols, 0.0f);
  for (std::int64_t k = 0; k < depth; ++k)
    for (std::int64_t j = 0; j < cols; ++j) out[j] += x[k] * b[k * ldb + j];
}

template <class K>
void headDotsPortable(std::int64_t heads, const K* const* keys, std::int64_t positions, std::int64_t depth,
                      std::int64_t ldk, const float* const* q, float* const* out) {
  for (std::int64_t s = 0; s < positions; ++s)
    for (std::int64_t h = 0; h < heads; ++h) {
      float sum = 0;
      for (std::int64_t j = 0; j < depth; ++j) sum += widen(keys[h][s * ldk + j]) * q[h][j];
      out[h][s] = sum;
    }
}

template <class V>
void headSumsPortable(std::int64_t heads, const float* const* weights, std::int64_t positions,
                      const V* const* values, std::int64_t ldv, std::int64_t depth, float* const* out) {
  for (std::int64_t h = 0; h < heads; ++h) std::fill(out[h], out[h] + depth, 0.0f);
  for (std::int64_t s = 0; s < positions; ++s)
    for (std::int64_t h = 0; h < heads; ++h)
      for (std::int64_t j = 0; j < depth; ++j) out[h][j] += weights[h][s] * widen(values[h][s * ldv + j]);
}

template <class B>
void headRowsTimesMatrixPortable(std::int64_t heads, const float* const* x, std::int64_t depth,
                                 const B* const* b, std::int64_t ldb, std::int64_t cols, float* const* out) {
  for (std::int64_t h = 0; h < heads; ++h) {
    std::fill(out[h], out[h] + cols, 0.0f);
    for (std::int64_t k = 0; k < depth; ++k)
      for (std::int64_t j = 0; j < cols; ++j) out[h][j] += x[h][k] * widen(b[h][k * ldb + j]);
  }
}

// ---- drivers ----

// Panels [p0, p1) of the product, for every row of a: on AVX-512 several panels at a time (each a stream of
// its own), elsewhere one.
template <class W>
void fewRowPanels(KernelLevel level, const MatrixView& a, const W* packed, std::int64_t p0, std::int64_t p1,
                  std::int64_t cols, float alpha, const float* bias, float* out, std::int64_t ldo,
                  const RowEpilogue* finish) {
  const std::int64_t depth = a.cols;
  constexpr std::int64_t kMostAtOnce = 4;
  for (std::int64_t i = 0; i < a.rows; i += kFewRows) {
    const int rows = static_cast<int>(std::min(kFewRows, a.rows - i));
    const std::int64_t atOnce = level == KernelLevel::avx512 ? panelsAtOnce(rows)
                                : level == KernelLevel::avx2 ? panelsAtOnceAvx2(rows)
                                                             : 1;
    const float* x = a.data + i * a.rowStride;
    for (std::int64_t p = p0; p < p1; p += atOnce) {
      const std::int64_t panels = std::min(atOnce, p1 - p);
      // Row r's sums for the group's columns at sums[r * atOnce * 32].
      alignas(64) float sums[kFewRows * kMostAtOnce * kPanel];
      const W* panel = packed + p * depth * kPanel;
      if (depth == 0)
        std::fill(sums, sums + rows * atOnce * kPanel, 0.0f);
      else if (level == KernelLevel::avx512)
        panelRowsAvx512(x, rows, a.rowStride, panel, panels, depth, sums);
      else if (level == KernelLevel::avx2)
        panelRowsAvx2(x, rows, a.rowStride, panel, panels, depth, sums);
      else
        panelRowsPortable(x, rows, a.rowStride, panel, depth, sums);
      const std::int64_t first = p * kPanel, width = std::min(panels * kPanel, cols - first);
      for (int r = 0; r < rows; ++r) {
        float* o = out + (i + r) * ldo + first;
        const float* s = sums + r * atOnce * kPanel;
        if (bias)
          for (std::int64_t c = 0; c < width; ++c) o[c] = alpha * s[c] + bias[first + c];
        else
          for (std::int64_t c = 0; c < width; ++c) o[c] = alpha * s[c];
        // The activation and residual while the group's columns are still in the first-level cache.
        if (finish) (*finish)(o, static_cast<std::size_t>(width));
      }
    }
  }
}

template <class W>
void fewRowsOn(KernelLevel level, bool threaded, const MatrixView& a, const W* packed, std::int64_t cols,
               float alpha, const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
  if (a.rows <= 0 || cols <= 0) return;
  level = usableLevel<W>(level);
  const RowEpilogue* f = finish ? &finish : nullptr;
  const std::int64_t panels = panelColumns(cols) / kPanel;
  // Chunks of at least 256K weight elements (less is not worth waking a thread), in whole groups of the
  // panels the kernels read side by side.
  const std::int64_t grain = std::max<std::int64_t>(
      4, ((std::int64_t{1} << 18) / std::max<std::int64_t>(a.cols * kPanel, 1) + 3) / 4 * 4);
  if (!threaded || panels < 2 * grain) {
    fewRowPanels(level, a, packed, 0, panels, cols, alpha, bias, out, ldo, f);
    return;
  }
  parallelFor(panels, grain, [&](std::int64_t p0, std::int64_t p1) {
    fewRowPanels(level, a, packed, p0, p1, cols, alpha, bias, out, ldo, f);
  });
}

// The rows cut into four parts read side by side, RowsEach rows of each at a time by Group (four sequential
// streams: 0.85-0.9 of the time of one stream over a 51865-row embedding); the rows the parts leave one at a
// time by One.
template <std::int64_t RowsEach, auto Group, auto One, class W>
void rowDotsInParts(const W* w, std::int64_t rows, std::int64_t depth, std::int64_t ldw, const float* x,
                    float* out) {
  constexpr std::int64_t kStreams = 4;
  const std::int64_t part = rows / (kStreams * RowsEach) * RowsEach;
  const W* from[kStreams * RowsEach];
  float* to[kStreams * RowsEach];
  for (std::int64_t i = 0; i < part; i += RowsEach) {
    for (std::int64_t s = 0; s < kStreams; ++s)
      for (std::int64_t r = 0; r < RowsEach; ++r) {
        const std::int64_t row = s * part + i + r;
        from[s * RowsEach + r] = w + row * ldw;
        to[s * RowsEach + r] = out + row;
      }
    Group(from, depth, x, to);
  }
  for (std::int64_t i = kStreams * part; i < rows; ++i) {
    from[0] = w + i * ldw;
    to[0] = out + i;
    One(from, depth, x, to);
  }
}

template <class W>
void rowDotsOn(KernelLevel level, const W* w, std::int64_t rows, std::int64_t depth, std::int64_t ldw,
               const float* x, float* out) {
  switch (usableLevel<W>(level)) {
    case KernelLevel::avx512:  // two rows of each part at a time
      return rowDotsInParts<2, dotRowsAvx512<8, W>, dotRowsAvx512<1, W>>(w, rows, depth, ldw, x, out);
    case KernelLevel::avx2:
      return rowDotsInParts<1, dotRowsAvx2<4, W>, dotRowsAvx2<1, W>>(w, rows, depth, ldw, x, out);
    default:
      return rowDotsPortable(w, rows, depth, ldw, x, out);
  }
}

template <class W>
void rowDotsThreaded(const W* w, std::int64_t rows, std::int64_t depth, std::int64_t ldw, const float* x,
                     float* out) {
  const KernelLevel level = kernelLevel();
  // Blocks of rows holding at least 256K weight elements (a multiple of four rows).
  const std::int64_t grain =
      std::max<std::int64_t>(4, ((std::int64_t{1} << 18) / std::max<std::int64_t>(depth, 1) + 3) / 4 * 4);
  if (rows < 2 * grain) return rowDotsOn(level, w, rows, depth, ldw, x, out);
  parallelFor((rows + grain - 1) / grain, 1, [&](std::int64_t b0, std::int64_t b1) {
    const std::int64_t r0 = b0 * grain, r1 = std::min(rows, b1 * grain);
    rowDotsOn(level, w + r0 * ldw, r1 - r0, depth, ldw, x, out + r0);
  });
}

}  // namespace

void fewRowProduct(const MatrixView& a, const float* packedB, std::int64_t cols, float alpha,
                   const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
  fewRowsOn(kernelLevel(), true, a, packedB, cols, alpha, bias, out, ldo, finish);
}

void fewRowProduct(const MatrixView& a, const std::uint16_t* packedB, std::int64_t cols, float alpha,
                   const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
  fewRowsOn(kernelLevel(), true, a, packedB, cols, alpha, bias, out, ldo, finish);
}

void fewRowProductAt(KernelLevel level, const MatrixView& a, const float* packedB, std::int64_t cols,
                     float alpha, const float* bias, float* out, std::int64_t ldo,
                     const RowEpilogue& finish) {
  fewRowsOn(level, false, a, packedB, cols, alpha, bias, out, ldo, finish);
}

void fewRowProductAt(KernelLevel level, const MatrixView& a, const std::uint16_t* packedB, std::int64_t cols,
                     float alpha, const float* bias, float* out, std::int64_t ldo,
                     const RowEpilogue& finish) {
  fewRowsOn(level, false, a, packedB, cols, alpha, bias, out, ldo, finish);
}

void rowDots(const float* w, std::int64_t rows, std::int64_t depth, std::int64_t ldw, const float* x,
             float* out) {
  rowDotsThreaded(w, rows, depth, ldw, x, out);
}

void rowDots(const std::uint16_t* w, std::int64_t rows, std::int64_t depth, std::int64_t ldw, const float* x,
             float* out) {
  rowDotsThreaded(w, rows, depth, ldw, x, out);
}

void rowTimesMatrix(const float* x, std::int64_t depth, const float* b, std::int64_t ldb, std::int64_t cols,
                    float* out) {
  rowTimesMatrixAt(kernelLevel(), x, depth, b, ldb, cols, out);
}

void rowTimesMatrixAt(KernelLevel level, const float* x, std::int64_t depth, const float* b, std::int64_t ldb,
                      std::int64_t cols, float* out) {
  switch (usableLevel<float>(level)) {
    case KernelLevel::avx512:
      return rowTimesMatrixAvx512(x, depth, b, ldb, cols, out);
    case KernelLevel::avx2:
      return rowTimesMatrixAvx2(x, depth, b, ldb, cols, out);
    default:
      return rowTimesMatrixPortable(x, depth, b, ldb, cols, out);
  }
}

void rowDotsAt(KernelLevel level, const float* w, std::int64_t rows, std::int64_t depth, std::int64_t ldw,
               const float* x, float* out) {
  rowDotsOn(level, w, rows, depth, ldw, x, out);
}

void rowDotsAt(KernelLevel level, const std::uint16_t* w, std::int64_t rows, std::int64_t depth,
               std::int64_t ldw, const float* x, float* out) {
  rowDotsOn(level, w, rows, depth, ldw, x, out);
}

namespace {

template <class K>
void headDotsOn(KernelLevel level, std::int64_t heads, const K* const* keys, std::int64_t positions,
                std::int64_t depth, std::int64_t ldk, const float* const* q, float* const* out) {
  switch (usableLevel<K>(level)) {
    case KernelLevel::avx512:
      return headDotsAvx512(heads, keys, positions, depth, ldk, q, out);
    case KernelLevel::avx2:
      return headDotsAvx2(heads, keys, positions, depth, ldk, q, out);
    default:
      return headDotsPortable(heads, keys, positions, depth, ldk, q, out);
  }
}

template <class V>
void headSumsOn(KernelLevel level, std::int64_t heads, const float* const* weights, std::int64_t positions,
                const V* const* values, std::int64_t ldv, std::int64_t depth, float* const* out) {
  switch (usableLevel<V>(level)) {
    case KernelLevel::avx512:
      return headSumsAvx512(heads, weights, positions, values, ldv, depth, out);
    case KernelLevel::avx2:
      return headSumsAvx2(heads, weights, positions, values, ldv, depth, out);
    default:
      return headSumsPortable(heads, weights, positions, values, ldv, depth, out);
  }
}

template <class B>
void headRowsTimesMatrixOn(KernelLevel level, std::int64_t heads, const float* const* x, std::int64_t depth,
                           const B* const* b, std::int64_t ldb, std::int64_t cols, float* const* out) {
  if (heads <= 0 || cols <= 0) return;
  switch (usableLevel<B>(level)) {
    case KernelLevel::avx512:
      return headRowsTimesMatrixAvx512(heads, x, depth, b, ldb, cols, out);
    case KernelLevel::avx2:
      return headRowsTimesMatrixAvx2(heads, x, depth, b, ldb, cols, out);
    default:
      return headRowsTimesMatrixPortable(heads, x, depth, b, ldb, cols, out);
  }
}

}  // namespace

void headDots(KernelLevel level, std::int64_t heads, const float* const* keys, std::int64_t positions,
              std::int64_t depth, std::int64_t ldk, const float* const* q, float* const* out) {
  headDotsOn(level, heads, keys, positions, depth, ldk, q, out);
}

void headDots(KernelLevel level, std::int64_t heads, const std::uint16_t* const* keys, std::int64_t positions,
              std::int64_t depth, std::int64_t ldk, const float* const* q, float* const* out) {
  headDotsOn(level, heads, keys, positions, depth, ldk, q, out);
}

void headSums(KernelLevel level, std::int64_t heads, const float* const* weights, std::int64_t positions,
              const float* const* values, std::int64_t ldv, std::int64_t depth, float* const* out) {
  headSumsOn(level, heads, weights, positions, values, ldv, depth, out);
}

void headSums(KernelLevel level, std::int64_t heads, const float* const* weights, std::int64_t positions,
              const std::uint16_t* const* values, std::int64_t ldv, std::int64_t depth, float* const* out) {
  headSumsOn(level, heads, weights, positions, values, ldv, depth, out);
}

void headRowsTimesMatrix(KernelLevel level, std::int64_t heads, const float* const* x, std::int64_t depth,
                         const float* const* b, std::int64_t ldb, std::int64_t cols, float* const* out) {
  headRowsTimesMatrixOn(level, heads, x, depth, b, ldb, cols, out);
}

void headRowsTimesMatrix(KernelLevel level, std::int64_t heads, const float* const* x, std::int64_t depth,
                         const std::uint16_t* const* b, std::int64_t ldb, std::int64_t cols,
                         float* const* out) {
  headRowsTimesMatrixOn(level, heads, x, depth, b, ldb, cols, out);
}

namespace {

// T: float, or float16 bits widened as they are read (the same arithmetic on the same values: the same bits
// as the float32 sequence holding them).
template <class T>
void sequenceAttentionOn(KernelLevel level, std::int64_t heads, const T* a, std::int64_t positions,
                         std::int64_t depth, std::int64_t lda, const float* u, float* scores, float* maxima,
                         float* totals, float* sums) {
  // A block of rows (about 100 KB at Whisper widths) stays in the core's second-level cache from its scores
  // to its sums.
  constexpr std::int64_t kBlock = 64;
  std::fill(sums, sums + heads * depth, 0.0f);
  std::fill(totals, totals + heads, 0.0f);
  std::fill(maxima, maxima + heads, -std::numeric_limits<float>::infinity());
  thread_local std::vector<float> weights;
  thread_local std::vector<const float*> rowsOf, vectorOf;
  thread_local std::vector<float*> outOf;
  thread_local std::vector<float> wide;  // a block of halves widened, for the kernels reading float32
  weights.resize(static_cast<std::size_t>(heads * kBlock));
  rowsOf.resize(static_cast<std::size_t>(heads));
  vectorOf.resize(static_cast<std::size_t>(heads));
  outOf.resize(static_cast<std::size_t>(heads));
  for (std::int64_t p = 0; p < positions; p += kBlock) {
    const std::int64_t n = std::min(kBlock, positions - p);
    const T* block = a + p * lda;
    // What the kernels below AVX-512 read: the block itself, or its rows widened.
    const float* rows = nullptr;
    std::int64_t ldr = lda;
    if constexpr (std::is_same_v<T, float>) {
      rows = block;
    } else {
      wide.resize(static_cast<std::size_t>(n * depth));
      for (std::int64_t i = 0; i < n; ++i)
        halfToFloat(block + i * lda, wide.data() + i * depth, static_cast<std::size_t>(depth));
      rows = wide.data();
      ldr = depth;
    }
    for (std::int64_t h = 0; h < heads; ++h) {
      const auto uh = static_cast<std::size_t>(h);
      rowsOf[uh] = rows;
      vectorOf[uh] = u + h * depth;
      outOf[uh] = scores + h * positions + p;
    }
    headDots(level, heads, rowsOf.data(), n, depth, ldr, vectorOf.data(), outOf.data());
    // The block's weights against each head's largest score so far; what was summed before is rescaled when
    // the largest grows.
    for (std::int64_t h = 0; h < heads; ++h) {
      const float* sh = scores + h * positions + p;
      float* wh = weights.data() + h * kBlock;
      const float largest = std::max(maxima[h], *std::max_element(sh, sh + n));
      if (largest == -std::numeric_limits<float>::infinity()) {
        std::fill(wh, wh + n, 0.0f);
        continue;
      }
      if (largest > maxima[h] && totals[h] > 0) {
        const float f = std::exp(maxima[h] - largest);
        totals[h] *= f;
        for (float* x = sums + h * depth; x != sums + (h + 1) * depth; ++x) *x *= f;
      }
      maxima[h] = largest;
      for (std::int64_t i = 0; i < n; ++i) wh[i] = sh[i] - largest;
      expArray(wh, wh, static_cast<std::size_t>(n));
      float total = 0;
      for (std::int64_t i = 0; i < n; ++i) total += wh[i];
      totals[h] += total;
    }
    thread_local std::vector<float> part;
    part.resize(static_cast<std::size_t>(heads * depth));
    for (std::int64_t h = 0; h < heads; ++h) {
      const auto uh = static_cast<std::size_t>(h);
      rowsOf[uh] = rows;
      vectorOf[uh] = weights.data() + h * kBlock;
      outOf[uh] = part.data() + h * depth;
    }
    headSums(level, heads, vectorOf.data(), n, rowsOf.data(), ldr, depth, outOf.data());
    for (std::size_t i = 0; i < part.size(); ++i) sums[i] += part[i];
  }
}

}  // namespace

void sequenceAttention(KernelLevel level, std::int64_t heads, const float* a, std::int64_t positions,
                       std::int64_t depth, std::int64_t lda, const float* u, float* scores, float* maxima,
                       float* totals, float* sums) {
  if (usableLevel<float>(level) == KernelLevel::avx512)
    return sequenceAttentionAvx512(heads, a, positions, depth, lda, u, scores, maxima, totals, sums);
  sequenceAttentionOn(usableLevel<float>(level), heads, a, positions, depth, lda, u, scores, maxima, totals,
                      sums);
}

void sequenceAttention(KernelLevel level, std::int64_t heads, const std::uint16_t* a, std::int64_t positions,
                       std::int64_t depth, std::int64_t lda, const float* u, float* scores, float* maxima,
                       float* totals, float* sums) {
  // Rows are widened as the float32 kernels of the same level read them.
  if (usableLevel<float>(level) == KernelLevel::avx512)
    return sequenceAttentionAvx512(heads, a, positions, depth, lda, u, scores, maxima, totals, sums);
  sequenceAttentionOn(usableLevel<float>(level), heads, a, positions, depth, lda, u, scores, maxima, totals,
                      sums);
}

}  // namespace ml::onnx::kernels

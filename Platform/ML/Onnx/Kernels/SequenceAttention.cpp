#include "Platform/ML/Onnx/Kernels/SequenceAttention.hpp"

// GCC 12 warns falsely inside its own AVX-512 headers (the "undefined" vectors they start from).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Platform/ML/Onnx/Kernels/LaneSums.hpp"
#include "Platform/ML/Onnx/Kernels/VectorExp.hpp"

#define TONWICK_SEQUENCE_TARGET __attribute__((target("avx512f,avx512dq,avx2,fma")))

namespace ml::onnx::kernels {
namespace {

// Rows per block: 24 rows of 512 halves (24 KB) stay in the core's first cache from their scores to their
// sums, beside the heads' vectors and sums. Longer blocks measured slower on Zen 5 (48 rows: 0.60 of the FMA
// peak for 8 heads of 64, against 0.75), shorter ones too (12 rows: 0.52), the block's bookkeeping then
// weighing more.
constexpr std::int64_t kBlock = 24;
// Heads go in equal groups of at most six: eight as two groups of four (0.75 of the peak) rather than one of
// eight (0.46: its three rows or columns per pass bring too little in for their accumulators).
constexpr std::int64_t kMostHeads = 6;

TONWICK_SEQUENCE_TARGET inline __m512 load16(const float* p) {
  return _mm512_loadu_ps(p);
}
// Sixteen halves widened (the masked form: GCC 12 warns falsely on the plain one's undefined operand).
TONWICK_SEQUENCE_TARGET inline __m512 load16(const std::uint16_t* p) {
  return _mm512_mask_cvtph_ps(_mm512_setzero_ps(), 0xFFFF,
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
// The lanes of `mask` loaded (widened), the others zero.
TONWICK_SEQUENCE_TARGET inline __m512 loadMasked16(const float* p, __mmask16 mask) {
  return _mm512_maskz_loadu_ps(mask, p);
}
TONWICK_SEQUENCE_TARGET inline __m512 loadMasked16(const std::uint16_t* p, __mmask16 mask) {
  alignas(32) std::uint16_t part[16] = {};
  for (int i = 0; i < 16; ++i)
    if ((mask >> i) & 1) part[i] = p[i];
  return load16(part);
}

// The first n lanes (none for n <= 0).
inline __mmask16 lanesUpTo(std::int64_t n) {
  return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : n <= 0 ? 0u : (1u << static_cast<unsigned>(n)) - 1u);
}

// Rows per pass of the scores, and vectors of columns per pass of the sums, for a group of G heads: the
// accumulators (24 at most), the values loaded and a head's vector within the 32 registers.
constexpr int rowsFor(int g) {
  return g <= 4 ? 6 : 4;
}
constexpr int columnsFor(int g) {
  return g <= 4 ? 6 : 4;
}

// out[g * ldo + r] = <a[r, :], u[g, :]> for R rows and G heads: each vector of a row is loaded (widened) once
// and meets every head's vector; each head's vector is loaded once for the R rows. `ahead`: elements from a
// row to the row whose lines to fetch meanwhile (0: none).
template <int R, int G, class T>
TONWICK_SEQUENCE_TARGET void rowDots(const T* a, std::int64_t lda, std::int64_t depth, const float* u,
                                     float* out, std::int64_t ldo, std::int64_t ahead) {
  __m512 acc[R][G];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[r][g] = _mm512_setzero_ps();
  // One line of 64 bytes per fetch: every vector of float32, every other one of halves.
  constexpr std::int64_t kFetchEvery = sizeof(T) == 4 ? 16 : 32;
  std::int64_t j = 0;
  for (; j + 16 <= depth; j += 16) {
    __m512 x[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      if (ahead && j % kFetchEvery == 0)
        _mm_prefetch(reinterpret_cast<const char*>(a + r * lda + j + ahead), _MM_HINT_T1);
      x[r] = load16(a + r * lda + j);
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m512 w = _mm512_loadu_ps(u + g * depth + j);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) acc[r][g] = _mm512_fmadd_ps(x[r], w, acc[r][g]);
    }
  }
  if (j < depth) {
    const __mmask16 mask = lanesUpTo(depth - j);
    __m512 x[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) x[r] = loadMasked16(a + r * lda + j, mask);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m512 w = _mm512_maskz_loadu_ps(mask, u + g * depth + j);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) acc[r][g] = _mm512_fmadd_ps(x[r], w, acc[r][g]);
    }
  }
  alignas(64) float lanes[16];
  const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int g0 = 0; g0 < G; g0 += 4) {
      _mm512_store_ps(lanes,
                      reduce4x16(acc[r][g0], g0 + 1 < G ? acc[r][g0 + 1] : zero,
                                 g0 + 2 < G ? acc[r][g0 + 2] : zero, g0 + 3 < G ? acc[r][g0 + 3] : zero));
      for (int g = g0; g < std::min(G, g0 + 4); ++g) out[g * ldo + r] = lanes[4 * (g - g0)];
    }
}

template <int G, class T>
void blockDots(const T* a, std::int64_t rows, std::int64_t depth, std::int64_t lda, const float* u,
               float* out, std::int64_t ldo, std::int64_t ahead) {
  constexpr int kRows = rowsFor(G);
  std::int64_t p = 0;
  for (; p + kRows <= rows; p += kRows) rowDots<kRows, G>(a + p * lda, lda, depth, u, out + p, ldo, ahead);
  for (; p < rows; ++p) rowDots<1, G>(a + p * lda, lda, depth, u, out + p, ldo, ahead);
}

// sums[g * depth + j + 16 c] += sum_i e[g * lde + i] * a[i * lda + j + 16 c] for c < C, G heads: every
// accumulator in a register while the rows go by. Tail: the last vector is cut at `depth`.
template <int C, int G, bool Tail, class T>
TONWICK_SEQUENCE_TARGET void columnSums(const float* e, std::int64_t lde, std::int64_t rows, const T* a,
                                        std::int64_t lda, std::int64_t j, std::int64_t depth, float* sums) {
  const __mmask16 last = Tail ? lanesUpTo(depth - j - 16 * (C - 1)) : static_cast<__mmask16>(0xFFFF);
  __m512 acc[G][C];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
      acc[g][c] = _mm512_maskz_loadu_ps(c == C - 1 ? last : static_cast<__mmask16>(0xFFFF),
                                        sums + g * depth + j + 16 * c);
  for (std::int64_t i = 0; i < rows; ++i) {
    const T* row = a + i * lda + j;
    __m512 x[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
      x[c] = Tail && c == C - 1 ? loadMasked16(row + 16 * c, last) : load16(row + 16 * c);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m512 w = _mm512_set1_ps(e[g * lde + i]);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[g][c] = _mm512_fmadd_ps(w, x[c], acc[g][c]);
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
      _mm512_mask_storeu_ps(sums + g * depth + j + 16 * c, c == C - 1 ? last : static_cast<__mmask16>(0xFFFF),
                            acc[g][c]);
}

// The last few vectors of columns (fewer than a full pass), `count` of them.
template <int G, bool Tail, class T>
void columnSumsRest(int count, const float* e, std::int64_t lde, std::int64_t rows, const T* a,
                    std::int64_t lda, std::int64_t j, std::int64_t depth, float* sums) {
  switch (count) {
    case 1:
      return columnSums<1, G, Tail>(e, lde, rows, a, lda, j, depth, sums);
    case 2:
      return columnSums<2, G, Tail>(e, lde, rows, a, lda, j, depth, sums);
    case 3:
      return columnSums<3, G, Tail>(e, lde, rows, a, lda, j, depth, sums);
    case 4:
      return columnSums<4, G, Tail>(e, lde, rows, a, lda, j, depth, sums);
    default:
      return columnSums<5, G, Tail>(e, lde, rows, a, lda, j, depth, sums);
  }
}

template <int G, class T>
void blockSums(const float* e, std::int64_t lde, std::int64_t rows, const T* a, std::int64_t lda,
               std::int64_t depth, float* sums) {
  constexpr int kColumns = columnsFor(G);
  const std::int64_t full = depth / 16, vectors = (depth + 15) / 16;
  std::int64_t v = 0;
  for (; v + kColumns <= full; v += kColumns)
    columnSums<kColumns, G, false>(e, lde, rows, a, lda, 16 * v, depth, sums);
  // What is left: whole vectors, then perhaps one cut short, in one pass when they fit in one.
  while (v < vectors) {
    const auto count = static_cast<int>(std::min<std::int64_t>(vectors - v, kColumns - 1));
    const bool tail = v + count == vectors && depth % 16 != 0;
    if (tail)
      columnSumsRest<G, true>(count, e, lde, rows, a, lda, 16 * v, depth, sums);
    else
      columnSumsRest<G, false>(count, e, lde, rows, a, lda, 16 * v, depth, sums);
    v += count;
  }
}

// The block's weights for one head against its largest score so far (what was summed before rescaled when
// it grows), their total added to the head's: scores sh[0, n) in, weights wh[0, n) out.
TONWICK_SEQUENCE_TARGET void blockWeights(const float* sh, std::int64_t n, float* wh, float& maximum,
                                          float& total, float* sums, std::int64_t depth) {
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  __m512 m = _mm512_set1_ps(kNone);
  for (std::int64_t i = 0; i < n; i += 16)
    m = _mm512_max_ps(m, _mm512_mask_loadu_ps(_mm512_set1_ps(kNone), lanesUpTo(n - i), sh + i));
  const float largest = std::max(maximum, _mm512_reduce_max_ps(m));
  if (largest == kNone) {
    std::fill(wh, wh + n, 0.0f);
    return;
  }
  if (largest > maximum && total > 0) {
    const float f = std::exp(maximum - largest);
    total *= f;
    const __m512 fv = _mm512_set1_ps(f);
    for (std::int64_t j = 0; j < depth; j += 16) {
      const __mmask16 mask = lanesUpTo(depth - j);
      _mm512_mask_storeu_ps(sums + j, mask, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, sums + j), fv));
    }
  }
  maximum = largest;
  const __m512 top = _mm512_set1_ps(largest);
  __m512 t = _mm512_setzero_ps();
  for (std::int64_t i = 0; i < n; i += 16) {
    const __mmask16 mask = lanesUpTo(n - i);
    const __m512 w =
        _mm512_maskz_mov_ps(mask, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, sh + i), top)));
    _mm512_mask_storeu_ps(wh + i, mask, w);
    t = _mm512_add_ps(t, w);
  }
  total += _mm512_reduce_add_ps(t);
}

#define TONWICK_HEAD_GROUPS(call) \
  switch (g) {                    \
    case 1:                       \
      call(1);                    \
      break;                      \
    case 2:                       \
      call(2);                    \
      break;                      \
    case 3:                       \
      call(3);                    \
      break;                      \
    case 4:                       \
      call(4);                    \
      break;                      \
    case 5:                       \
      call(5);                    \
      break;                      \
    default:                      \
      call(6);                    \
  }

template <class T>
void sequenceAttentionOn(std::int64_t heads, const T* a, std::int64_t positions, std::int64_t depth,
                         std::int64_t lda, const float* u, float* scores, float* maxima, float* totals,
                         float* sums) {
  std::fill(sums, sums + heads * depth, 0.0f);
  std::fill(totals, totals + heads, 0.0f);
  std::fill(maxima, maxima + heads, -std::numeric_limits<float>::infinity());
  // Heads in equal groups of at most six.
  const std::int64_t groups = (heads + kMostHeads - 1) / kMostHeads, group = (heads + groups - 1) / groups;
  thread_local std::vector<float> weights;
  weights.resize(static_cast<std::size_t>(heads * kBlock));
  for (std::int64_t p = 0; p < positions; p += kBlock) {
    const std::int64_t n = std::min(kBlock, positions - p);
    const T* block = a + p * lda;
    // The first group of heads fetches the next block's lines; the others find this one in cache.
    std::int64_t ahead = p + kBlock < positions ? kBlock * lda : 0;
    for (std::int64_t h = 0; h < heads; h += group, ahead = 0) {
      const std::int64_t g = std::min<std::int64_t>(group, heads - h);
#define TONWICK_DOTS(G) \
  blockDots<G>(block, n, depth, lda, u + h * depth, scores + h * positions + p, positions, ahead)
      TONWICK_HEAD_GROUPS(TONWICK_DOTS)
#undef TONWICK_DOTS
    }
    for (std::int64_t h = 0; h < heads; ++h)
      blockWeights(scores + h * positions + p, n, weights.data() + h * kBlock, maxima[h], totals[h],
                   sums + h * depth, depth);
    for (std::int64_t h = 0; h < heads; h += group) {
      const std::int64_t g = std::min<std::int64_t>(group, heads - h);
#define TONWICK_SUMS(G) \
  blockSums<G>(weights.data() + h * kBlock, kBlock, n, block, lda, depth, sums + h * depth)
      TONWICK_HEAD_GROUPS(TONWICK_SUMS)
#undef TONWICK_SUMS
    }
  }
}

#undef TONWICK_HEAD_GROUPS

}  // namespace

void sequenceAttentionAvx512(std::int64_t heads, const float* a, std::int64_t positions, std::int64_t depth,
                             std::int64_t lda, const float* u, float* scores, float* maxima, float* totals,
                             float* sums) {
  sequenceAttentionOn(heads, a, positions, depth, lda, u, scores, maxima, totals, sums);
}

void sequenceAttentionAvx512(std::int64_t heads, const std::uint16_t* a, std::int64_t positions,
                             std::int64_t depth, std::int64_t lda, const float* u, float* scores,
                             float* maxima, float* totals, float* sums) {
  sequenceAttentionOn(heads, a, positions, depth, lda, u, scores, maxima, totals, sums);
}

}  // namespace ml::onnx::kernels

/*
 * Multiplies a small weight matrix by a few columns of x at a time. The constructor transposes the
 * [rows, depth] weight into depth-major rows padded to a multiple of 16 and 64-byte aligned, so
 * each step k of the product loads whole vectors of consecutive output rows. multiply groups the
 * columns into sets of at most eight and passes their offsets to multiplyColumns. multiplyColumns
 * walks the padded rows in blocks, picking a register-blocked kernel by kernel level and column
 * count, and computes each block into a BlockOut. storeBlock then copies, adds or biases the
 * block's real rows into y.
 */
#include "Platform/ML/Onnx/Kernels/SmallProduct.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"

// These target attributes let the kernels below use AVX2 or AVX-512 instructions; multiplyColumns
// calls each one only at the matching kernel level.
#define TONWICK_SMALL_AVX2 __attribute__((target("avx2,fma")))
#define TONWICK_SMALL_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

namespace ml::onnx::kernels {
namespace {

constexpr std::int64_t kMaxColumns = 8;  // columns per register block
constexpr std::int64_t kMaxLanes = 16;   // rows per vector at the widest level

// One block of the product lands here, [column][row within block], then goes to y.
struct BlockOut {
  // Column p's rows of one block, up to 128 of them: eight vectors of 16, the most any block
  // kernel writes (block512<8, P>).
  alignas(64) float v[kMaxColumns][8 * kMaxLanes];
};

void storeBlock(const BlockOut& out, std::int64_t m0, std::int64_t count, std::int64_t rows,
                const std::int64_t* yColumns, std::int64_t columns, const float* bias, float* y,
                std::int64_t yRowStride, bool accumulate) {
  // Rows at or past `rows` are padding and never reach y: with rows 20 (padded 32), the block at
  // m0 0 with count 32 stores rows 0 to 19 only.
  const std::int64_t last = std::min(rows, m0 + count);
  for (std::int64_t p = 0; p < columns; ++p) {
    float* yp = y + yColumns[p];
    // Shifted so that o[m] addresses the block's row m by its absolute row index.
    const float* o = out.v[p] - m0;
    if (yRowStride == 1 && !bias && !accumulate) {
      std::memcpy(yp + m0, o + m0, static_cast<std::size_t>(last - m0) * sizeof(float));
      continue;
    }
    if (yRowStride == 1 && !bias) {  // a recurrent step adding onto its input projections
      for (std::int64_t m = m0; m < last; ++m) yp[m] += o[m];
      continue;
    }
    for (std::int64_t m = m0; m < last; ++m) {
      const float v = o[m] + (bias ? bias[m] : 0.0f);
      float& target = yp[m * yRowStride];
      target = accumulate ? target + v : v;
    }
  }
}

// Column p's element k is xp[p][k * step].
template <int R, int P>
TONWICK_SMALL_AVX512 void block512(const float* wt, std::int64_t padded, std::int64_t depth,
                                   const float* const* xp, std::int64_t step, BlockOut& out) {
  // pick512 keeps R * P at 16 or fewer (8 by up to 2, 4 by up to 4, 2 by up to 8), leaving
  // registers for the R weight vectors and the broadcast.
  __m512 acc[R][P];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k) {
    const float* wk = wt + k * padded;
    __m512 w[R];
    // Aligned loads hold: the buffer is 64-byte aligned, padded_ is a multiple of 16 and every
    // block start m0 is a multiple of 16.
    for (int r = 0; r < R; ++r) w[r] = _mm512_load_ps(wk + 16 * r);
    for (int p = 0; p < P; ++p) {
      // One element of column p, broadcast and multiplied into all R weight vectors of step k.
      const __m512 b = _mm512_set1_ps(xp[p][k * step]);
      for (int r = 0; r < R; ++r) acc[r][p] = _mm512_fmadd_ps(w[r], b, acc[r][p]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) _mm512_store_ps(out.v[p] + 16 * r, acc[r][p]);
}

template <int R, int P>
TONWICK_SMALL_AVX2 void block256(const float* wt, std::int64_t padded, std::int64_t depth,
                                 const float* const* xp, std::int64_t step, BlockOut& out) {
  // With 16 AVX2 registers pick256 keeps R * P at 8 or fewer, beside the R weight vectors.
  __m256 acc[R][P];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) acc[r][p] = _mm256_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k) {
    const float* wk = wt + k * padded;
    __m256 w[R];
    for (int r = 0; r < R; ++r) w[r] = _mm256_load_ps(wk + 8 * r);
    for (int p = 0; p < P; ++p) {
      const __m256 b = _mm256_set1_ps(xp[p][k * step]);
      for (int r = 0; r < R; ++r) acc[r][p] = _mm256_fmadd_ps(w[r], b, acc[r][p]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) _mm256_store_ps(out.v[p] + 8 * r, acc[r][p]);
}

void blockPortable(const float* wt, std::int64_t padded, std::int64_t depth, const float* const* xp,
                   std::int64_t step, std::int64_t count, std::int64_t columns, BlockOut& out) {
  // Only the block's first `count` rows (at most 128) are cleared and summed.
  for (std::int64_t p = 0; p < columns; ++p) std::fill(out.v[p], out.v[p] + count, 0.0f);
  for (std::int64_t k = 0; k < depth; ++k) {
    const float* wk = wt + k * padded;
    for (std::int64_t p = 0; p < columns; ++p) {
      const float b = xp[p][k * step];
      float* o = out.v[p];
      for (std::int64_t m = 0; m < count; ++m) o[m] += wk[m] * b;
    }
  }
}

using BlockFn = void (*)(const float*, std::int64_t, std::int64_t, const float* const*, std::int64_t,
                         BlockOut&);
struct Block {
  BlockFn fn;
  std::int64_t vectors;  // vectors of rows the block covers
};

// Vectors per block by column count: as many accumulators as the registers hold beside the weights (32
// registers at the widest level, 16 with AVX2).
template <int P>
Block pick512(std::int64_t vectors) {
  // Example: width 2 with at least 8 vectors left takes 128 rows at once; width 6 with 3 vectors
  // left takes 2 vectors, then one more pass takes the last with block512<1, 6>.
  if constexpr (P <= 2) {
    if (vectors >= 8) return {block512<8, P>, 8};
  }
  if constexpr (P <= 4) {
    if (vectors >= 4) return {block512<4, P>, 4};
  }
  if (vectors >= 2) return {block512<2, P>, 2};
  return {block512<1, P>, 1};
}

template <int P>
Block pick256(std::int64_t vectors) {
  if constexpr (P <= 2) {
    if (vectors >= 4) return {block256<4, P>, 4};
  }
  if constexpr (P <= 4) {
    if (vectors >= 2) return {block256<2, P>, 2};
  }
  return {block256<1, P>, 1};
}

// Pick is a class template, so the column count becomes a template argument. The caller caps width
// at kMaxColumns, so the default case covers exactly 8.
template <template <int> class Pick>
Block pickBlock(std::int64_t width, std::int64_t vectors) {
  switch (width) {
    case 1:
      return Pick<1>::get(vectors);
    case 2:
      return Pick<2>::get(vectors);
    case 3:
      return Pick<3>::get(vectors);
    case 4:
      return Pick<4>::get(vectors);
    case 5:
      return Pick<5>::get(vectors);
    case 6:
      return Pick<6>::get(vectors);
    case 7:
      return Pick<7>::get(vectors);
    default:
      return Pick<8>::get(vectors);
  }
}

template <int P>
struct Pick512 {
  static Block get(std::int64_t vectors) { return pick512<P>(vectors); }
};
template <int P>
struct Pick256 {
  static Block get(std::int64_t vectors) { return pick256<P>(vectors); }
};

}  // namespace

SmallProductWeights::SmallProductWeights(const float* w, std::int64_t rows, std::int64_t depth,
                                         std::int64_t stride)
    : rows_(rows),
      depth_(depth),
      padded_((rows + kMaxLanes - 1) / kMaxLanes * kMaxLanes),
      packed_(nullptr, nullptr) {
  // A stride of 0 means rows are packed tightly, one after another at `depth` apart.
  if (stride == 0) stride = depth;
  // At least one element is allocated, so an empty weight still gets a buffer. The size is rounded
  // up to a multiple of 64, as aligned_alloc requires.
  const auto bytes = static_cast<std::size_t>(std::max<std::int64_t>(1, padded_ * depth) * 4 + 64);
  auto* data = static_cast<float*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
  if (!data) throw std::bad_alloc();
  packed_ = std::unique_ptr<float[], void (*)(float*)>(data, [](float* p) { std::free(p); });
  // Zeroing gives the padding rows zero weights.
  std::memset(data, 0, bytes);
  // Transpose: row m's element k goes to data[k * padded_ + m].
  for (std::int64_t m = 0; m < rows; ++m)
    for (std::int64_t k = 0; k < depth; ++k) data[k * padded_ + m] = w[m * stride + k];
}

void SmallProductWeights::multiply(const float* x, std::int64_t columns, const float* bias, float* y,
                                   std::int64_t ldy, bool accumulate) const {
  // x is [depth, columns] with its columns adjacent: column p's element k is x[p + k * columns],
  // and y's row m of column p is y[m * ldy + p]. With zero depth no element of x is read, so each
  // output is its bias or zero.
  multiply(x, columns, depth_ > 0 ? columns : 0, 1, bias, y, ldy, accumulate);
}

void SmallProductWeights::multiply(const float* x, std::int64_t columns, std::int64_t depthStride,
                                   std::int64_t columnStride, const float* bias, float* y, std::int64_t ldy,
                                   bool accumulate) const {
  std::int64_t xColumns[kMaxColumns], yColumns[kMaxColumns];
  for (std::int64_t p0 = 0; p0 < columns; p0 += kMaxColumns) {
    const std::int64_t width = std::min(kMaxColumns, columns - p0);
    for (std::int64_t p = 0; p < width; ++p) {
      xColumns[p] = (p0 + p) * columnStride;
      yColumns[p] = p0 + p;
    }
    multiplyColumns(x, depthStride, xColumns, width, bias, y, ldy, yColumns, accumulate);
  }
}

void SmallProductWeights::multiplyColumns(const float* x, std::int64_t depthStride,
                                          const std::int64_t* xColumns, std::int64_t columns,
                                          const float* bias, float* y, std::int64_t yRowStride,
                                          const std::int64_t* yColumns, bool accumulate) const {
  // The kernel level is looked up on every call.
  const KernelLevel level = kernelLevel();
  const float* wt = packed_.get();
  BlockOut out;
  const float* xp[kMaxColumns];
  for (std::int64_t p0 = 0; p0 < columns; p0 += kMaxColumns) {
    const std::int64_t width = std::min(kMaxColumns, columns - p0);
    for (std::int64_t p = 0; p < width; ++p) xp[p] = x + xColumns[p0 + p];
    std::int64_t m0 = 0;
    // Block sizes are multiples of 16 (AVX-512) or 8 (AVX2 and portable), and padded_ is a
    // multiple of 16. So the loop ends exactly at padded_, and each pick sees at least one vector.
    while (m0 < padded_) {
      std::int64_t count = 0;
      if (level == KernelLevel::avx512) {
        const Block b = pickBlock<Pick512>(width, (padded_ - m0) / 16);
        b.fn(wt + m0, padded_, depth_, xp, depthStride, out);
        count = 16 * b.vectors;
      } else if (level == KernelLevel::avx2) {
        const Block b = pickBlock<Pick256>(width, (padded_ - m0) / 8);
        b.fn(wt + m0, padded_, depth_, xp, depthStride, out);
        count = 8 * b.vectors;
      } else {
        // Without AVX2 a block covers up to 128 rows, the size of a BlockOut column.
        count = std::min<std::int64_t>(8 * kMaxLanes, padded_ - m0);
        blockPortable(wt + m0, padded_, depth_, xp, depthStride, count, width, out);
      }
      storeBlock(out, m0, count, rows_, yColumns + p0, width, bias, y, yRowStride, accumulate);
      m0 += count;
    }
  }
}

}  // namespace ml::onnx::kernels

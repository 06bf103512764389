#include "Platform/ML/Onnx/Kernels/SmallProduct.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"

#define TONWICK_SMALL_AVX2 __attribute__((target("avx2,fma")))
#define TONWICK_SMALL_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

namespace ml::onnx::kernels {
namespace {

constexpr std::int64_t kMaxColumns = 4;  // columns per register block
constexpr std::int64_t kMaxLanes = 16;   // rows per vector at the widest level

// One block of the product lands here, [column][row within block], then goes to y.
struct BlockOut {
  alignas(64) float v[kMaxColumns][8 * kMaxLanes];
};

void storeBlock(const BlockOut& out, std::int64_t m0, std::int64_t count, std::int64_t rows, std::int64_t p0,
                std::int64_t columns, const float* bias, float* y, std::int64_t ldy, bool accumulate) {
  const std::int64_t last = std::min(rows, m0 + count);
  for (std::int64_t m = m0; m < last; ++m) {
    float* ym = y + m * ldy + p0;
    const float b = bias ? bias[m] : 0.0f;
    for (std::int64_t p = 0; p < columns; ++p) {
      const float v = out.v[p][m - m0] + b;
      ym[p] = accumulate ? ym[p] + v : v;
    }
  }
}

template <int R, int P>
TONWICK_SMALL_AVX512 void block512(const float* wt, std::int64_t padded, std::int64_t depth, const float* x,
                                   std::int64_t ldx, std::int64_t step, BlockOut& out) {
  __m512 acc[R][P];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k) {
    const float* wk = wt + k * padded;
    const float* xk = x + k * ldx;
    __m512 w[R];
    for (int r = 0; r < R; ++r) w[r] = _mm512_load_ps(wk + 16 * r);
    for (int p = 0; p < P; ++p) {
      const __m512 b = _mm512_set1_ps(xk[p * step]);
      for (int r = 0; r < R; ++r) acc[r][p] = _mm512_fmadd_ps(w[r], b, acc[r][p]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) _mm512_store_ps(out.v[p] + 16 * r, acc[r][p]);
}

template <int R, int P>
TONWICK_SMALL_AVX2 void block256(const float* wt, std::int64_t padded, std::int64_t depth, const float* x,
                                 std::int64_t ldx, std::int64_t step, BlockOut& out) {
  __m256 acc[R][P];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) acc[r][p] = _mm256_setzero_ps();
  for (std::int64_t k = 0; k < depth; ++k) {
    const float* wk = wt + k * padded;
    const float* xk = x + k * ldx;
    __m256 w[R];
    for (int r = 0; r < R; ++r) w[r] = _mm256_load_ps(wk + 8 * r);
    for (int p = 0; p < P; ++p) {
      const __m256 b = _mm256_set1_ps(xk[p * step]);
      for (int r = 0; r < R; ++r) acc[r][p] = _mm256_fmadd_ps(w[r], b, acc[r][p]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p) _mm256_store_ps(out.v[p] + 8 * r, acc[r][p]);
}

void blockPortable(const float* wt, std::int64_t padded, std::int64_t depth, const float* x, std::int64_t ldx,
                   std::int64_t step, std::int64_t count, std::int64_t columns, BlockOut& out) {
  for (std::int64_t p = 0; p < columns; ++p) std::fill(out.v[p], out.v[p] + count, 0.0f);
  for (std::int64_t k = 0; k < depth; ++k) {
    const float* wk = wt + k * padded;
    for (std::int64_t p = 0; p < columns; ++p) {
      const float b = x[k * ldx + p * step];
      float* o = out.v[p];
      for (std::int64_t m = 0; m < count; ++m) o[m] += wk[m] * b;
    }
  }
}

using BlockFn = void (*)(const float*, std::int64_t, std::int64_t, const float*, std::int64_t, std::int64_t,
                         BlockOut&);
struct Block {
  BlockFn fn;
  std::int64_t vectors;  // vectors of rows the block covers
};

// Vectors per block by column count: as many accumulators as the registers hold beside the weights.
template <int P>
Block pick512(std::int64_t vectors) {
  if constexpr (P <= 2) {
    if (vectors >= 8) return {block512<8, P>, 8};
  }
  if (vectors >= 4) return {block512<4, P>, 4};
  if (vectors >= 2) return {block512<2, P>, 2};
  return {block512<1, P>, 1};
}

template <int P>
Block pick256(std::int64_t vectors) {
  if constexpr (P <= 2) {
    if (vectors >= 4) return {block256<4, P>, 4};
  }
  if (vectors >= 2) return {block256<2, P>, 2};
  return {block256<1, P>, 1};
}

}  // namespace

SmallProductWeights::SmallProductWeights(const float* w, std::int64_t rows, std::int64_t depth,
                                         std::int64_t stride)
    : rows_(rows),
      depth_(depth),
      padded_((rows + kMaxLanes - 1) / kMaxLanes * kMaxLanes),
      packed_(nullptr, nullptr) {
  if (stride == 0) stride = depth;
  const auto bytes = static_cast<std::size_t>(std::max<std::int64_t>(1, padded_ * depth) * 4 + 64);
  auto* data = static_cast<float*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
  if (!data) throw std::bad_alloc();
  packed_ = std::unique_ptr<float[], void (*)(float*)>(data, [](float* p) { std::free(p); });
  std::memset(data, 0, bytes);
  for (std::int64_t m = 0; m < rows; ++m)
    for (std::int64_t k = 0; k < depth; ++k) data[k * padded_ + m] = w[m * stride + k];
}

void SmallProductWeights::multiply(const float* x, std::int64_t columns, const float* bias, float* y,
                                   std::int64_t ldy, bool accumulate) const {
  multiply(x, columns, depth_ > 0 ? columns : 0, 1, bias, y, ldy, accumulate);
}

void SmallProductWeights::multiply(const float* x, std::int64_t columns, std::int64_t depthStride,
                                   std::int64_t columnStride, const float* bias, float* y, std::int64_t ldy,
                                   bool accumulate) const {
  const KernelLevel level = kernelLevel();
  const float* wt = packed_.get();
  BlockOut out;
  for (std::int64_t p0 = 0; p0 < columns; p0 += kMaxColumns) {
    const std::int64_t width = std::min(kMaxColumns, columns - p0);
    const float* xp = x + p0 * columnStride;
    std::int64_t m0 = 0;
    while (m0 < padded_) {
      std::int64_t count = 0;
      if (level == KernelLevel::avx512) {
        const std::int64_t vectors = (padded_ - m0) / 16;
        const Block b = width == 1   ? pick512<1>(vectors)
                        : width == 2 ? pick512<2>(vectors)
                        : width == 3 ? pick512<3>(vectors)
                                     : pick512<4>(vectors);
        b.fn(wt + m0, padded_, depth_, xp, depthStride, columnStride, out);
        count = 16 * b.vectors;
      } else if (level == KernelLevel::avx2) {
        const std::int64_t vectors = (padded_ - m0) / 8;
        const Block b = width == 1   ? pick256<1>(vectors)
                        : width == 2 ? pick256<2>(vectors)
                        : width == 3 ? pick256<3>(vectors)
                                     : pick256<4>(vectors);
        b.fn(wt + m0, padded_, depth_, xp, depthStride, columnStride, out);
        count = 8 * b.vectors;
      } else {
        count = std::min<std::int64_t>(8 * kMaxLanes, padded_ - m0);
        blockPortable(wt + m0, padded_, depth_, xp, depthStride, columnStride, count, width, out);
      }
      storeBlock(out, m0, count, rows_, p0, width, bias, y, ldy, accumulate);
      m0 += count;
    }
  }
}

}  // namespace ml::onnx::kernels

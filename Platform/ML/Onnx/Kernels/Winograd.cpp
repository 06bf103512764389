#include "Platform/ML/Onnx/Kernels/Winograd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/ThreadPool.hpp"

#define TONWICK_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))
#define TONWICK_AVX2 __attribute__((target("avx2,fma")))

namespace ml::onnx::kernels {
namespace {

constexpr std::int64_t kPanel = 32;
// Transformed patches and products of one group of blocks, in floats (1 MB: they stay in the core's cache).
constexpr std::int64_t kGroupFloats = std::int64_t{1} << 18;
// Parts of the output channels a group's job may be split into, their rows a multiple of the AVX-512
// micro-kernel's, and the cost of a group's patches in rows of products (roughly 7% of a group's work at 256
// output channels, as timed on one thread of a loaded machine).
constexpr std::int64_t kMaxParts = 4;
constexpr std::int64_t kPartRowStep = 12;
constexpr double kPatchCostRows = 18.0;

// The part of a group of blocks that lies in one row of blocks.
struct Segment {
  std::int64_t ty, tx0, tx1, first;  // block row, block columns [tx0, tx1), index of tx0's block in the group
};

// U = G g G^T for every filter, G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1], as 16 matrices [M, C].
void transformFilters(const float* w, std::int64_t outChannels, std::int64_t inChannels,
                      std::vector<float>& u) {
  u.resize(static_cast<std::size_t>(16 * outChannels * inChannels));
  const std::int64_t plane = outChannels * inChannels;
  for (std::int64_t m = 0; m < outChannels; ++m)
    for (std::int64_t c = 0; c < inChannels; ++c) {
      const float* g = w + (m * inChannels + c) * 9;
      double gg[4][3];
      for (int j = 0; j < 3; ++j) {
        const double a = g[j], b = g[3 + j], d = g[6 + j];
        gg[0][j] = a;
        gg[1][j] = 0.5 * (a + b + d);
        gg[2][j] = 0.5 * (a - b + d);
        gg[3][j] = d;
      }
      for (int i = 0; i < 4; ++i) {
        const double a = gg[i][0], b = gg[i][1], d = gg[i][2];
        const double row[4] = {a, 0.5 * (a + b + d), 0.5 * (a - b + d), d};
        for (int j = 0; j < 4; ++j)
          u[static_cast<std::size_t>((4 * i + j) * plane + m * inChannels + c)] = static_cast<float>(row[j]);
      }
    }
}

// One input row of a row of blocks: column x (0: the first block's first) is data[x] for x in [lo, hi), 0
// elsewhere (padding, or a row outside the input: lo = hi).
struct InputRow {
  const float* data;
  std::int64_t lo, hi;
  float at(std::int64_t x) const { return x >= lo && x < hi ? data[x] : 0.0f; }
};

// Input patches, V = B^T d B with B^T = [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 1 0 -1], for blocks j0 .. j0 + n of
// a row of blocks: block j reads columns 2j .. 2j + 3 of the four input rows d[k]. V_e of block j0 goes to
// dst[e * eStride], the next blocks' to the following lanes.
//
// One value at a time, for the blocks past the last whole vector.
void inputBlocksScalar(const InputRow* d, std::int64_t j0, std::int64_t n, float* dst, std::int64_t eStride) {
  for (std::int64_t j = 0; j < n; ++j) {
    const std::int64_t x = 2 * (j0 + j);
    float t[4][4];
    for (int q = 0; q < 4; ++q) {
      const float a0 = d[0].at(x + q), a1 = d[1].at(x + q), a2 = d[2].at(x + q), a3 = d[3].at(x + q);
      t[0][q] = a0 - a2;
      t[1][q] = a1 + a2;
      t[2][q] = a2 - a1;
      t[3][q] = a1 - a3;
    }
    for (int i = 0; i < 4; ++i) {
      float* u = dst + 4 * i * eStride + j;
      u[0] = t[i][0] - t[i][2];
      u[eStride] = t[i][1] + t[i][2];
      u[2 * eStride] = t[i][2] - t[i][1];
      u[3 * eStride] = t[i][1] - t[i][3];
    }
  }
}

// Asks for the lines of columns x .. x + 33 of the row `ahead` floats on (the next channel's: the rows of a
// group's channels are far too many streams for the processor's own prefetchers). A prefetch never faults.
inline void prefetchAhead(const InputRow& r, std::int64_t x, std::int64_t ahead) {
  const auto at =
      reinterpret_cast<std::uintptr_t>(r.data) + static_cast<std::uintptr_t>(x + ahead) * sizeof(float);
  for (std::uintptr_t line = 0; line < 3; ++line)
    _mm_prefetch(reinterpret_cast<const char*>(at + 64 * line), _MM_HINT_T0);
}

// Sixteen values of a row from column x, the lanes outside [lo, hi) not read (the address is formed as an
// integer: it may lie before the row).
TONWICK_AVX512 inline __m512 loadRow16(const InputRow& r, std::int64_t x) {
  const auto below = [](std::int64_t k) { return k >= 16 ? 0xFFFFu : k <= 0 ? 0u : (1u << k) - 1u; };
  const auto inside = static_cast<__mmask16>(below(r.hi - x) & ~below(r.lo - x));
  const auto address =
      reinterpret_cast<std::uintptr_t>(r.data) + static_cast<std::uintptr_t>(x) * sizeof(float);
  return _mm512_maskz_loadu_ps(inside, reinterpret_cast<const float*>(address));
}

// Sixteen blocks (or the first n) at once: each input row's 34 values split into the four columns of every
// block (even and odd values, and the same two values on), then the vertical and the horizontal sums.
TONWICK_AVX512 void inputBlocksAvx512(const InputRow* d, std::int64_t j0, std::int64_t n, float* dst,
                                      std::int64_t eStride, std::int64_t ahead) {
  const auto lanes = [](std::int64_t k) {
    return static_cast<__mmask16>(k >= 16 ? 0xFFFFu : k <= 0 ? 0u : (1u << k) - 1u);
  };
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const std::int64_t x = 2 * j0;
  __m512 a[4][4];
  for (int k = 0; k < 4; ++k) {
    prefetchAhead(d[k], x, ahead);
    const __m512 lo = loadRow16(d[k], x), hi = loadRow16(d[k], x + 16);
    const __m512 lo2 = loadRow16(d[k], x + 2), hi2 = loadRow16(d[k], x + 18);
    a[k][0] = _mm512_permutex2var_ps(lo, even, hi);
    a[k][1] = _mm512_permutex2var_ps(lo, odd, hi);
    a[k][2] = _mm512_permutex2var_ps(lo2, even, hi2);
    a[k][3] = _mm512_permutex2var_ps(lo2, odd, hi2);
  }
  const __mmask16 out = lanes(n);
  for (int i = 0; i < 4; ++i) {
    __m512 t[4];
    for (int q = 0; q < 4; ++q) {
      switch (i) {
        case 0:
          t[q] = _mm512_sub_ps(a[0][q], a[2][q]);
          break;
        case 1:
          t[q] = _mm512_add_ps(a[1][q], a[2][q]);
          break;
        case 2:
          t[q] = _mm512_sub_ps(a[2][q], a[1][q]);
          break;
        default:
          t[q] = _mm512_sub_ps(a[1][q], a[3][q]);
          break;
      }
    }
    float* u = dst + 4 * i * eStride;
    _mm512_mask_storeu_ps(u, out, _mm512_sub_ps(t[0], t[2]));
    _mm512_mask_storeu_ps(u + eStride, out, _mm512_add_ps(t[1], t[2]));
    _mm512_mask_storeu_ps(u + 2 * eStride, out, _mm512_sub_ps(t[2], t[1]));
    _mm512_mask_storeu_ps(u + 3 * eStride, out, _mm512_sub_ps(t[1], t[3]));
  }
}

// The even and the odd values of p[0 .. 16) (AVX2).
TONWICK_AVX2 inline void evenOdd8(const float* p, __m256& even, __m256& odd) {
  const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
  // Per 128-bit half: lo0 lo2 hi0 hi2 | lo4 lo6 hi4 hi6, then the middle quarters swapped.
  even = _mm256_castpd_ps(_mm256_permute4x64_pd(
      _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
  odd = _mm256_castpd_ps(_mm256_permute4x64_pd(
      _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Eight blocks whose 18 columns lie inside [lo, hi) of every row.
TONWICK_AVX2 void inputBlocksAvx2(const InputRow* d, std::int64_t j0, float* dst, std::int64_t eStride,
                                  std::int64_t ahead) {
  const std::int64_t x = 2 * j0;
  __m256 a[4][4];
  for (int k = 0; k < 4; ++k) {
    prefetchAhead(d[k], x, ahead);
    evenOdd8(d[k].data + x, a[k][0], a[k][1]);
    evenOdd8(d[k].data + x + 2, a[k][2], a[k][3]);
  }
  for (int i = 0; i < 4; ++i) {
    __m256 t[4];
    for (int q = 0; q < 4; ++q) {
      switch (i) {
        case 0:
          t[q] = _mm256_sub_ps(a[0][q], a[2][q]);
          break;
        case 1:
          t[q] = _mm256_add_ps(a[1][q], a[2][q]);
          break;
        case 2:
          t[q] = _mm256_sub_ps(a[2][q], a[1][q]);
          break;
        default:
          t[q] = _mm256_sub_ps(a[1][q], a[3][q]);
          break;
      }
    }
    float* u = dst + 4 * i * eStride;
    _mm256_storeu_ps(u, _mm256_sub_ps(t[0], t[2]));
    _mm256_storeu_ps(u + eStride, _mm256_add_ps(t[1], t[2]));
    _mm256_storeu_ps(u + 2 * eStride, _mm256_sub_ps(t[2], t[1]));
    _mm256_storeu_ps(u + 3 * eStride, _mm256_sub_ps(t[1], t[3]));
  }
}

// Output values, Y = A^T m A with A^T = [1 1 1 0; 0 1 -1 -1], of blocks j0 .. j0 + n of a row of blocks:
// product e of block j at p[e * stride + j]; the block's 2x2 outputs go to out[r][2j], out[r][2j + 1] for
// rows r < rows, `cols` columns from block j0's first (the last block's second may lie outside), each plus
// the bias, then the residual (add[r], null: none) and the ReLU.
struct OutputRows {
  float* out[2];
  const float* add[2];
  int rows;
};

void outputBlocksScalar(const float* p, std::int64_t stride, std::int64_t cols, float bias,
                        const OutputRows& o, std::int64_t j0, bool relu) {
  for (std::int64_t c = 2 * j0; c < cols; c += 2) {
    const std::int64_t j = c / 2;
    float s[2][4];
    for (int q = 0; q < 4; ++q) {
      const float m0 = p[q * stride + j], m1 = p[(4 + q) * stride + j];
      const float m2 = p[(8 + q) * stride + j], m3 = p[(12 + q) * stride + j];
      s[0][q] = m0 + m1 + m2;
      s[1][q] = m1 - m2 - m3;
    }
    for (int r = 0; r < o.rows; ++r) {
      const float v[2] = {s[r][0] + s[r][1] + s[r][2] + bias, s[r][1] - s[r][2] - s[r][3] + bias};
      for (int h = 0; h < 2 && c + h < cols; ++h) {
        float y = v[h] + (o.add[r] ? o.add[r][c + h] : 0.0f);
        o.out[r][c + h] = relu ? std::max(y, 0.0f) : y;
      }
    }
  }
}

TONWICK_AVX512 void outputBlocksAvx512(const float* p, std::int64_t stride, std::int64_t n, std::int64_t cols,
                                       float bias, const OutputRows& o, std::int64_t j0, bool relu) {
  const auto lanes = [](std::int64_t k) {
    return static_cast<__mmask16>(k >= 16 ? 0xFFFFu : k <= 0 ? 0u : (1u << k) - 1u);
  };
  const __mmask16 blocks = lanes(n);
  __m512 top[4], bottom[4];
  for (int q = 0; q < 4; ++q) {
    const __m512 m0 = _mm512_maskz_loadu_ps(blocks, p + q * stride + j0);
    const __m512 m1 = _mm512_maskz_loadu_ps(blocks, p + (4 + q) * stride + j0);
    const __m512 m2 = _mm512_maskz_loadu_ps(blocks, p + (8 + q) * stride + j0);
    const __m512 m3 = _mm512_maskz_loadu_ps(blocks, p + (12 + q) * stride + j0);
    top[q] = _mm512_add_ps(_mm512_add_ps(m0, m1), m2);
    bottom[q] = _mm512_sub_ps(_mm512_sub_ps(m1, m2), m3);
  }
  const __m512 b = _mm512_set1_ps(bias), zero = _mm512_setzero_ps();
  const __m512i first = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i second = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  const std::int64_t x = 2 * j0;
  const __mmask16 lo = lanes(cols - x), hi = lanes(cols - x - 16);
  for (int r = 0; r < o.rows; ++r) {
    const __m512* s = r == 0 ? top : bottom;
    const __m512 even = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(s[0], s[1]), s[2]), b);
    const __m512 odd = _mm512_add_ps(_mm512_sub_ps(_mm512_sub_ps(s[1], s[2]), s[3]), b);
    __m512 y0 = _mm512_permutex2var_ps(even, first, odd), y1 = _mm512_permutex2var_ps(even, second, odd);
    if (o.add[r]) {
      y0 = _mm512_add_ps(y0, _mm512_maskz_loadu_ps(lo, o.add[r] + x));
      y1 = _mm512_add_ps(y1, _mm512_maskz_loadu_ps(hi, o.add[r] + x + 16));
    }
    if (relu) {  // max(0, y) keeps a NaN, as the other convolution paths do (the masked form: GCC 12
                 // warns falsely about the plain one's undefined operand)
      y0 = _mm512_mask_max_ps(y0, 0xFFFF, zero, y0);
      y1 = _mm512_mask_max_ps(y1, 0xFFFF, zero, y1);
    }
    _mm512_mask_storeu_ps(o.out[r] + x, lo, y0);
    _mm512_mask_storeu_ps(o.out[r] + x + 16, hi, y1);
  }
}

// Eight whole blocks, all 16 columns written (AVX2).
TONWICK_AVX2 void outputBlocksAvx2(const float* p, std::int64_t stride, float bias, const OutputRows& o,
                                   std::int64_t j0, bool relu) {
  __m256 top[4], bottom[4];
  for (int q = 0; q < 4; ++q) {
    const __m256 m0 = _mm256_loadu_ps(p + q * stride + j0), m1 = _mm256_loadu_ps(p + (4 + q) * stride + j0);
    const __m256 m2 = _mm256_loadu_ps(p + (8 + q) * stride + j0),
                 m3 = _mm256_loadu_ps(p + (12 + q) * stride + j0);
    top[q] = _mm256_add_ps(_mm256_add_ps(m0, m1), m2);
    bottom[q] = _mm256_sub_ps(_mm256_sub_ps(m1, m2), m3);
  }
  const __m256 b = _mm256_set1_ps(bias), zero = _mm256_setzero_ps();
  const std::int64_t x = 2 * j0;
  for (int r = 0; r < o.rows; ++r) {
    const __m256* s = r == 0 ? top : bottom;
    const __m256 even = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s[0], s[1]), s[2]), b);
    const __m256 odd = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(s[1], s[2]), s[3]), b);
    const __m256 lo = _mm256_unpacklo_ps(even, odd), hi = _mm256_unpackhi_ps(even, odd);
    __m256 y0 = _mm256_permute2f128_ps(lo, hi, 0x20), y1 = _mm256_permute2f128_ps(lo, hi, 0x31);
    if (o.add[r]) {
      y0 = _mm256_add_ps(y0, _mm256_loadu_ps(o.add[r] + x));
      y1 = _mm256_add_ps(y1, _mm256_loadu_ps(o.add[r] + x + 8));
    }
    if (relu) {
      y0 = _mm256_max_ps(zero, y0);
      y1 = _mm256_max_ps(zero, y1);
    }
    _mm256_storeu_ps(o.out[r] + x, y0);
    _mm256_storeu_ps(o.out[r] + x + 8, y1);
  }
}

// The parts of a group's work. Blocks are columns of the products: a block's patch values
// for channel c go to lane b % kPanel of panel b / kPanel (`panelStride` floats apart, channel c at
// c * kPanel within a panel), matrix e at e * eStride; its products for output channel m lie at
// m * rowStride + b, matrix e at e * stride.
struct Plan {
  const WinogradGeometry* g;
  std::int64_t inPlane, outPlane;
  bool wide, vectors;
  std::int64_t lanes;
};

Plan planFor(const WinogradGeometry& g) {
  const bool wide = kernelLevel() == KernelLevel::avx512;
  return {&g, g.inH * g.inW, g.outH * g.outW, wide, kernelLevel() != KernelLevel::portable, wide ? 16 : 8};
}

// Input patches of one channel (plane xc) for the blocks of `segments`; `vc` is the channel's place in the
// first panel of matrix 0. `ahead`: floats from xc to the plane read next (prefetched; 0: none).
void inputChannel(const Plan& plan, const float* xc, std::int64_t ahead, const std::vector<Segment>& segments,
                  float* vc, std::int64_t panelStride, std::int64_t eStride, std::vector<float>& zeros) {
  const WinogradGeometry& g = *plan.g;
  const std::int64_t lanes = plan.lanes;
  for (const Segment& s : segments) {
    const std::int64_t count = s.tx1 - s.tx0, width = 2 * count + 2;
    const std::int64_t iy0 = 2 * s.ty - g.padTop, ix0 = 2 * s.tx0 - g.padLeft;
    // The four input rows, read in place (values outside the input are 0; rows wholly outside read a row of
    // zeros).
    if (static_cast<std::int64_t>(zeros.size()) < width) zeros.assign(static_cast<std::size_t>(width), 0.0f);
    InputRow d[4];
    for (std::int64_t k = 0; k < 4; ++k) {
      const std::int64_t iy = iy0 + k;
      if (iy < 0 || iy >= g.inH) {
        d[k] = {zeros.data(), 0, width};
        continue;
      }
      // Column 0 of the row is input column ix0, which may be -padLeft: the address is formed as an integer,
      // and only columns inside the input are read through it.
      const auto row = reinterpret_cast<std::uintptr_t>(xc + iy * g.inW);
      d[k] = {reinterpret_cast<const float*>(row + static_cast<std::uintptr_t>(ix0) * sizeof(float)),
              std::clamp<std::int64_t>(-ix0, 0, width), std::clamp<std::int64_t>(g.inW - ix0, 0, width)};
    }
    // Whether blocks j .. j + 7 read only columns inside every row (the AVX2 form reads whole vectors).
    const auto whole = [&](std::int64_t j) {
      for (const InputRow& r : d)
        if (2 * j < r.lo || 2 * j + 18 > r.hi) return false;
      return true;
    };
    // A run of blocks within one panel (consecutive lanes) at a time, a vector of blocks at a time.
    for (std::int64_t j0 = 0; j0 < count;) {
      const std::int64_t b = s.first + j0, lane = b % kPanel;
      const std::int64_t run = std::min(count - j0, kPanel - lane);
      float* at = vc + b / kPanel * panelStride + lane;
      std::int64_t j = 0;
      if (plan.wide) {
        for (; j < run; j += lanes)
          inputBlocksAvx512(d, j0 + j, std::min(lanes, run - j), at + j, eStride, ahead);
      } else if (plan.vectors) {
        for (; j + lanes <= run; j += lanes) {
          if (whole(j0 + j))
            inputBlocksAvx2(d, j0 + j, at + j, eStride, ahead);
          else
            inputBlocksScalar(d, j0 + j, lanes, at + j, eStride);
        }
      }
      if (j < run) inputBlocksScalar(d, j0 + j, run - j, at + j, eStride);
      j0 += run;
    }
  }
}

// Sets the lanes past `columns` in the last panel of every matrix to 0 for channel c.
void clearPanelTail(std::int64_t columns, std::int64_t channels, std::int64_t c, float* v,
                    std::int64_t eStride) {
  const std::int64_t used = columns % kPanel;
  if (used == 0) return;
  for (std::int64_t e = 0; e < 16; ++e) {
    float* lane = v + e * eStride + columns / kPanel * channels * kPanel + c * kPanel;
    std::fill(lane + used, lane + kPanel, 0.0f);
  }
}

// Outputs of one output channel (its products at pm, matrix e at e * stride) for the blocks of `segments`,
// written into the channel's plane yc with the bias, then the residual at the same offset from `addend`
// (null: none) and the ReLU.
void outputChannel(const Plan& plan, const float* pm, std::int64_t stride,
                   const std::vector<Segment>& segments, float bias, const float* addend, bool relu,
                   float* yc) {
  const WinogradGeometry& g = *plan.g;
  const std::int64_t lanes = plan.lanes;
  for (const Segment& s : segments) {
    const std::int64_t count = s.tx1 - s.tx0, oy = 2 * s.ty, ox0 = 2 * s.tx0;
    const std::int64_t cols = std::min(g.outW, 2 * s.tx1) - ox0;
    OutputRows o{};
    o.rows = oy + 1 < g.outH ? 2 : 1;
    for (int r = 0; r < o.rows; ++r) {
      const std::int64_t at = (oy + r) * g.outW + ox0;
      o.out[r] = yc + at;
      o.add[r] = addend ? addend + at : nullptr;
    }
    const float* p = pm + s.first;
    std::int64_t j = 0;
    if (plan.wide) {
      for (; j < count; j += lanes)
        outputBlocksAvx512(p, stride, std::min(lanes, count - j), cols, bias, o, j, relu);
    } else if (plan.vectors) {
      for (; j + lanes <= count && 2 * (j + lanes) <= cols; j += lanes)
        outputBlocksAvx2(p, stride, bias, o, j, relu);
    }
    if (j < count) outputBlocksScalar(p, stride, cols, bias, o, j, relu);
  }
}

// Threads a call may use: the pool's, or fewer under a ScopedThreadLimit.
std::int64_t usableThreads() {
  const std::size_t limit = ScopedThreadLimit::current(), pool = ThreadPool::shared().threadCount();
  return static_cast<std::int64_t>(limit ? std::min(limit, pool) : pool);
}

// When jobs of these costs, claimed in order by whichever thread is free, are all done.
double makespan(const std::vector<double>& costs, std::int64_t threads) {
  thread_local std::vector<double> free;
  free.assign(static_cast<std::size_t>(threads), 0.0);
  for (const double cost : costs) {
    std::pop_heap(free.begin(), free.end(), std::greater<>());
    free.back() += cost;
    std::push_heap(free.begin(), free.end(), std::greater<>());
  }
  return *std::max_element(free.begin(), free.end());
}

// Runs job(i) for every i in [0, count), one job at a time to whichever thread is free. (The pool's loop
// hands out chunks of several jobs once there are more than a few per thread: with equal jobs, a last round
// of such chunks keeps a few threads busy while the others wait.)
template <class Job>
void eachJob(std::int64_t count, std::int64_t threads, const Job& job) {
  std::atomic<std::int64_t> next{0};
  parallelFor(std::min(count, threads), 1, [&](std::int64_t, std::int64_t) {
    for (std::int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed))
      job(i);
  });
}

// Groups of blocks, each carried from patches through products to outputs by one thread while its data stays
// in the core's cache.
void convolveByGroups(const WinogradGeometry& g, const float* x, const float* u, const float* bias,
                      const WinogradFinish& finish, float* y, std::int64_t group, std::int64_t partRows,
                      std::int64_t threads) {
  const std::int64_t C = g.inChannels, M = g.outChannels;
  const std::int64_t tw = (g.outW + 1) / 2, blocks = (g.outH + 1) / 2 * tw;
  const std::int64_t groups = (blocks + group - 1) / group, parts = (M + partRows - 1) / partRows;
  const std::int64_t items = g.batch * groups;
  const Plan plan = planFor(g);
  // Part by part: the threads take the groups of one part before the next, each keeping that part's
  // filters in its cache from group to group.
  eachJob(items * parts, threads, [&](std::int64_t index) {
    thread_local PanelVector<float> v;
    thread_local std::vector<float> products, zeros;
    thread_local std::vector<Segment> segments;
    const std::int64_t job = index % items, m0 = index / items * partRows, rows = std::min(partRows, M - m0);
    const std::int64_t n = job / groups, b0 = job % groups * group, b1 = std::min(blocks, b0 + group);
    const std::int64_t nb = b1 - b0, nbp = panelColumns(nb);
    // The 16 matrices of patches and of products lie a cache line more than a multiple of 4 KB apart:
    // a block's 16 values, written and read together, would otherwise all fall into one set of the
    // core's first-level cache (more lines than it has ways).
    const std::int64_t eStride = C * nbp + 16, stride = (rows * nb + 15) / 16 * 16 + 16;
    v.resize(static_cast<std::size_t>(16 * eStride));
    products.resize(static_cast<std::size_t>(16 * stride));
    segments.clear();
    for (std::int64_t b = b0; b < b1;) {
      const std::int64_t ty = b / tw, tx0 = b % tw, tx1 = std::min(tw, tx0 + (b1 - b));
      segments.push_back({ty, tx0, tx1, b - b0});
      b += tx1 - tx0;
    }
    for (std::int64_t c = 0; c < C; ++c) {
      clearPanelTail(nb, C, c, v.data(), eStride);
      inputChannel(plan, x + (n * C + c) * plan.inPlane, c + 1 < C ? plan.inPlane : 0, segments,
                   v.data() + c * kPanel, C * kPanel, eStride, zeros);
    }
    // The 16 products, [rows, C] by [C, blocks].
    for (std::int64_t e = 0; e < 16; ++e)
      panelProduct(MatrixView{u + (e * M + m0) * C, rows, C, C, 1}, v.data() + e * eStride, nb, 1.0f, nullptr,
                   products.data() + e * stride, nb, {});
    for (std::int64_t m = m0; m < m0 + rows; ++m) {
      const std::int64_t offset = (n * M + m) * plan.outPlane;
      outputChannel(plan, products.data() + (m - m0) * nb, stride, segments, bias ? bias[m] : 0.0f,
                    finish.addend ? finish.addend + offset : nullptr, finish.relu, y + offset);
    }
  });
}

}  // namespace

bool winogradWorthwhile(std::int64_t inChannels, std::int64_t outChannels, std::int64_t outPositions) {
  return panelProductsFast() && inChannels >= 16 && outChannels >= 16 && outPositions >= 64;
}

std::vector<float> winogradFilters(const float* w, std::int64_t outChannels, std::int64_t inChannels) {
  std::vector<float> u;
  transformFilters(w, outChannels, inChannels, u);
  return u;
}

void winogradConvolution(const WinogradGeometry& g, const float* x, const float* w, const float* filters,
                         const float* bias, const WinogradFinish& finish, float* y) {
  const std::int64_t C = g.inChannels, M = g.outChannels;
  const std::int64_t blocks = (g.outH + 1) / 2 * ((g.outW + 1) / 2);
  if (blocks == 0 || M == 0 || g.batch == 0) return;
  thread_local std::vector<float> made;  // the calling thread's, kept from call to call
  if (!filters) {
    transformFilters(w, M, C, made);
    filters = made.data();
  }
  // Groups of whole panels, as large as the cache allows, and the output channels in one part or several
  // (each part's job makes the group's patches itself): the choice that keeps the threads busiest to the end
  // (the larger groups and fewer parts of two alike). It is made once per shape and thread count (a
  // thread's own list).
  const std::int64_t threads = usableThreads();
  struct Choice {
    std::int64_t batch, C, M, blocks, threads, groupPanels, partRows;
  };
  thread_local std::vector<Choice> chosen;
  for (const Choice& c : chosen)
    if (c.batch == g.batch && c.C == C && c.M == M && c.blocks == blocks && c.threads == threads)
      return convolveByGroups(g, x, filters, bias, finish, y, std::min(c.groupPanels * kPanel, blocks),
                              c.partRows, threads);
  const std::int64_t panels = panelColumns(blocks) / kPanel;
  const std::int64_t cachePanels =
      std::clamp<std::int64_t>(kGroupFloats / (16 * (C + M)) / kPanel, 1, panels);
  std::int64_t groupPanels = cachePanels, partRows = M;
  double best = 0;
  for (std::int64_t parts = 1; threads > 1 && parts <= kMaxParts; ++parts) {
    // Parts of whole blocks of the micro-kernel's rows.
    const std::int64_t rows =
        std::min(M, (M + parts * kPartRowStep - 1) / (parts * kPartRowStep) * kPartRowStep);
    if ((M + rows - 1) / rows != parts) continue;
    for (std::int64_t size = cachePanels; size >= 1; --size) {
      // A job's cost in panel-rows of products, its patches counted as kPatchCostRows rows.
      const std::int64_t groups = (panels + size - 1) / size;
      thread_local std::vector<double> costs;
      costs.clear();
      for (std::int64_t m0 = 0; m0 < M; m0 += rows)
        for (std::int64_t n = 0; n < g.batch; ++n)
          for (std::int64_t j = 0; j < groups; ++j)
            costs.push_back(static_cast<double>(std::min(size, panels - j * size)) *
                            (static_cast<double>(std::min(rows, M - m0)) + kPatchCostRows));
      const double used = static_cast<double>(g.batch * panels) * (static_cast<double>(M) + kPatchCostRows) /
                          (static_cast<double>(threads) * makespan(costs, threads));
      if (used > best * (1 + 1e-9)) {
        best = used;
        groupPanels = size;
        partRows = rows;
      }
    }
  }
  if (chosen.size() >= 64) chosen.clear();
  chosen.push_back({g.batch, C, M, blocks, threads, groupPanels, partRows});
  convolveByGroups(g, x, filters, bias, finish, y, std::min(groupPanels * kPanel, blocks), partRows, threads);
}

}  // namespace ml::onnx::kernels

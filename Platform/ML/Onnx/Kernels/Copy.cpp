#include "Platform/ML/Onnx/Kernels/Copy.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx::kernels {
namespace {

// 8 x 8 blocks transposed in registers: dst[j * ldd + i] = src[i * lds + j]. Eight rows in, eight out, with
// three rounds of interleaving in between, where a scalar transpose moves the 64 values one by one (an
// encoder output of 1500 x 512 halves, transposed for a decoder step: 8 times the time of copying it).
// Sixteen-bit values through SSE2, which every x86-64 processor has.
inline void transpose8x8(const std::uint16_t* src, std::int64_t lds, std::uint16_t* dst, std::int64_t ldd) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * lds));
  __m128i a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  // b[0..3]: rows 0-3 by column pairs (0 1, 2 3, 4 5, 6 7); b[4..7] the same of rows 4-7.
  for (int h = 0; h < 2; ++h) {
    __m128i* in = a + 4 * h;
    b[4 * h + 0] = _mm_unpacklo_epi32(in[0], in[2]);
    b[4 * h + 1] = _mm_unpackhi_epi32(in[0], in[2]);
    b[4 * h + 2] = _mm_unpacklo_epi32(in[1], in[3]);
    b[4 * h + 3] = _mm_unpackhi_epi32(in[1], in[3]);
  }
  for (int j = 0; j < 4; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j) * ldd), _mm_unpacklo_epi64(b[j], b[j + 4]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j + 1) * ldd), _mm_unpackhi_epi64(b[j], b[j + 4]));
  }
}

// Thirty-two-bit values through AVX registers, compiled for the AVX2 level (the caller checks that it is in
// use).
__attribute__((target("avx2"))) void transpose8x8(const std::uint32_t* src, std::int64_t lds,
                                                  std::uint32_t* dst, std::int64_t ldd) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + i * lds));
  __m256 t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    __m256* in = t + 4 * h;
    u[4 * h + 0] = _mm256_shuffle_ps(in[0], in[2], 0x44);
    u[4 * h + 1] = _mm256_shuffle_ps(in[0], in[2], 0xEE);
    u[4 * h + 2] = _mm256_shuffle_ps(in[1], in[3], 0x44);
    u[4 * h + 3] = _mm256_shuffle_ps(in[1], in[3], 0xEE);
  }
  for (int j = 0; j < 4; ++j) {
    _mm256_storeu_ps(reinterpret_cast<float*>(dst + j * ldd), _mm256_permute2f128_ps(u[j], u[j + 4], 0x20));
    _mm256_storeu_ps(reinterpret_cast<float*>(dst + (j + 4) * ldd),
                     _mm256_permute2f128_ps(u[j], u[j + 4], 0x31));
  }
}

// Whether whole 8 x 8 blocks of T go through registers here.
template <class T>
bool blocksInRegisters() {
  if constexpr (sizeof(T) == 2) return true;
  if constexpr (sizeof(T) == 4) return kernelLevel() != KernelLevel::portable;
  return false;
}

template <class T>
void copyRuns(const T* in, T* out, const std::vector<std::int64_t>& dims,
              const std::vector<std::int64_t>& strides, std::int64_t begin, std::int64_t end) {
  const std::size_t r = dims.size();
  const std::int64_t len = dims[r - 1], st = strides[r - 1];
  for (std::int64_t outer = begin; outer < end; ++outer) {
    std::int64_t rem = outer, off = 0;
    for (std::size_t d = r - 1; d-- > 0;) {
      off += (rem % dims[d]) * strides[d];
      rem /= dims[d];
    }
    T* o = out + outer * len;
    const T* i = in + off;
    if (st == 1) {
      std::memcpy(o, i, static_cast<std::size_t>(len) * sizeof(T));
    } else if (st == 0) {
      const T v = *i;
      for (std::int64_t k = 0; k < len; ++k) o[k] = v;
    } else {
      for (std::int64_t k = 0; k < len; ++k) o[k] = i[k * st];
    }
  }
}

// The last two output dimensions form a transpose (the second-last is contiguous in the input, the last is
// not): square tiles, so that each tile's input rows and output rows stay in the core's first cache instead
// of every output value reading a cache line of its own. `begin`..`end` count tile rows over the outer
// dimensions.
template <class T>
void copyTiles(const T* in, T* out, const std::vector<std::int64_t>& dims,
               const std::vector<std::int64_t>& strides, std::int64_t begin, std::int64_t end) {
  constexpr std::int64_t kTile = 16;
  const std::size_t r = dims.size();
  const std::int64_t rows = dims[r - 2], cols = dims[r - 1], st = strides[r - 1];
  const std::int64_t tileRows = (rows + kTile - 1) / kTile;
  const bool registers = blocksInRegisters<T>();
  for (std::int64_t task = begin; task < end; ++task) {
    const std::int64_t outer = task / tileRows, r0 = (task % tileRows) * kTile;
    const std::int64_t r1 = std::min(rows, r0 + kTile);
    std::int64_t rem = outer, off = 0;
    for (std::size_t d = r - 2; d-- > 0;) {
      off += (rem % dims[d]) * strides[d];
      rem /= dims[d];
    }
    const T* i = in + off;
    T* o = out + outer * rows * cols;
    for (std::int64_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::int64_t c1 = std::min(cols, c0 + kTile);
      if constexpr (sizeof(T) == 2 || sizeof(T) == 4) {
        if (registers && r1 - r0 == kTile && c1 - c0 == kTile) {
          for (std::int64_t br = 0; br < kTile; br += 8)
            for (std::int64_t bc = 0; bc < kTile; bc += 8)
              transpose8x8(i + (r0 + br) + (c0 + bc) * st, st, o + (r0 + br) * cols + c0 + bc, cols);
          continue;
        }
      }
      for (std::int64_t row = r0; row < r1; ++row) {
        T* dst = o + row * cols;
        const T* src = i + row;
        for (std::int64_t c = c0; c < c1; ++c) dst[c] = src[c * st];
      }
    }
  }
}

template <class T>
void copyAll(const void* in, void* out, const std::vector<std::int64_t>& dims,
             const std::vector<std::int64_t>& strides, std::int64_t total) {
  const std::size_t r = dims.size();
  if (r >= 2 && strides[r - 2] == 1 && strides[r - 1] != 1 && strides[r - 1] != 0 && dims[r - 2] >= 8 &&
      dims[r - 1] >= 8) {
    const std::int64_t tileRows = (dims[r - 2] + 15) / 16,
                       tasks = total / (dims[r - 2] * dims[r - 1]) * tileRows;
    parallelForElements(
        tasks,
        [&](std::int64_t s, std::int64_t e) {
          copyTiles(static_cast<const T*>(in), static_cast<T*>(out), dims, strides, s, e);
        },
        std::max<std::int64_t>(1, 65536 / (16 * dims[r - 1])));
    return;
  }
  const std::int64_t len = dims.back();
  parallelForElements(
      total / len,
      [&](std::int64_t s, std::int64_t e) {
        copyRuns(static_cast<const T*>(in), static_cast<T*>(out), dims, strides, s, e);
      },
      std::max<std::int64_t>(1, 65536 / len));
}

}  // namespace

void stridedCopy(const void* in, void* out, const std::vector<std::int64_t>& shape,
                 const std::vector<std::int64_t>& inStrides, std::size_t elementSize) {
  std::int64_t total = 1;
  for (auto d : shape) total *= d;
  if (total == 0) return;
  // Merge dims: drop size-1 dims, merge where outer stride == inner stride * inner size.
  std::vector<std::int64_t> dims, strides;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (!dims.empty() && strides.back() == inStrides[i] * shape[i]) {
      dims.back() *= shape[i];
      strides.back() = inStrides[i];
    } else {
      dims.push_back(shape[i]);
      strides.push_back(inStrides[i]);
    }
  }
  if (dims.empty()) {
    dims.push_back(1);
    strides.push_back(1);
  }
  switch (elementSize) {
    case 1:
      return copyAll<std::uint8_t>(in, out, dims, strides, total);
    case 2:
      return copyAll<std::uint16_t>(in, out, dims, strides, total);
    case 4:
      return copyAll<std::uint32_t>(in, out, dims, strides, total);
    default:
      return copyAll<std::uint64_t>(in, out, dims, strides, total);
  }
}

}  // namespace ml::onnx::kernels

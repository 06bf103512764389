/*
 * Computes float32 products in which one operand is raw float16 bits, widening the halves inside
 * the inner loops. level() picks a kernel family once per process. productHalfRight splits output
 * columns into blocks of 256 across threads and walks rows four at a time, calling the AVX-512,
 * AVX2 or portable kernel, each of which overwrites its out range. productHalfLeft first copies
 * b's columns into one contiguous buffer. Each output element is then a dot product of a half row
 * with one such column, with rows split across threads.
 */
#include "Platform/ML/Onnx/Kernels/HalfProduct.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx::kernels {
namespace {

enum class Level { portable, avx2, avx512 };

// Computed once in a function-local static. The AVX-512 check comes first, so the
// TONWICK_ML_KERNELS=portable setting only matters when AVX-512 kernels are off. AVX2 also
// requires FMA and F16C, because the AVX2 kernel uses fused multiply-add and half widening.
Level level() {
  static const Level l = [] {
    if (avx512KernelsEnabled()) return Level::avx512;
    const char* cap = std::getenv("TONWICK_ML_KERNELS");
    if (cap && std::string(cap) == "portable") return Level::portable;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
      return Level::avx2;
    return Level::portable;
  }();
  return l;
}

// Sixteen halves from p (fewer at a tail: the rest read as zero), without the AVX-512 BW masked loads.
__attribute__((target("avx512f"))) inline __m256i loadHalves(const std::uint16_t* p, std::int64_t count) {
  // When count >= 16, exactly 16 halves are read. Otherwise only count halves are copied into a
  // zeroed buffer, so nothing past p's end is read, and the missing lanes widen to 0.
  if (count >= 16) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  alignas(32) std::uint16_t tail[16] = {};
  std::copy_n(p, count, tail);
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
}

// Sixteen halves widened (the masked form: GCC 12 warns falsely on the plain one's undefined operand).
__attribute__((target("avx512f"))) inline __m512 widen16(__m256i h) {
  return _mm512_mask_cvtph_ps(_mm512_setzero_ps(), 0xFFFF, h);
}

// Up to four rows of a against columns [j0, j1) of b.
__attribute__((target("avx512f,fma"))) void rightAvx512(const float* a, int rows, std::int64_t lda,
                                                        const std::uint16_t* b, std::int64_t depth,
                                                        std::int64_t j0, std::int64_t j1, std::int64_t ldb,
                                                        float* out, std::int64_t ldo) {
  // Each pass covers up to 16 columns; for example, 5 left gives mask 0x1F. The zeroed weight
  // lanes keep the unused accumulator lanes at 0, and the masked store leaves out's columns past
  // j1 untouched.
  for (std::int64_t j = j0; j < j1; j += 16) {
    const std::int64_t width = std::min<std::int64_t>(16, j1 - j);
    const auto mask = static_cast<__mmask16>((1u << width) - 1u);
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (std::int64_t p = 0; p < depth; ++p) {
      const __m512 w = widen16(loadHalves(b + p * ldb + j, width));
      // Each widened weight row is loaded once per depth step and reused for up to four rows of a;
      // that reuse is why callers pass rows in groups of four.
      for (int r = 0; r < rows; ++r) acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(a[r * lda + p]), w, acc[r]);
    }
    for (int r = 0; r < rows; ++r) _mm512_mask_storeu_ps(out + r * ldo + j, mask, acc[r]);
  }
}

// Columns go eight per vector, then the remainder goes one by one. For j0 = 0 and j1 = 20, vectors
// cover 0–15 and the scalar loop covers 16–19. With 256-column blocks, only the block ending at n
// can have such a tail.
__attribute__((target("avx2,fma,f16c"))) void rightAvx2(const float* a, int rows, std::int64_t lda,
                                                        const std::uint16_t* b, std::int64_t depth,
                                                        std::int64_t j0, std::int64_t j1, std::int64_t ldb,
                                                        float* out, std::int64_t ldo) {
  std::int64_t j = j0;
  for (; j + 8 <= j1; j += 8) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (std::int64_t p = 0; p < depth; ++p) {
      const __m256 w = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p * ldb + j)));
      for (int r = 0; r < rows; ++r) acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(a[r * lda + p]), w, acc[r]);
    }
    for (int r = 0; r < rows; ++r) _mm256_storeu_ps(out + r * ldo + j, acc[r]);
  }
  for (; j < j1; ++j)
    for (int r = 0; r < rows; ++r) {
      float s = 0;
      for (std::int64_t p = 0; p < depth; ++p) s += a[r * lda + p] * halfToFloat(b[p * ldb + j]);
      out[r * ldo + j] = s;
    }
}

// Zeroes its out range, then accumulates one depth step at a time. Each weight row segment is
// widened once into `row` and reused across the rows.
void rightPortable(const float* a, int rows, std::int64_t lda, const std::uint16_t* b, std::int64_t depth,
                   std::int64_t j0, std::int64_t j1, std::int64_t ldb, float* out, std::int64_t ldo) {
  for (int r = 0; r < rows; ++r) std::fill(out + r * ldo + j0, out + r * ldo + j1, 0.0f);
  std::vector<float> row(static_cast<std::size_t>(j1 - j0));
  for (std::int64_t p = 0; p < depth; ++p) {
    halfToFloat(b + p * ldb + j0, row.data(), row.size());
    for (int r = 0; r < rows; ++r) {
      const float x = a[r * lda + p];
      float* o = out + r * ldo + j0;
      for (std::size_t j = 0; j < row.size(); ++j) o[j] += x * row[j];
    }
  }
}

// Dot product of `depth` halves with floats.
__attribute__((target("avx512f,fma"))) float dotAvx512(const std::uint16_t* a, const float* x,
                                                       std::int64_t depth) {
  // Two accumulators take 32 values per iteration. The tail then goes 16 at a time with masked x
  // loads and zero-filled halves; for depth 40, one full pass runs, then a tail of 8 with mask
  // 0xFF.
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  std::int64_t p = 0;
  for (; p + 32 <= depth; p += 32) {
    acc0 = _mm512_fmadd_ps(widen16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + p))),
                           _mm512_loadu_ps(x + p), acc0);
    acc1 = _mm512_fmadd_ps(widen16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + p + 16))),
                           _mm512_loadu_ps(x + p + 16), acc1);
  }
  for (; p < depth; p += 16) {
    // When 16 or more values remain, 1u << 16 minus 1 gives the full 0xFFFF mask.
    const auto mask = static_cast<__mmask16>((1u << std::min<std::int64_t>(16, depth - p)) - 1u);
    acc0 = _mm512_fmadd_ps(widen16(loadHalves(a + p, depth - p)), _mm512_maskz_loadu_ps(mask, x + p), acc0);
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(acc0, acc1));
  float sum = 0;
  for (float v : lanes) sum += v;
  return sum;
}

__attribute__((target("avx2,fma,f16c"))) float dotAvx2(const std::uint16_t* a, const float* x,
                                                       std::int64_t depth) {
  __m256 acc = _mm256_setzero_ps();
  std::int64_t p = 0;
  for (; p + 8 <= depth; p += 8)
    acc = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + p))),
                          _mm256_loadu_ps(x + p), acc);
  float lanes[8];
  _mm256_storeu_ps(lanes, acc);
  // The vector sum is taken before the scalar tail, so the summation order differs between levels
  // and results can differ in their low bits.
  float s = lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
  for (; p < depth; ++p) s += halfToFloat(a[p]) * x[p];
  return s;
}

float dotPortable(const std::uint16_t* a, const float* x, std::int64_t depth) {
  float s = 0;
  for (std::int64_t p = 0; p < depth; ++p) s += halfToFloat(a[p]) * x[p];
  return s;
}

}  // namespace

// For n = 1000, ceil(1000 / 256) = 4 blocks, the last covering columns 768–999. For rows = 6, a
// block runs groups of 4 then 2. Each thread writes only its own column range of out.
void productHalfRight(const float* a, std::int64_t rows, std::int64_t lda, const std::uint16_t* b,
                      std::int64_t depth, std::int64_t n, std::int64_t ldb, float* out, std::int64_t ldo) {
  const Level l = level();
  // Columns split over threads in blocks of 256: each thread streams its own part of the weight once for
  // every four rows.
  constexpr std::int64_t block = 256;
  parallelFor((n + block - 1) / block, 1, [&](std::int64_t b0, std::int64_t b1) {
    const std::int64_t j0 = b0 * block, j1 = std::min(n, b1 * block);
    for (std::int64_t i = 0; i < rows; i += 4) {
      const int r = static_cast<int>(std::min<std::int64_t>(4, rows - i));
      if (l == Level::avx512)
        rightAvx512(a + i * lda, r, lda, b, depth, j0, j1, ldb, out + i * ldo, ldo);
      else if (l == Level::avx2)
        rightAvx2(a + i * lda, r, lda, b, depth, j0, j1, ldb, out + i * ldo, ldo);
      else
        rightPortable(a + i * lda, r, lda, b, depth, j0, j1, ldb, out + i * ldo, ldo);
    }
  });
}

void productHalfLeft(const std::uint16_t* a, std::int64_t rows, std::int64_t depth, std::int64_t lda,
                     const float* b, std::int64_t n, std::int64_t ldb, float* out, std::int64_t ldo) {
  const Level l = level();
  // The columns of b, contiguous.
  std::vector<float> columns(static_cast<std::size_t>(n * depth));
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t p = 0; p < depth; ++p)
      columns[static_cast<std::size_t>(j * depth + p)] = b[p * ldb + j];
  parallelFor(rows, 512, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        const float* x = columns.data() + j * depth;
        // l is fixed for the whole call, so every element uses the same kernel family.
        out[i * ldo + j] = l == Level::avx512 ? dotAvx512(a + i * lda, x, depth)
                           : l == Level::avx2 ? dotAvx2(a + i * lda, x, depth)
                                              : dotPortable(a + i * lda, x, depth);
      }
  });
}

}  // namespace ml::onnx::kernels

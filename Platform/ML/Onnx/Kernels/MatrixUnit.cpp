#include "Platform/ML/Onnx/Kernels/MatrixUnit.hpp"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/ThreadPool.hpp"

#define TONWICK_TILES __attribute__((target("amx-tile,amx-bf16,avx512f,avx512bw,avx512dq,avx512bf16")))

namespace ml::onnx::kernels {
namespace {

constexpr std::int64_t kPanel = 32;        // the vector kernels' panel width: two tiles of 16 columns
constexpr std::int64_t kStep = 32;         // depth per tile: 16 rows of pairs on the right, 32 values per row
constexpr std::int64_t kTileValues = 512;  // bf16 values in a tile (16 rows of 64 bytes)
constexpr std::int64_t kBlockRows = 32;    // rows of a block: two tiles of 16

// The right-hand chunk split into tiles is kept to about half of an L2 cache of 2 MB (every core with the
// unit has one), so that it stays there while blocks of rows sweep it.
constexpr std::int64_t kChunkBytes = std::int64_t{1} << 20;

bool processorHasTiles() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool tiles = (edx >> 24) & 1u, bf16Tiles = (edx >> 22) & 1u;
  if (!tiles || !bf16Tiles) return false;
  unsigned eax1 = 0, ebx1 = 0, ecx1 = 0, edx1 = 0;
  if (!__get_cpuid_count(7, 1, &eax1, &ebx1, &ecx1, &edx1)) return false;
  const bool bf16Vectors = (eax1 >> 5) & 1u;
  return bf16Vectors && __builtin_cpu_supports("avx512bw");
}

// Linux hands the tile registers' state to a process only when it asks for it.
bool tilesGranted() {
  constexpr long kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
  constexpr long kTileData = 18;               // XFEATURE_XTILEDATA
  return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
}

// The tile layout: eight tiles of 16 rows by 64 bytes. Tiles 0-3 hold a 32x32 block's float32 sums, 4-5 the
// left-hand rows (two groups of 16), 6-7 the right-hand columns (two groups of 16).
struct alignas(64) TileConfig {
  std::uint8_t palette = 1;
  std::uint8_t startRow = 0;
  std::uint8_t reserved[14] = {};
  std::uint16_t bytesPerRow[16] = {};
  std::uint8_t rows[16] = {};
};

TONWICK_TILES void configureTiles() {
  TileConfig config;
  for (int t = 0; t < 8; ++t) {
    config.bytesPerRow[t] = 64;
    config.rows[t] = 16;
  }
  // The whole 64 bytes as the instruction's operand (GCC 12's _tile_loadconfig names only the first 8 to the
  // compiler, which may then leave the rest of the configuration unwritten).
  asm volatile("ldtilecfg %0" : : "m"(config));
}

TONWICK_TILES void releaseTiles() {
  _tile_release();
}

// (The masked forms of the widening and the shift: GCC 12 warns falsely about the plain ones' undefined
// operand.) x = h + l + r with h = bf16(x), l = bf16(x - h) (x - h is exact in float32). An infinite or NaN x
// keeps it all in h: its rest would be NaN.
TONWICK_TILES inline void split16(__m512 x, __m256i& h, __m256i& l) {
  h = reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(x));
  const __m512 wide =
      _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, h), 16));
  __m512 rest = _mm512_sub_ps(x, wide);
  rest = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(rest, rest, _CMP_ORD_Q), rest);
  l = reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(rest));
}

// Rows of a ([rows, depth], row stride lda) as tiles: for each group of 16 rows (the rows past `rows` zero,
// up to whole blocks of 32) and each step of 32 in depth (the depth past `depth` zero), the halves' tile and
// then the rests' tile, each 16 rows of 32 values.
TONWICK_TILES void splitRows(const float* a, std::int64_t lda, std::int64_t rows, std::int64_t depth,
                             std::int64_t groups, std::uint16_t* tiles) {
  const std::int64_t steps = (depth + kStep - 1) / kStep;
  for (std::int64_t g = 0; g < groups; ++g) {
    for (int rr = 0; rr < 16; ++rr) {
      const std::int64_t r = g * 16 + rr;
      const float* row = r < rows ? a + r * lda : nullptr;
      for (std::int64_t s = 0; s < steps; ++s) {
        std::uint16_t* tile = tiles + ((g * steps + s) * 2) * kTileValues + rr * 32;
        const std::int64_t k = s * kStep, left = depth - k;
        const auto m0 = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1u);
        const auto m1 = static_cast<__mmask16>(left >= 32   ? 0xFFFF
                                               : left <= 16 ? 0
                                                            : (1u << (left - 16)) - 1u);
        const __m512 x0 = row ? _mm512_maskz_loadu_ps(m0, row + k) : _mm512_setzero_ps();
        const __m512 x1 = row ? _mm512_maskz_loadu_ps(m1, row + k + 16) : _mm512_setzero_ps();
        __m256i h0, l0, h1, l1;
        split16(x0, h0, l0);
        split16(x1, h1, l1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(tile), h0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(tile + 16), h1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(tile + kTileValues), l0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(tile + kTileValues + 16), l1);
      }
    }
  }
}

// Panels ([depth, 32] floats each) as right-hand tiles: for each panel and step of 32 in depth, four tiles
// (the halves of columns 0-15 and 16-31, then their rests), each 16 rows of pairs: row i holds, column by
// column, the values at depth 2i and 2i + 1 (the order the unit's pair products read).
TONWICK_TILES inline __m512 load16(const float* p) {
  return _mm512_loadu_ps(p);
}
TONWICK_TILES inline __m512 load16(const std::uint16_t* p) {  // float16 bits, widened
  return _mm512_mask_cvtph_ps(_mm512_setzero_ps(), 0xFFFF,
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Sixteen pairs: column c's value at the even depth in the low half of 32-bit lane c, the odd one above.
TONWICK_TILES inline __m512i interleave(__m256i even, __m256i odd) {
  return _mm512_or_si512(_mm512_maskz_cvtepu16_epi32(0xFFFF, even),
                         _mm512_maskz_slli_epi32(0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, odd), 16));
}

template <class W>
TONWICK_TILES void splitPanels(const W* panels, std::int64_t count, std::int64_t depth,
                               std::uint16_t* tiles) {
  const std::int64_t steps = (depth + kStep - 1) / kStep;
  for (std::int64_t p = 0; p < count; ++p) {
    const W* panel = panels + p * depth * kPanel;
    for (std::int64_t s = 0; s < steps; ++s) {
      std::uint16_t* block = tiles + (p * steps + s) * 4 * kTileValues;
      for (int i = 0; i < 16; ++i) {
        const std::int64_t k0 = s * kStep + 2 * i, k1 = k0 + 1;
        for (int half = 0; half < 2; ++half) {
          const __m512 x0 = k0 < depth ? load16(panel + k0 * kPanel + 16 * half) : _mm512_setzero_ps();
          const __m512 x1 = k1 < depth ? load16(panel + k1 * kPanel + 16 * half) : _mm512_setzero_ps();
          __m256i h0, l0, h1, l1;
          split16(x0, h0, l0);
          split16(x1, h1, l1);
          _mm512_storeu_si512(block + half * kTileValues + i * 32, interleave(h0, h1));
          _mm512_storeu_si512(block + (2 + half) * kTileValues + i * 32, interleave(l0, l1));
        }
      }
    }
  }
}

// One block of 32 rows by one panel: c (32x32, row stride 32) = the split product over `steps` steps. a: the
// block's first row group (its second `groupStride` values further), b: the panel's tiles. Per step the
// eight tiles it needs are each loaded once: rests of a against halves of b, halves against halves, halves
// against rests.
TONWICK_TILES void tileBlock(const std::uint16_t* a, std::int64_t groupStride, const std::uint16_t* b,
                             std::int64_t steps, float* c) {
  _tile_zero(0);
  _tile_zero(1);
  _tile_zero(2);
  _tile_zero(3);
  for (std::int64_t s = 0; s < steps; ++s) {
    const std::uint16_t* a0 = a + s * 2 * kTileValues;
    const std::uint16_t* a1 = a0 + groupStride;
    const std::uint16_t* bs = b + s * 4 * kTileValues;
    _tile_loadd(4, a0 + kTileValues, 64);
    _tile_loadd(6, bs, 64);
    _tile_loadd(5, a1 + kTileValues, 64);
    _tile_loadd(7, bs + kTileValues, 64);
    _tile_dpbf16ps(0, 4, 6);
    _tile_dpbf16ps(1, 4, 7);
    _tile_dpbf16ps(2, 5, 6);
    _tile_dpbf16ps(3, 5, 7);
    _tile_loadd(4, a0, 64);
    _tile_loadd(5, a1, 64);
    _tile_dpbf16ps(0, 4, 6);
    _tile_dpbf16ps(1, 4, 7);
    _tile_dpbf16ps(2, 5, 6);
    _tile_dpbf16ps(3, 5, 7);
    _tile_loadd(6, bs + 2 * kTileValues, 64);
    _tile_loadd(7, bs + 3 * kTileValues, 64);
    _tile_dpbf16ps(0, 4, 6);
    _tile_dpbf16ps(1, 4, 7);
    _tile_dpbf16ps(2, 5, 6);
    _tile_dpbf16ps(3, 5, 7);
  }
  _tile_stored(0, c, 128);
  _tile_stored(1, c + 16, 128);
  _tile_stored(2, c + 16 * 32, 128);
  _tile_stored(3, c + 16 * 32 + 16, 128);
}

// out rows = f_r * c + bias over `width` columns.
TONWICK_TILES void finishBlock(const float* c, int rows, std::int64_t width, const float* scale, float alpha,
                               const float* bias, float* out, std::int64_t ldo) {
  const auto m0 = static_cast<__mmask16>(width >= 16 ? 0xFFFF : (1u << width) - 1u);
  const auto m1 = static_cast<__mmask16>(width >= 32 ? 0xFFFF : width <= 16 ? 0 : (1u << (width - 16)) - 1u);
  const __m512 b0 = bias ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
  const __m512 b1 = bias ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
  for (int r = 0; r < rows; ++r) {
    const __m512 f = _mm512_set1_ps(scale ? scale[r] : alpha);
    _mm512_mask_storeu_ps(out + r * ldo, m0, _mm512_fmadd_ps(_mm512_loadu_ps(c + r * 32), f, b0));
    _mm512_mask_storeu_ps(out + r * ldo + 16, m1, _mm512_fmadd_ps(_mm512_loadu_ps(c + r * 32 + 16), f, b1));
  }
}

}  // namespace

bool matrixUnitAvailable() {
  static const bool available = [] {
    const char* cap = std::getenv("TONWICK_ML_KERNELS");
    if (cap && std::strcmp(cap, "avx512") == 0) return false;
    return kernelLevel() == KernelLevel::avx512 && processorHasTiles() && tilesGranted();
  }();
  return available;
}

bool matrixUnitInUse() {
  return ScopedMatrixUnit::allowed() && matrixUnitAvailable();
}

namespace {
// The product over a right-hand operand given as packed panels (float32 or float16; split a chunk at a time
// here) or already split (`split`, every panel).
template <class W>
void productOnTiles(const MatrixView& a, const W* packed, const std::uint16_t* split, std::int64_t cols,
                    const float* scale, float alpha, const float* bias, float* out, std::int64_t ldo,
                    const RowEpilogue* finish) {
  if (a.rows <= 0 || cols <= 0) return;
  const std::int64_t depth = a.cols, steps = (depth + kStep - 1) / kStep;
  const std::int64_t panels = panelColumns(cols) / kPanel;
  const std::int64_t blocks = (a.rows + kBlockRows - 1) / kBlockRows;
  const std::int64_t groupValues = steps * 2 * kTileValues, panelValues = steps * 4 * kTileValues;
  const std::int64_t chunk =
      std::clamp<std::int64_t>(kChunkBytes / (panelValues * std::int64_t{sizeof(std::uint16_t)}), 1, panels);
  thread_local PanelVector<std::uint16_t> rowTiles, panelTiles;
  rowTiles.resize(static_cast<std::size_t>(2 * blocks * groupValues));
  if (!split) panelTiles.resize(static_cast<std::size_t>(chunk * panelValues));
  splitRows(a.data, a.rowStride, a.rows, depth, 2 * blocks, rowTiles.data());
  alignas(64) float sums[kBlockRows * kPanel];
  configureTiles();
  for (std::int64_t p0 = 0; p0 < panels; p0 += chunk) {
    const std::int64_t p1 = std::min(panels, p0 + chunk);
    const std::uint16_t* tiles = split ? split + p0 * panelValues : panelTiles.data();
    if (!split) splitPanels(packed + p0 * depth * kPanel, p1 - p0, depth, panelTiles.data());
    for (std::int64_t blk = 0; blk < blocks; ++blk) {
      const std::int64_t r0 = blk * kBlockRows;
      const int rows = static_cast<int>(std::min(kBlockRows, a.rows - r0));
      for (std::int64_t p = p0; p < p1; ++p) {
        tileBlock(rowTiles.data() + 2 * blk * groupValues, groupValues, tiles + (p - p0) * panelValues, steps,
                  sums);
        finishBlock(sums, rows, std::min(kPanel, cols - p * kPanel), scale ? scale + r0 : nullptr, alpha,
                    bias ? bias + p * kPanel : nullptr, out + r0 * ldo + p * kPanel, ldo);
      }
      if (finish) {
        const std::int64_t c0 = p0 * kPanel, c1 = std::min(cols, p1 * kPanel);
        for (int r = 0; r < rows; ++r)
          (*finish)(out + (r0 + r) * ldo + c0, static_cast<std::size_t>(c1 - c0));
      }
    }
  }
  releaseTiles();
}
}  // namespace

void matrixPanelProduct(const MatrixView& a, const float* packed, std::int64_t cols, const float* scale,
                        float alpha, const float* bias, float* out, std::int64_t ldo,
                        const RowEpilogue* finish) {
  productOnTiles(a, packed, nullptr, cols, scale, alpha, bias, out, ldo, finish);
}

void matrixPanelProduct(const MatrixView& a, const std::uint16_t* packed, std::int64_t cols,
                        const float* scale, float alpha, const float* bias, float* out, std::int64_t ldo,
                        const RowEpilogue* finish) {
  productOnTiles(a, packed, nullptr, cols, scale, alpha, bias, out, ldo, finish);
}

std::int64_t matrixTileValues(std::int64_t depth, std::int64_t cols) {
  return panelColumns(cols) / kPanel * ((depth + kStep - 1) / kStep) * 4 * kTileValues;
}

void splitForMatrixUnit(const float* packed, std::int64_t depth, std::int64_t cols, std::uint16_t* tiles) {
  splitPanels(packed, panelColumns(cols) / kPanel, depth, tiles);
}

void matrixTileProduct(const MatrixView& a, const std::uint16_t* tiles, std::int64_t cols, const float* scale,
                       float alpha, float* out, std::int64_t ldo) {
  productOnTiles<float>(a, nullptr, tiles, cols, scale, alpha, nullptr, out, ldo, nullptr);
}

}  // namespace ml::onnx::kernels

#pragma once
// Products with many rows on the core's matrix unit (AMX tiles with bf16 dot products into float32 sums), in
// float32 accuracy's neighbourhood: every operand x is split into a bf16 part h = bf16(x) and a bf16 rest
// l = bf16(x - h), and a b is summed as h_a h_b + h_a l_b + l_a h_b (the l_a l_b term and the rests' rests,
// about 2^-17 of the product, are left out). Three passes of a unit that does sixteen times the multiply-adds
// of a core's AVX-512 pipes still run the product at a few times the float32 vector rate.
//
// The right-hand operand comes packed in the vector kernels' panels, float32 or float16
// (AttentionKernels.hpp); a chunk of them is split into tiles on the calling thread, the left-hand rows once
// per call. Results keep no state between calls; a call from any thread configures and releases its own
// tiles.

#include <cstdint>

#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"

namespace ml::onnx::kernels {

// Whether the matrix unit can serve: the processor has AMX with bf16, the kernel let this process use the
// tile registers, the vector level in use is AVX-512, and TONWICK_ML_KERNELS does not cap it (`avx512` keeps
// the products on the vector kernels).
bool matrixUnitAvailable();
// Whether the panel products of many rows started on this thread go to it: available, and allowed by a
// ScopedMatrixUnit in force (ThreadPool.hpp; a model sets one when it may use an accelerator).
bool matrixUnitInUse();

// Below these the vector kernels serve: the unit works on 16 rows, 16 columns and 32 steps of depth at once.
constexpr std::int64_t kMatrixMinRows = 32;
constexpr std::int64_t kMatrixMinDepth = 32;

// out[i, c] = f_i * sum_k a[i, k] b[k, c] + bias[c] for i < a.rows, c < cols (f_i = scale[i], or alpha when
// scale is null; bias may be null), b ([a.cols, >= cols]) packed by packPanels; each finished piece of an
// output row then goes through `finish` (may be null) while it is in cache. a needs a unit column stride.
// Only when matrixUnitAvailable().
void matrixPanelProduct(const MatrixView& a, const float* packed, std::int64_t cols, const float* scale,
                        float alpha, const float* bias, float* out, std::int64_t ldo,
                        const RowEpilogue* finish);
// The same over panels of float16 weights (packHalfPanels): a float16 value splits exactly into two bf16
// parts, so only the rows' rests are left out.
void matrixPanelProduct(const MatrixView& a, const std::uint16_t* packed, std::int64_t cols,
                        const float* scale, float alpha, const float* bias, float* out, std::int64_t ldo,
                        const RowEpilogue* finish);

// A right-hand operand used by many calls (attention's keys and values, by every tile of queries) can be
// split once: matrixTileValues(depth, cols) values of storage (PanelVector<std::uint16_t>), filled from its
// packed panels by splitForMatrixUnit, then multiplied by matrixTileProduct (the contract of
// matrixPanelProduct without a bias or an epilogue; bit for bit its results).
std::int64_t matrixTileValues(std::int64_t depth, std::int64_t cols);
void splitForMatrixUnit(const float* packed, std::int64_t depth, std::int64_t cols, std::uint16_t* tiles);
void matrixTileProduct(const MatrixView& a, const std::uint16_t* tiles, std::int64_t cols, const float* scale,
                       float alpha, float* out, std::int64_t ldo);

}  // namespace ml::onnx::kernels

#pragma once
// The two products of attention with a register-blocked AVX-512 micro-kernel. The right-hand operands (K as
// [d, S], V as [S, dv]) are packed once per head into panels of 32 columns that stream contiguously; the
// left-hand ones (Q, the probabilities) are read in place through their row stride. For head widths of 64,
// GEMM's packing of a 64-deep operand and of the [rows, S] probabilities for every tile of rows costs a large
// share of the arithmetic; this skips it.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Platform/ML/Onnx/Kernels/Gemm.hpp"

namespace ml::onnx::kernels {

// Whether the kernels below may be called (the AVX-512 level is in use; TONWICK_ML_KERNELS can cap it).
bool attentionKernelsAvailable();

// Columns rounded up to whole panels.
std::int64_t panelColumns(std::int64_t cols);

// Packs m ([depth, cols], any strides) into panels: packed holds m.rows * panelColumns(m.cols) floats, the
// columns past m.cols set to 0.
void packPanels(const MatrixView& m, float* packed);

// out[i, c] = scale[i] * sum_k a[i, k] * b[k, c] for i < a.rows, c < cols, where b ([a.cols, >= cols]) was
// packed by packPanels. a needs a unit column stride. scale may be null (alpha for every row then).
void panelProduct(const MatrixView& a, const float* packedB, std::int64_t cols, const float* scale,
                  float alpha, float* out, std::int64_t ldo);

// The same as a plain product: out = alpha * a * b + bias (bias: `cols` values or null), each finished piece
// of an output row then passed to `finish` (may be empty) while it is still in cache.
using RowEpilogue = std::function<void(float* row, std::size_t count)>;
void panelProduct(const MatrixView& a, const float* packedB, std::int64_t cols, float alpha,
                  const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish);

}  // namespace ml::onnx::kernels

#pragma once
// Products of a constant weight matrix with a few columns: y[m][p] = bias[m] + sum_k w[m][k] * x[k][p] for
// P up to a handful of columns (a convolution over a short window, one step of a recurrent cell). A general
// GEMM spends more on packing and dispatch than on the arithmetic there; here the weights are laid out once,
// transposed ([K][M], rows padded to whole vectors), and each column block (up to eight columns) streams
// through them once with every output channel of a block held in registers. Columns may lie anywhere: a
// batch of short convolutions or the steps of a sequence are one product, each weight read once per block.

#include <cstdint>
#include <memory>

namespace ml::onnx::kernels {

class SmallProductWeights {
 public:
  // `w` is row-major [rows][depth] with `stride` floats between rows (depth when 0).
  SmallProductWeights(const float* w, std::int64_t rows, std::int64_t depth, std::int64_t stride = 0);

  std::int64_t rows() const { return rows_; }
  std::int64_t depth() const { return depth_; }

  // y [rows][columns] (row stride ldy) = bias + this * x, x [depth][columns] row-major. With `accumulate`
  // the product is added to what y holds (bias still added when given). Single-threaded.
  void multiply(const float* x, std::int64_t columns, const float* bias, float* y, std::int64_t ldy,
                bool accumulate) const;
  // The same with x's element (k, p) at x[k * depthStride + p * columnStride] (a one-channel convolution
  // reads its windows straight from the signal this way).
  void multiply(const float* x, std::int64_t columns, std::int64_t depthStride, std::int64_t columnStride,
                const float* bias, float* y, std::int64_t ldy, bool accumulate) const;
  // The general form: column p of x starts at x + xColumns[p] (element k at depthStride * k from there) and
  // lands at y + yColumns[p] (output row m at yRowStride * m from there).
  void multiplyColumns(const float* x, std::int64_t depthStride, const std::int64_t* xColumns,
                       std::int64_t columns, const float* bias, float* y, std::int64_t yRowStride,
                       const std::int64_t* yColumns, bool accumulate) const;

 private:
  std::int64_t rows_, depth_, padded_;
  std::unique_ptr<float[], void (*)(float*)> packed_;
};

}  // namespace ml::onnx::kernels

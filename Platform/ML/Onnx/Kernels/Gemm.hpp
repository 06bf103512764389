#pragma once
// Matrix products over OpenBLAS, split over the shared thread pool (OpenBLAS itself runs single-threaded).

#include <cstdint>

namespace ml::onnx::kernels {

// A matrix inside some buffer: element (r, c) is at data[r * rowStride + c * colStride]. GEMM needs one of
// the strides to be 1; other views must be copied first (see isBlasCompatible).
struct MatrixView {
  const float* data = nullptr;
  std::int64_t rows = 0, cols = 0;
  std::int64_t rowStride = 0, colStride = 1;
};

bool isBlasCompatible(const MatrixView& m);

// C[rows(a), cols(b)] (row-major, leading dimension ldc) = alpha * a * b + beta * C. Splits rows (or
// columns) over threads when `parallel` is set and the product is big enough.
void gemm(const MatrixView& a, const MatrixView& b, float* c, std::int64_t ldc, float alpha, float beta,
          bool parallel);

// The same for doubles, on dense row-major operands (optionally transposed).
void dgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, double alpha,
           const double* a, std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c,
           std::int64_t ldc);

}  // namespace ml::onnx::kernels

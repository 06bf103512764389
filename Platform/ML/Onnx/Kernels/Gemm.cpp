#include "Platform/ML/Onnx/Kernels/Gemm.hpp"

#include <cblas.h>

#include <algorithm>

#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx::kernels {
namespace {

void sgemmCall(const MatrixView& a, const MatrixView& b, float* c, std::int64_t ldc, float alpha,
               float beta) {
  if (a.rows == 0 || b.cols == 0) return;
  const bool ta = a.colStride != 1;
  const bool tb = b.colStride != 1;
  const std::int64_t lda = ta ? a.colStride : a.rowStride;
  const std::int64_t ldb = tb ? b.colStride : b.rowStride;
  const int m = static_cast<int>(a.rows), n = static_cast<int>(b.cols), k = static_cast<int>(a.cols);
  // BLAS needs ld >= the contiguous extent even when a dimension is 1.
  const int la = static_cast<int>(std::max<std::int64_t>(lda, ta ? a.rows : a.cols));
  const int lb = static_cast<int>(std::max<std::int64_t>(ldb, tb ? b.rows : b.cols));
  if (k == 0) {
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) c[i * ldc + j] = beta == 0 ? 0.f : beta * c[i * ldc + j];
    return;
  }
  // Matrix-vector products go to GEMV: GEMM would pack the whole matrix for a single column.
  if (n == 1 && b.rowStride > 0) {
    // C[:, 0] = alpha * A * b[:, 0]; A stored [m, k] (or [k, m] when transposed).
    cblas_sgemv(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, ta ? k : m, ta ? m : k, alpha, a.data,
                std::max(la, 1), b.data, static_cast<int>(b.rowStride), beta, c,
                static_cast<int>(std::max<std::int64_t>(ldc, 1)));
    return;
  }
  if (m == 1 && a.colStride > 0) {
    // C[0, :] = alpha * a[0, :] * B = alpha * B^T a.
    cblas_sgemv(CblasRowMajor, tb ? CblasNoTrans : CblasTrans, tb ? n : k, tb ? k : n, alpha, b.data,
                std::max(lb, 1), a.data, static_cast<int>(a.colStride), beta, c, 1);
    return;
  }
  cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, m, n, k, alpha,
              a.data, std::max(la, 1), b.data, std::max(lb, 1), beta, c,
              static_cast<int>(std::max<std::int64_t>(ldc, 1)));
}

}  // namespace

bool isBlasCompatible(const MatrixView& m) {
  return m.colStride == 1 || m.rowStride == 1 || m.rows == 1 || m.cols == 1;
}

void gemm(const MatrixView& a0, const MatrixView& b0, float* c, std::int64_t ldc, float alpha, float beta,
          bool parallel) {
  MatrixView a = a0, b = b0;
  // Degenerate dimensions: give BLAS a unit stride it accepts.
  if (a.colStride != 1 && a.rowStride != 1) {
    if (a.cols == 1)
      a.colStride = 1;
    else if (a.rows == 1)
      a.rowStride = 1;
  }
  if (b.colStride != 1 && b.rowStride != 1) {
    if (b.cols == 1)
      b.colStride = 1;
    else if (b.rows == 1)
      b.rowStride = 1;
  }
  if (a.rowStride == 1 && a.colStride == 1) a.rowStride = a.cols;  // a single column/row with both strides 1
  if (b.rowStride == 1 && b.colStride == 1) b.rowStride = b.cols;
  const std::int64_t m = a.rows, n = b.cols, k = a.cols;
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  const std::size_t threads = ThreadPool::shared().threadCount();
  const std::size_t limit = ScopedThreadLimit::current();
  const std::size_t usable = limit ? std::min(threads, limit) : threads;
  if (!parallel || usable <= 1 || flops < 4e6) {
    sgemmCall(a, b, c, ldc, alpha, beta);
    return;
  }
  // Split the larger output dimension into blocks a few times the thread count, aligned for the kernels.
  // Row blocks start at multiples of 48: OpenBLAS's kernels take the rows in groups (12 for its AVX2 ones,
  // 16 or 48 for others) and sum a row's products in another order when it falls in a shorter last group,
  // so blocks cut elsewhere give a row other bits at another thread count.
  const bool byRows = m >= n || m >= 256;
  const std::int64_t extent = byRows ? m : n;
  const std::int64_t align = byRows ? 48 : 64;
  std::int64_t block = (extent + static_cast<std::int64_t>(usable) - 1) / static_cast<std::int64_t>(usable);
  block = std::max<std::int64_t>(align, (block + align - 1) / align * align);
  const std::int64_t blocks = (extent + block - 1) / block;
  parallelFor(blocks, 1, [&](std::int64_t s, std::int64_t e) {
    for (std::int64_t i = s; i < e; ++i) {
      const std::int64_t begin = i * block, count = std::min(block, extent - begin);
      if (byRows) {
        MatrixView part = a;
        part.data = a.data + begin * a.rowStride;
        part.rows = count;
        sgemmCall(part, b, c + begin * ldc, ldc, alpha, beta);
      } else {
        MatrixView part = b;
        part.data = b.data + begin * b.colStride;
        part.cols = count;
        sgemmCall(a, part, c + begin, ldc, alpha, beta);
      }
    }
  });
}

void dgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, double alpha,
           const double* a, std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c,
           std::int64_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0 ? 0.0 : beta * c[i * ldc + j];
    return;
  }
  cblas_dgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
              static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), alpha, a,
              static_cast<int>(std::max<std::int64_t>(lda, 1)), b,
              static_cast<int>(std::max<std::int64_t>(ldb, 1)), beta, c,
              static_cast<int>(std::max<std::int64_t>(ldc, 1)));
}

}  // namespace ml::onnx::kernels

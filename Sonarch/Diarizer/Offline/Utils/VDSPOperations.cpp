/*
 * Implements three float helpers: scaling a vector to unit length, a log-sum-exp that cannot
 * overflow, and a row-major matrix-vector product. The product copies the rows into one contiguous
 * buffer and hands it to BLAS sgemv.
 */
#include "Sonarch/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <cblas.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Sonarch {

std::vector<float> VDSPOperations::l2Normalize(const std::vector<float>& vector) {
  if (vector.empty()) return vector;
  float sum = 0;
  for (float v : vector) sum += v * v;
  float norm = std::sqrt(sum);
  // The floor keeps a zero vector from causing a division by zero. An all-zero input therefore
  // comes back as zeros of the same length, because each 0 times 1e12 is still 0.
  if (norm <= 1e-12f) norm = 1e-12f;
  const float factor = 1.0f / norm;
  std::vector<float> result(vector.size());
  for (std::size_t i = 0; i < vector.size(); ++i) result[i] = vector[i] * factor;
  return result;
}

float VDSPOperations::logSumExp(const std::vector<float>& vector) {
  if (vector.empty()) return -std::numeric_limits<float>::infinity();
  if (vector.size() >= (std::size_t{1} << 31)) throw std::invalid_argument("logSumExp: vector too long");
  float maximum = vector[0];
  for (float v : vector) {
    if (v > maximum) maximum = v;
  }
  float sum = 0;
  // Subtracting the maximum makes every exponent at most 0, so exp cannot overflow and the largest
  // term is exactly 1. For example, {1000, 1000} gives 1000 + log 2 rather than infinity.
  for (float v : vector) sum += std::exp(v - maximum);
  return maximum + std::log(sum);
}

std::vector<float> VDSPOperations::matrixVectorMultiply(const std::vector<std::vector<float>>& matrix,
                                                        const std::vector<float>& vector) {
  if (matrix.empty()) return {};
  const std::size_t rows = matrix.size();
  const std::size_t columns = matrix[0].size();
  if (vector.size() != columns) throw std::invalid_argument("matrixVectorMultiply: vector length differs");
  // sgemv takes int dimensions, so 2^31 or more rows or columns could not survive the static_casts
  // below.
  if (rows >= (std::size_t{1} << 31) || columns >= (std::size_t{1} << 31)) {
    throw std::invalid_argument("matrixVectorMultiply: matrix too large");
  }
  for (const auto& row : matrix) {
    if (row.size() != columns) throw std::invalid_argument("matrixVectorMultiply: rows differ in length");
  }
  std::vector<float> result(rows, 0.0f);
  // Zero-length rows give r zeros without calling BLAS.
  if (columns == 0) return result;
  std::vector<float> flat;
  flat.reserve(rows * columns);
  for (const auto& row : matrix) flat.insert(flat.end(), row.begin(), row.end());
  // The leading dimension equals the column count because the rows are packed with no gaps. Alpha
  // 1 and beta 0 make result exactly A x, overwriting its zeros.
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(columns), 1.0f,
              flat.data(), static_cast<int>(columns), vector.data(), 1, 0.0f, result.data(), 1);
  return result;
}

}  // namespace Sonarch

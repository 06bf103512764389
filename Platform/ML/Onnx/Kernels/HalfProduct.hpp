#pragma once
// Products in which one operand holds float16 values (weights a model stores in half precision): the
// halves are widened inside the kernel (AVX-512 or F16C) and everything is computed in float32, so the
// weights keep half the memory and stream at half the bandwidth. Meant for few rows against a large weight
// (a decoder step); larger products widen the weight into a float32 copy per call instead.

#include <cstdint>

namespace ml::onnx::kernels {

// out[i, j] = sum_p a[i * lda + p] * b[p * ldb + j] for i < rows, j < n, p < depth (b: float16 bits).
void productHalfRight(const float* a, std::int64_t rows, std::int64_t lda, const std::uint16_t* b,
                      std::int64_t depth, std::int64_t n, std::int64_t ldb, float* out, std::int64_t ldo);

// out[i, j] = sum_p a[i * lda + p] * b[p * ldb + j] for i < rows, j < n, p < depth (a: float16 bits).
void productHalfLeft(const std::uint16_t* a, std::int64_t rows, std::int64_t depth, std::int64_t lda,
                     const float* b, std::int64_t n, std::int64_t ldb, float* out, std::int64_t ldo);

}  // namespace ml::onnx::kernels

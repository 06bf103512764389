#pragma once
// Products with one to a few rows on the left: what a decoder step multiplies its weights by. Such a product
// does two FLOPs per weight element it reads, so it runs at the speed the weights stream from memory; the
// panel micro-kernels, made for many rows, spend most of a one-row pass on their row blocking instead.
//
// - fewRowProduct: a [rows, depth] left operand against a weight packed into panels (packPanels /
//   packHalfPanels, float32 or float16). Every panel streams through once for all the rows; with AVX-512
//   several panels are read side by side, each a sequential stream fetched ahead of its reads, so that the
//   core keeps enough of the weight's lines on their way to read at its streaming rate. float16 weights are
//   widened in registers (AVX-512 or F16C).
// - rowDots: a matrix stored row by row times one vector (a token embedding read as the output projection:
//   out[i] = <w[i, :], x>), several rows per pass (with AVX-512 from four parts of the matrix side by side);
//   rowTimesMatrix: one vector times a matrix (x^T B).
// Both split the columns (rows) over threads when the weight is large enough to pay for waking them.
// - headDots / headSums: one query row per head of a few-row attention, all heads together. Position by
//   position every head's part of a key or value row is read before the next position's, so keys and values
//   whose heads interleave ([S, H, d]: the cross-attention's projections of the encoder output) stream
//   through memory once in order, instead of once per head with a stride of the whole row.
// - headRowsTimesMatrix: every head's row times its own block of a weight (the cross-attention's key weights
//   kept transposed, its value weights as stored), rows in order, the sums in registers.
// - sequenceAttention: every head's query against one sequence (float32, or float16 widened in registers)
//   read in place, in a single pass.

#include <cstdint>

#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"

namespace ml::onnx::kernels {

// Up to this many rows the few-row product beats the panel micro-kernels.
constexpr std::int64_t kFewRows = 4;

// out = alpha * a * b + bias (bias: `cols` values or null), each finished piece of an output row then passed
// to `finish` (may be empty); b ([a.cols, >= cols]) packed into panels. a needs a unit column stride; any
// number of rows works (they go kFewRows at a time).
void fewRowProduct(const MatrixView& a, const float* packedB, std::int64_t cols, float alpha,
                   const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish);
void fewRowProduct(const MatrixView& a, const std::uint16_t* packedB, std::int64_t cols, float alpha,
                   const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish);
// The same on the calling thread with the kernels of a given level (a level the processor lacks falls back
// to the next lower one), for tests and benchmarks.
void fewRowProductAt(KernelLevel level, const MatrixView& a, const float* packedB, std::int64_t cols,
                     float alpha, const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish);
void fewRowProductAt(KernelLevel level, const MatrixView& a, const std::uint16_t* packedB, std::int64_t cols,
                     float alpha, const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish);

// out[i] = sum_k w[i * ldw + k] * x[k] for i < rows, k < depth (w: float32, or float16 bits).
void rowDots(const float* w, std::int64_t rows, std::int64_t depth, std::int64_t ldw, const float* x,
             float* out);
void rowDots(const std::uint16_t* w, std::int64_t rows, std::int64_t depth, std::int64_t ldw, const float* x,
             float* out);
// out[j] = sum_k x[k] * b[k * ldb + j] for j < cols, k < depth: one row against a matrix whose rows are
// contiguous (attention's values, or its keys stored by dimension), read once. Single-threaded.
void rowTimesMatrix(const float* x, std::int64_t depth, const float* b, std::int64_t ldb, std::int64_t cols,
                    float* out);
void rowTimesMatrixAt(KernelLevel level, const float* x, std::int64_t depth, const float* b, std::int64_t ldb,
                      std::int64_t cols, float* out);

// out[h][s] = sum_j q[h][j] * keys[h][s * ldk + j] for h < heads, s < positions, j < depth (keys float32, or
// float16 bits widened as they are read: the bits of the float32 form over the widened keys).
void headDots(KernelLevel level, std::int64_t heads, const float* const* keys, std::int64_t positions,
              std::int64_t depth, std::int64_t ldk, const float* const* q, float* const* out);
void headDots(KernelLevel level, std::int64_t heads, const std::uint16_t* const* keys, std::int64_t positions,
              std::int64_t depth, std::int64_t ldk, const float* const* q, float* const* out);
// out[h][j] = sum_s weights[h][s] * values[h][s * ldv + j] for h < heads, j < depth, s < positions (values
// float32 or float16 bits, as above).
void headSums(KernelLevel level, std::int64_t heads, const float* const* weights, std::int64_t positions,
              const float* const* values, std::int64_t ldv, std::int64_t depth, float* const* out);
void headSums(KernelLevel level, std::int64_t heads, const float* const* weights, std::int64_t positions,
              const std::uint16_t* const* values, std::int64_t ldv, std::int64_t depth, float* const* out);

// out[h][j] = sum_k x[h][k] * b[h][k * ldb + j] for h < heads, j < cols, k < depth (b float32, or float16
// bits widened as they are read): every head's row against its own block of a matrix, the block's rows read
// in order with their lines asked for ahead, the sums in registers. A decoder's cross-attention carries its
// queries back through the (transposed) key weights and its weighted sums through the value weights this
// way: blocks of a few hundred kilobytes, read once per step from memory.
void headRowsTimesMatrix(KernelLevel level, std::int64_t heads, const float* const* x, std::int64_t depth,
                         const float* const* b, std::int64_t ldb, std::int64_t cols, float* const* out);
void headRowsTimesMatrix(KernelLevel level, std::int64_t heads, const float* const* x, std::int64_t depth,
                         const std::uint16_t* const* b, std::int64_t ldb, std::int64_t cols,
                         float* const* out);

// One vector per head against the rows of one shared sequence a [positions, depth] (row stride lda), the
// softmax's sums taken as the rows go by (a decoder's cross-attention carried back to the encoder output):
// with s_h[p] = sum_j a[p, j] u[h * depth + j], gives scores[h * positions + p] = s_h[p],
// maxima[h] = max_p s_h[p], totals[h] = sum_p exp(s_h[p] - maxima[h]) and
// sums[h * depth + j] = sum_p exp(s_h[p] - maxima[h]) a[p, j]. The sequence is read once, a block of rows at
// a time used for both its scores and its sums while it is in the core's caches. Single-threaded.
void sequenceAttention(KernelLevel level, std::int64_t heads, const float* a, std::int64_t positions,
                       std::int64_t depth, std::int64_t lda, const float* u, float* scores, float* maxima,
                       float* totals, float* sums);
// The same over a sequence of float16 values (bits), widened as they are read: the results have the bits of
// the float32 form over the widened sequence.
void sequenceAttention(KernelLevel level, std::int64_t heads, const std::uint16_t* a, std::int64_t positions,
                       std::int64_t depth, std::int64_t lda, const float* u, float* scores, float* maxima,
                       float* totals, float* sums);

void rowDotsAt(KernelLevel level, const float* w, std::int64_t rows, std::int64_t depth, std::int64_t ldw,
               const float* x, float* out);
void rowDotsAt(KernelLevel level, const std::uint16_t* w, std::int64_t rows, std::int64_t depth,
               std::int64_t ldw, const float* x, float* out);

}  // namespace ml::onnx::kernels

#pragma once
// The AVX-512 form of sequenceAttention (RowProduct.hpp): every head's vector against the rows of one shared
// sequence, the softmax's maxima and totals carried from block to block, in one pass over the sequence.
//
// A block of rows small enough for the core's first cache is used for its scores and then for its sums. The
// heads go in groups of at most six, and both products keep up to 24 accumulators in registers for what they
// load: the scores four or six rows against a group's vectors, the sums four or six vectors of columns for a
// group, so that the multiply-adds, not the loads or the lane sums, set the pace. The block's softmax
// bookkeeping runs on whole vectors. The caller checks that the processor has AVX-512.

#include <cstdint>

namespace ml::onnx::kernels {

void sequenceAttentionAvx512(std::int64_t heads, const float* a, std::int64_t positions, std::int64_t depth,
                             std::int64_t lda, const float* u, float* scores, float* maxima, float* totals,
                             float* sums);
// float16 bits widened as they are read: the bits of the float32 form over the widened sequence.
void sequenceAttentionAvx512(std::int64_t heads, const std::uint16_t* a, std::int64_t positions,
                             std::int64_t depth, std::int64_t lda, const float* u, float* scores,
                             float* maxima, float* totals, float* sums);

}  // namespace ml::onnx::kernels

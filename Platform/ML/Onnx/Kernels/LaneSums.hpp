#pragma once
// Horizontal sums of AVX-512 vectors shared by the row and sequence kernels.

#include <immintrin.h>

namespace ml::onnx::kernels {

// Halves or quarters of a and b put side by side (the masked forms of the shuffles: GCC 12 warns falsely on
// the plain ones' undefined operand).
__attribute__((target("avx512f"))) inline __m512 shuffleBlocks(__m512 a, __m512 b, int order) {
  const __m512 zero = _mm512_setzero_ps();
  switch (order) {
    case 0:
      return _mm512_mask_shuffle_f32x4(zero, 0xFFFF, a, b, _MM_SHUFFLE(1, 0, 1, 0));
    case 1:
      return _mm512_mask_shuffle_f32x4(zero, 0xFFFF, a, b, _MM_SHUFFLE(3, 2, 3, 2));
    case 2:
      return _mm512_mask_shuffle_f32x4(zero, 0xFFFF, a, b, _MM_SHUFFLE(2, 0, 2, 0));
    default:
      return _mm512_mask_shuffle_f32x4(zero, 0xFFFF, a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

// The sums of the lanes of a0..a3, in lanes 0, 4, 8 and 12 of the result.
__attribute__((target("avx512f"))) inline __m512 reduce4x16(__m512 a0, __m512 a1, __m512 a2, __m512 a3) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512 b01 = _mm512_add_ps(shuffleBlocks(a0, a1, 0), shuffleBlocks(a0, a1, 1));
  const __m512 b23 = _mm512_add_ps(shuffleBlocks(a2, a3, 0), shuffleBlocks(a2, a3, 1));
  const __m512 c = _mm512_add_ps(shuffleBlocks(b01, b23, 2), shuffleBlocks(b01, b23, 3));
  const __m512 d = _mm512_add_ps(c, _mm512_mask_permute_ps(zero, 0xFFFF, c, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm512_add_ps(d, _mm512_mask_permute_ps(zero, 0xFFFF, d, _MM_SHUFFLE(1, 0, 3, 2)));
}

}  // namespace ml::onnx::kernels

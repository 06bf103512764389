#pragma once
// Strided N-d copies (transpose, slice, expand) with adjacent dimensions merged and the innermost run
// copied as a block when it is contiguous.

#include <cstdint>
#include <vector>

namespace ml::onnx::kernels {

// Copies an N-d region: out (dense, shape `shape`) from `in` read at inStrides (elements, may be 0 or
// negative). elementSize in bytes. Parallel over outer rows.
void stridedCopy(const void* in, void* out, const std::vector<std::int64_t>& shape,
                 const std::vector<std::int64_t>& inStrides, std::size_t elementSize);

}  // namespace ml::onnx::kernels

#pragma once
// Multidirectional (numpy-style) broadcasting of element-wise operands.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Platform/ML/Onnx/Tensor.hpp"

namespace ml::onnx::kernels {

// The broadcast shape of several shapes; throws KernelError when they do not broadcast.
Shape broadcastShapes(std::span<const Shape* const> shapes);
Shape broadcastShapes(const Shape& a, const Shape& b);

// Iterates an output shape with N operands, giving each innermost run: the output offset, each operand's
// offset and each operand's stride over the run (0 = repeated, 1 = contiguous). Adjacent dimensions that
// broadcast the same way are merged first, so common cases become one long run.
template <std::size_t N>
struct BroadcastPlan {
  std::vector<std::int64_t> dims;                    // merged output dims
  std::array<std::vector<std::int64_t>, N> strides;  // per operand, per merged dim
  std::int64_t count = 0;

  BroadcastPlan(const Shape& out, std::array<const Shape*, N> inputs) {
    count = shapeCount(out);
    const std::size_t rank = out.size();
    std::array<std::vector<std::int64_t>, N> full;
    for (std::size_t k = 0; k < N; ++k) {
      full[k].assign(rank, 0);
      const Shape& s = *inputs[k];
      std::int64_t stride = 1;
      for (std::size_t i = s.size(); i-- > 0;) {
        const std::size_t o = rank - (s.size() - i);
        full[k][o] = s[i] == 1 ? 0 : stride;
        stride *= s[i];
      }
    }
    // Merge dims (skipping size-1 dims).
    for (std::size_t i = 0; i < rank; ++i) {
      if (out[i] == 1) continue;
      bool merge = !dims.empty();
      for (std::size_t k = 0; k < N && merge; ++k) {
        const std::int64_t prev = strides[k].back();
        // Previous dim (outer) must continue this one: prev == stride * size, or both broadcast.
        if (!((prev == 0 && full[k][i] == 0) || (prev == full[k][i] * out[i] && full[k][i] != 0)))
          merge = false;
      }
      if (merge) {
        dims.back() *= out[i];
        for (std::size_t k = 0; k < N; ++k) strides[k].back() = full[k][i];
      } else {
        dims.push_back(out[i]);
        for (std::size_t k = 0; k < N; ++k) strides[k].push_back(full[k][i]);
      }
    }
    if (dims.empty()) {
      dims.push_back(1);
      for (std::size_t k = 0; k < N; ++k) strides[k].push_back(0);
    }
  }

  std::int64_t inner() const { return dims.back(); }
  std::int64_t outerCount() const { return count == 0 ? 0 : count / dims.back(); }

  // Calls fn(outOffset, offsets, innerStrides, length) for outer runs [begin, end).
  template <class Fn>
  void forRuns(std::int64_t begin, std::int64_t end, Fn&& fn) const {
    const std::size_t r = dims.size();
    const std::int64_t len = dims.back();
    std::array<std::int64_t, N> innerStride;
    for (std::size_t k = 0; k < N; ++k) innerStride[k] = strides[k][r - 1];
    for (std::int64_t outer = begin; outer < end; ++outer) {
      std::array<std::int64_t, N> off{};
      std::int64_t rem = outer;
      for (std::size_t d = r - 1; d-- > 0;) {
        const std::int64_t idx = rem % dims[d];
        rem /= dims[d];
        for (std::size_t k = 0; k < N; ++k) off[k] += idx * strides[k][d];
      }
      fn(outer * len, off, innerStride, len);
    }
  }
};

}  // namespace ml::onnx::kernels

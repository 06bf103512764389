/*
 * Right-aligns every shape against the largest rank and fills each output dimension with the first
 * size other than 1, throwing KernelError that lists all the shapes on a conflict; the two-shape
 * overload forwards to it.
 */
#include "Platform/ML/Onnx/Kernels/Broadcast.hpp"

#include <algorithm>

namespace ml::onnx::kernels {

Shape broadcastShapes(std::span<const Shape* const> shapes) {
  std::size_t rank = 0;
  for (auto* s : shapes) rank = std::max(rank, s->size());
  Shape out(rank, 1);
  for (auto* s : shapes) {
    for (std::size_t i = 0; i < s->size(); ++i) {
      const std::size_t o = rank - s->size() + i;
      const std::int64_t d = (*s)[i];
      // For example, [3, 1] and [4] give [3, 4].
      if (d == out[o] || d == 1) continue;
      if (out[o] == 1) {
        out[o] = d;
        continue;
      }
      std::string text;
      for (auto* t : shapes) text += (text.empty() ? "" : " and ") + shapeString(*t);
      throw KernelError("shapes " + text + " do not broadcast");
    }
  }
  // A zero-sized dimension broadcasts against 1 only.
  return out;
}

// The array lives only for this call.
Shape broadcastShapes(const Shape& a, const Shape& b) {
  const Shape* list[] = {&a, &b};
  return broadcastShapes(std::span<const Shape* const>(list, 2));
}

}  // namespace ml::onnx::kernels

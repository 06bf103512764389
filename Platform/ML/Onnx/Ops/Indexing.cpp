// Index-producing operators: NonZero, OneHot, EyeLike.

#include <cmath>
#include <cstring>

#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// Outputs an int64 [rank, n] tensor holding the coordinates of the n nonzero elements in row-major
// order. A scalar input gives shape [1, n], with coordinate 0 for a nonzero value.
class NonZeroKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    Tensor x = ctx.input(0);
    if (x.type() == ElementType::float16) x = kernels::toFloat32(x);
    std::vector<std::int64_t> hits;
    for (std::int64_t i = 0; i < x.count(); ++i)
      if (x.valueAsDouble(i) != 0) hits.push_back(i);
    const auto n = static_cast<std::int64_t>(hits.size());
    Tensor& out =
        ctx.output(0, ElementType::int64, {x.rank() == 0 ? 1 : static_cast<std::int64_t>(x.rank()), n});
    auto* o = out.data<std::int64_t>();
    for (std::int64_t j = 0; j < n; ++j) {
      std::int64_t rem = hits[static_cast<std::size_t>(j)];
      // The flat index is unravelled starting from the last dimension. For shape [2, 3], flat
      // index 4 gives column 4 % 3 = 1, then 4 / 3 = 1 gives row 1.
      for (std::int64_t d = static_cast<std::int64_t>(x.rank()) - 1; d >= 0; --d) {
        o[d * n + j] = rem % x.dim(static_cast<std::size_t>(d));
        rem /= x.dim(static_cast<std::size_t>(d));
      }
      // A rank-0 input skips the loop above, so its single row is set to 0 here.
      if (x.rank() == 0) o[j] = 0;
    }
  }
};

class OneHotKernel final : public Kernel {
 public:
  explicit OneHotKernel(std::int64_t axis) : axis_(axis) {}
  void run(KernelContext& ctx) const override {
    const Tensor& indices = ctx.input(0);
    // depth is read as a double and truncated, so a float depth of 3.7 becomes 3.
    const auto depth = static_cast<std::int64_t>(ctx.input(1).valueAsDouble(0));
    const Tensor& values = ctx.input(2);
    if (depth <= 0 || values.count() != 2) throw KernelError("invalid depth or values");
    const auto rank = static_cast<std::int64_t>(indices.rank()) + 1;
    const std::int64_t axis = normalizeAxis(axis_, rank);
    Shape shape = indices.shape();
    // A new dimension of size depth goes in at axis: indices [2, 3] with axis -1 give [2, 3,
    // depth].
    shape.insert(shape.begin() + axis, depth);
    Tensor& out = ctx.output(0, values.type(), shape);
    const std::size_t es = elementByteSize(values.type());
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= indices.dim(static_cast<std::size_t>(d));
    // inner covers the index dimensions from axis on. Each index (a, c) sets one element of the
    // [outer, depth, inner] output view.
    for (std::size_t d = static_cast<std::size_t>(axis); d < indices.rank(); ++d) inner *= indices.dim(d);
    auto* o = static_cast<char*>(out.rawData());
    const auto* off = static_cast<const char*>(values.rawData());
    const char* on = off + es;
    // Every element starts as the "off" value (values[0]); the loop below writes only the "on"
    // positions.
    for (std::int64_t i = 0; i < out.count(); ++i) std::memcpy(o + static_cast<std::size_t>(i) * es, off, es);
    for (std::int64_t a = 0; a < outer; ++a)
      for (std::int64_t c = 0; c < inner; ++c) {
        auto k = static_cast<std::int64_t>(indices.valueAsDouble(a * inner + c));
        // A negative index wraps once: with depth 5, -1 becomes 4, while -6 becomes -1 and is
        // skipped.
        if (k < 0) k += depth;
        if (k < 0 || k >= depth) continue;  // out of range: all "off"
        std::memcpy(o + static_cast<std::size_t>((a * depth + k) * inner + c) * es, on, es);
      }
  }

 private:
  std::int64_t axis_;
};

class EyeLikeKernel final : public Kernel {
 public:
  EyeLikeKernel(std::int64_t k, std::int64_t dtype) : k_(k), dtype_(dtype) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    if (x.rank() != 2) throw KernelError("input must be a matrix");
    // A dtype of 0 keeps the input's element type.
    const ElementType type = dtype_ ? static_cast<ElementType>(dtype_) : x.type();
    Tensor& out = ctx.output(0, type, x.shape());
    std::memset(out.rawData(), 0, out.byteSize());
    const std::int64_t rows = x.dim(0), cols = x.dim(1);
    // A 1 is cast to the output type once, so its bytes can be copied into each diagonal slot.
    Tensor one = kernels::castTensor(Tensor::scalar<float>(ElementType::float32, 1.0f), type);
    const std::size_t es = elementByteSize(type);
    for (std::int64_t i = 0; i < rows; ++i) {
      // k shifts the diagonal. With k = 1 and a 3×3 matrix, (0, 1) and (1, 2) are set, while row 2
      // would need column 3 and is left at zero.
      const std::int64_t j = i + k_;
      if (j >= 0 && j < cols)
        std::memcpy(static_cast<char*>(out.rawData()) + static_cast<std::size_t>(i * cols + j) * es,
                    one.rawData(), es);
    }
  }

 private:
  std::int64_t k_, dtype_;
};

}  // namespace

// OneHot's axis defaults to -1, which adds the new dimension last. EyeLike defaults to the main
// diagonal and the input's type.
void registerIndexingOperators(OperatorRegistry& r) {
  r.add("NonZero", [](const NodeInfo&) { return std::make_unique<NonZeroKernel>(); });
  r.add("OneHot", [](const NodeInfo& n) { return std::make_unique<OneHotKernel>(n.getInt("axis", -1)); });
  r.add("EyeLike", [](const NodeInfo& n) {
    return std::make_unique<EyeLikeKernel>(n.getInt("k", 0), n.getInt("dtype", 0));
  });
}

}  // namespace ml::onnx

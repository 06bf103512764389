// Operators that change a tensor's shape or make small tensors from shapes: Reshape, Flatten, Squeeze,
// Unsqueeze, Shape, Size, Constant, ConstantOfShape, Range, Expand. Reshapes alias their input (no copy).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "Platform/ML/Onnx/Kernels/Broadcast.hpp"
#include "Platform/ML/Onnx/Kernels/Copy.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// Takes the target shape either from the node's attribute (fromAttribute) or from input 1 at each
// run. A 0 entry copies the input's dimension at the same position unless allowZero is set, and a
// single -1 entry is inferred from the element count.
class ReshapeKernel final : public Kernel {
 public:
  explicit ReshapeKernel(bool allowZero, std::vector<std::int64_t> fixedShape, bool fromAttribute)
      : allowZero_(allowZero), fixed_(std::move(fixedShape)), fromAttribute_(fromAttribute) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    std::vector<std::int64_t> requested = fromAttribute_ ? fixed_ : ctx.input(1).toInt64Vector();
    Shape shape(requested.size());
    // known is the product of the explicit dimensions. inferred holds the position of the -1, or
    // stays -1 when there is none.
    std::int64_t known = 1;
    int inferred = -1;
    for (std::size_t i = 0; i < requested.size(); ++i) {
      std::int64_t d = requested[i];
      // With allowZero off, 0 means "copy": for input [2, 3, 4] and requested [0, -1], d becomes 2
      // at position 0. With allowZero on, 0 stays a dimension of size zero.
      if (d == 0 && !allowZero_) {
        if (i >= x.rank())
          throw KernelError("shape " + shapeString(requested) + " copies a dimension the input lacks");
        d = x.dim(i);
      }
      // The -1 position is left unset here and filled after the loop, once known is final.
      if (d == -1) {
        if (inferred >= 0) throw KernelError("shape " + shapeString(requested) + " has more than one -1");
        inferred = static_cast<int>(i);
        continue;
      }
      if (d < 0) throw KernelError("invalid shape " + shapeString(requested));
      shape[i] = d;
      // Refuses the multiplication before known would pass the int64 maximum. A zero dimension
      // skips the division and leaves known at 0.
      if (d != 0 && known > std::numeric_limits<std::int64_t>::max() / d)
        throw KernelError("cannot reshape " + shapeString(x.shape()) + " to " + shapeString(requested));
      known *= d;
    }
    if (inferred >= 0) {
      // Example: 24 elements and requested [2, -1, 3] give known = 6 and 24 % 6 == 0, so the -1
      // becomes 4. If another entry is 0, the -1 cannot be inferred and this throws.
      if (known == 0 || x.count() % known != 0)
        throw KernelError("cannot reshape " + shapeString(x.shape()) + " to " + shapeString(requested));
      shape[static_cast<std::size_t>(inferred)] = x.count() / known;
    }
    // Also rejects shapes without a -1 whose product differs, such as [24] to [5, 5].
    if (shapeCount(shape) != x.count())
      throw KernelError("cannot reshape " + shapeString(x.shape()) + " to " + shapeString(requested));
    ctx.setOutput(0, x.reshaped(std::move(shape)));
  }

 private:
  bool allowZero_;
  std::vector<std::int64_t> fixed_;
  bool fromAttribute_;
};

// The output always has rank 2: the product of the dimensions before axis, then the product of the
// rest. Axis may equal the rank, which gives [count, 1].
class FlattenKernel final : public Kernel {
 public:
  explicit FlattenKernel(std::int64_t axis) : axis_(axis) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const auto rank = static_cast<std::int64_t>(x.rank());
    // A negative axis counts from the end: -1 on rank 3 becomes 2.
    std::int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis < 0 || axis > rank) throw KernelError("axis out of range");
    std::int64_t outer = 1;
    for (std::int64_t i = 0; i < axis; ++i) outer *= x.dim(static_cast<std::size_t>(i));
    // When outer is 0, count / outer would divide by zero. The second dimension is then taken from
    // the trailing dimensions instead, so [0, 3, 4] with axis 1 becomes [0, 12].
    const std::int64_t inner = outer == 0 ? 0 : x.count() / outer;
    ctx.setOutput(
        0, x.reshaped(
               {outer, outer == 0 ? shapeCount(Shape(x.shape().begin() + axis, x.shape().end())) : inner}));
  }

 private:
  std::int64_t axis_;
};

class SqueezeKernel final : public Kernel {
 public:
  SqueezeKernel(std::vector<std::int64_t> axes, bool fromInput)
      : axes_(std::move(axes)), fromInput_(fromInput) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    // From opset 13 the axes come from optional input 1. Without that input, the axes read from
    // the attribute at registration are used.
    std::vector<std::int64_t> axes = fromInput_ && ctx.hasInput(1) ? ctx.input(1).toInt64Vector() : axes_;
    const auto rank = static_cast<std::int64_t>(x.rank());
    // drop is a set, so an axis listed twice is dropped once.
    std::set<std::int64_t> drop;
    for (auto a : axes) {
      a = normalizeAxis(a, rank);
      if (x.dim(static_cast<std::size_t>(a)) != 1)
        throw KernelError("cannot squeeze dimension " + std::to_string(a) + " of " + shapeString(x.shape()));
      drop.insert(a);
    }
    Shape shape;
    for (std::int64_t i = 0; i < rank; ++i) {
      const std::int64_t d = x.dim(static_cast<std::size_t>(i));
      // With no axes, every dimension of size 1 goes, so [1, 3, 1] becomes [3]. Otherwise only the
      // listed positions go.
      if (axes.empty() ? d == 1 : drop.count(i) > 0) continue;
      shape.push_back(d);
    }
    ctx.setOutput(0, x.reshaped(std::move(shape)));
  }

 private:
  std::vector<std::int64_t> axes_;
  bool fromInput_;
};

// Axes name positions in the output, whose rank is the input rank plus the number of axes.
class UnsqueezeKernel final : public Kernel {
 public:
  UnsqueezeKernel(std::vector<std::int64_t> axes, bool fromInput)
      : axes_(std::move(axes)), fromInput_(fromInput) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    std::vector<std::int64_t> axes = fromInput_ ? ctx.input(1).toInt64Vector() : axes_;
    // Axes are normalized against the output rank, so -1 is the last output position: [3, 4] with
    // axes [-1] gives [3, 4, 1].
    const auto rank = static_cast<std::int64_t>(x.rank() + axes.size());
    std::set<std::int64_t> add;
    for (auto a : axes) {
      a = normalizeAxis(a, rank);
      // A repeated axis would count twice toward the rank but mark only one position, leaving a
      // position the input has no dimension for.
      if (!add.insert(a).second) throw KernelError("repeated axis");
    }
    Shape shape;
    std::size_t k = 0;
    // k walks the input's dimensions in order, one for each position not in add. For example, [3,
    // 4] with axes [0, 2] gives rank 4 and the shape [1, 3, 1, 4].
    for (std::int64_t i = 0; i < rank; ++i) shape.push_back(add.count(i) ? 1 : x.dim(k++));
    ctx.setOutput(0, x.reshaped(std::move(shape)));
  }

 private:
  std::vector<std::int64_t> axes_;
  bool fromInput_;
};

// Outputs the input's dimensions from start up to end as an int64 vector, like a slice.
class ShapeKernel final : public Kernel {
 public:
  ShapeKernel(std::int64_t start, std::int64_t end, bool hasEnd)
      : start_(start), end_(end), hasEnd_(hasEnd) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const auto rank = static_cast<std::int64_t>(x.rank());
    // Negative bounds count from the end and are then clamped to [0, rank]. For example, rank 4
    // with start -1 and end 10 gives s = 3 and e = 4, one element. The output is empty when e <=
    // s.
    auto clampAxis = [&](std::int64_t a) { return std::clamp(a < 0 ? a + rank : a, std::int64_t{0}, rank); };
    const std::int64_t s = clampAxis(start_), e = hasEnd_ ? clampAxis(end_) : rank;
    const std::int64_t n = std::max<std::int64_t>(0, e - s);
    Tensor& out = ctx.output(0, ElementType::int64, {n});
    for (std::int64_t i = 0; i < n; ++i) out.data<std::int64_t>()[i] = x.dim(static_cast<std::size_t>(s + i));
  }

 private:
  std::int64_t start_, end_;
  bool hasEnd_;
};

class SizeKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    // The output shape {} makes a scalar.
    Tensor& out = ctx.output(0, ElementType::int64, {});
    *out.data<std::int64_t>() = ctx.input(0).count();
  }
};

class ConstantKernel final : public Kernel {
 public:
  explicit ConstantKernel(Tensor value) : value_(std::move(value)) {}
  // Every run outputs the same tensor, built once at registration by constantValue.
  void run(KernelContext& ctx) const override { ctx.setOutput(0, value_); }

 private:
  Tensor value_;
};

class ConstantOfShapeKernel final : public Kernel {
 public:
  explicit ConstantOfShapeKernel(Tensor value) : value_(std::move(value)) {}
  void run(KernelContext& ctx) const override {
    // Input 0 holds the output shape. value_ was reshaped to a scalar at registration.
    Shape shape = ctx.input(0).toInt64Vector();
    for (auto d : shape)
      if (d < 0) throw KernelError("negative dimension in " + shapeString(shape));
    Tensor& out = ctx.output(0, value_.type(), shape);
    const std::size_t es = elementByteSize(value_.type());
    auto* o = static_cast<char*>(out.rawData());
    // When every byte of the value is zero, one memset fills the output. Any other value,
    // including -0.0 with its sign bit, is copied element by element.
    const bool zero =
        std::all_of(static_cast<const char*>(value_.rawData()),
                    static_cast<const char*>(value_.rawData()) + es, [](char c) { return c == 0; });
    if (zero) {
      std::memset(o, 0, out.byteSize());
      return;
    }
    // Copying raw bytes serves every element type without a per-type dispatch.
    for (std::int64_t i = 0; i < out.count(); ++i)
      std::memcpy(o + static_cast<std::size_t>(i) * es, value_.rawData(), es);
  }

 private:
  Tensor value_;
};

class RangeKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    const Tensor& start = ctx.input(0);
    kernels::dispatchNumeric(start.type(), "start", [&](auto tag) {
      using T = typename decltype(tag)::type;
      // All three operands are read as start's type, one element each.
      const T s = start.data<T>()[0], limit = ctx.input(1).data<T>()[0], delta = ctx.input(2).data<T>()[0];
      if (delta == 0) throw KernelError("delta is zero");
      // The count is max(0, ceil((limit - start) / delta)): start 1, limit 10 and delta 3 give 3
      // elements, namely 1, 4 and 7. A negative count becomes an empty output.
      const double n =
          std::ceil((static_cast<double>(limit) - static_cast<double>(s)) / static_cast<double>(delta));
      if (n > 1e10) throw KernelError("range too large");
      const auto count = static_cast<std::int64_t>(std::max(0.0, n));
      Tensor& out = ctx.output(0, start.type(), {count});
      T* o = out.data<T>();
      // Each element is computed as s + i * delta rather than by repeated addition, so rounding
      // errors do not accumulate.
      for (std::int64_t i = 0; i < count; ++i) o[i] = static_cast<T>(s + static_cast<T>(i) * delta);
    });
  }
};

class ExpandKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    Shape requested = ctx.input(1).toInt64Vector();
    // The requested shape broadcasts with the input's shape and may be smaller than it: [3, 1]
    // expanded by [4] gives [3, 4].
    Shape shape = kernels::broadcastShapes(x.shape(), requested);
    // When broadcasting leaves the shape unchanged, the input is passed on uncopied.
    if (shape == x.shape()) {
      ctx.setOutput(0, x);
      return;
    }
    Tensor& out = ctx.output(0, x.type(), shape);
    // Output axes the input lacks, and input dimensions of size 1, keep stride 0, so the copy
    // repeats that element. For example, x [3, 1] into [2, 3, 4] gives strides [0, 1, 0].
    std::vector<std::int64_t> strides(shape.size(), 0);
    std::int64_t s = 1;
    for (std::size_t i = x.rank(); i-- > 0;) {
      const std::size_t o = shape.size() - x.rank() + i;
      strides[o] = x.dim(i) == 1 ? 0 : s;
      s *= x.dim(i);
    }
    kernels::stridedCopy(x.rawData(), out.rawData(), shape, strides, elementByteSize(x.type()));
  }
};

// Uses the first attribute present, in the order value, value_float, value_int, value_floats,
// value_ints. A node with none of them throws.
Tensor constantValue(const NodeInfo& n) {
  if (auto* t = n.getTensor("value")) return *t;
  if (auto* a = n.attribute("value_float")) return Tensor::scalar<float>(ElementType::float32, a->f);
  if (auto* a = n.attribute("value_int")) return Tensor::scalar<std::int64_t>(ElementType::int64, a->i);
  if (auto* a = n.attribute("value_floats")) {
    Tensor t(ElementType::float32, {static_cast<std::int64_t>(a->floats.size())});
    std::copy(a->floats.begin(), a->floats.end(), t.data<float>());
    return t;
  }
  if (auto* a = n.attribute("value_ints")) {
    Tensor t(ElementType::int64, {static_cast<std::int64_t>(a->ints.size())});
    std::copy(a->ints.begin(), a->ints.end(), t.data<std::int64_t>());
    return t;
  }
  throw UnsupportedError("a constant without a numeric value");
}

}  // namespace

void registerShapeOperators(OperatorRegistry& r) {
  r.add("Reshape", [](const NodeInfo& n) {
    // Below opset 5 the shape comes from the shape attribute. From opset 5 it comes from input 1,
    // with allowzero defaulting to 0.
    if (n.opset < 5) return std::make_unique<ReshapeKernel>(false, n.getInts("shape"), true);
    return std::make_unique<ReshapeKernel>(n.getInt("allowzero", 0) != 0, std::vector<std::int64_t>{}, false);
  });
  r.add("Flatten", [](const NodeInfo& n) { return std::make_unique<FlattenKernel>(n.getInt("axis", 1)); });
  // Squeeze reads its axes from an input only at opset 13 or later.
  r.add("Squeeze",
        [](const NodeInfo& n) { return std::make_unique<SqueezeKernel>(n.getInts("axes"), n.opset >= 13); });
  r.add("Unsqueeze", [](const NodeInfo& n) {
    return std::make_unique<UnsqueezeKernel>(n.getInts("axes"), n.opset >= 13);
  });
  r.add("Shape", [](const NodeInfo& n) {
    // has("end") separates an absent end, which means the whole rank, from an explicit 0.
    return std::make_unique<ShapeKernel>(n.getInt("start", 0), n.getInt("end", 0), n.has("end"));
  });
  r.add("Size", [](const NodeInfo&) { return std::make_unique<SizeKernel>(); });
  r.add("Constant", [](const NodeInfo& n) { return std::make_unique<ConstantKernel>(constantValue(n)); });
  r.add("ConstantOfShape", [](const NodeInfo& n) {
    // Without a value the output is float32 zeros. A one-element value of any shape is accepted
    // and stored as a scalar.
    Tensor value = n.getTensor("value") ? *n.getTensor("value") : Tensor::zeros(ElementType::float32, {1});
    if (value.count() != 1) throw KernelError("value must hold one element");
    return std::make_unique<ConstantOfShapeKernel>(value.reshaped({}));
  });
  r.add("Range", [](const NodeInfo&) { return std::make_unique<RangeKernel>(); });
  r.add("Expand", [](const NodeInfo&) { return std::make_unique<ExpandKernel>(); });
}

}  // namespace ml::onnx

// Operators that move or select whole slices: DepthToSpace, SpaceToDepth, ReverseSequence, Compress and
// Unique (any element type where the values are only moved).

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/Copy.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"

namespace ml::onnx {
namespace {

// out = x viewed as `view`, its dimensions taken in the order `perm`.
void permuted(const Tensor& x, const Shape& view, const std::vector<std::size_t>& perm, Tensor& out) {
  // Row-major strides of the view: view {2, 3, 4} gives {12, 4, 1}. Dims and strides are then
  // listed in perm order, giving stridedCopy the output's shape and the input stride to read along
  // each output dim.
  std::vector<std::int64_t> strides(view.size(), 1);
  for (std::size_t d = view.size(); d-- > 1;) strides[d - 1] = strides[d] * view[d];
  std::vector<std::int64_t> shape, inStrides;
  for (auto p : perm) shape.push_back(view[p]), inStrides.push_back(strides[p]);
  kernels::stridedCopy(x.rawData(), out.rawData(), shape, inStrides, elementByteSize(x.type()));
}

// Serves both DepthToSpace (toSpace true, CRD or DCR channel order) and SpaceToDepth (toSpace
// false, crd unused).
class DepthToSpaceKernel final : public Kernel {
 public:
  DepthToSpaceKernel(std::int64_t block, bool toSpace, bool columnRowDepth)
      : block_(block), toSpace_(toSpace), crd_(columnRowDepth) {
    if (block_ <= 0) throw KernelError("blocksize must be positive");
  }
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    if (x.rank() != 4) throw KernelError("the input must have rank 4");
    const std::int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), w = x.dim(3), b = block_;
    if (toSpace_) {
      // For example, 8 channels with block 2 give 2 output channels and double the height and
      // width.
      if (c % (b * b) != 0) throw KernelError("channels must be a multiple of blocksize squared");
      Tensor& y = ctx.output(0, x.type(), {n, c / (b * b), h * b, w * b});
      // CRD splits channels as (c', b, b) and DCR as (b, b, c'). Both are permuted to n, c', h,
      // block row, w, block column, which is the [n, c', h*b, w*b] layout.
      if (crd_)
        permuted(x, {n, c / (b * b), b, b, h, w}, {0, 1, 4, 2, 5, 3}, y);
      else
        permuted(x, {n, b, b, c / (b * b), h, w}, {0, 3, 4, 1, 5, 2}, y);
    } else {
      if (h % b != 0 || w % b != 0) throw KernelError("height and width must be multiples of blocksize");
      Tensor& y = ctx.output(0, x.type(), {n, c * b * b, h / b, w / b});
      // Height and width split into (h/b, b) and (w/b, b), and the block offsets move ahead of the
      // channels, so output channel = (row offset * b + column offset) * c + input channel.
      permuted(x, {n, c, h / b, b, w / b, b}, {0, 3, 5, 1, 2, 4}, y);
    }
  }

 private:
  std::int64_t block_;
  bool toSpace_, crd_;
};

class ReverseSequenceKernel final : public Kernel {
 public:
  ReverseSequenceKernel(std::int64_t batchAxis, std::int64_t timeAxis) : batch_(batchAxis), time_(timeAxis) {
    // Only the two leading axes may be batch and time; any dims after them form one slice that is
    // moved whole.
    if (!((batch_ == 0 && time_ == 1) || (batch_ == 1 && time_ == 0)))
      throw KernelError("batch_axis and time_axis must be 0 and 1 in some order");
  }
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    if (x.rank() < 2) throw KernelError("the input must have rank 2 at least");
    const auto lengths = ctx.input(1).toInt64Vector();
    const std::int64_t batch = x.dim(static_cast<std::size_t>(batch_)),
                       steps = x.dim(static_cast<std::size_t>(time_));
    if (static_cast<std::int64_t>(lengths.size()) != batch)
      throw KernelError("sequence_lens must hold one length per batch entry");
    Tensor& y = ctx.output(0, x.type(), x.shape());
    // inner is the byte size of one (batch, time) slice; the max guards the division when batch or
    // steps is 0.
    const std::size_t inner = static_cast<std::size_t>(x.count() / std::max<std::int64_t>(batch * steps, 1)) *
                              elementByteSize(x.type());
    const auto* src = static_cast<const char*>(x.rawData());
    auto* dst = static_cast<char*>(y.rawData());
    for (std::int64_t b = 0; b < batch; ++b) {
      const std::int64_t len = lengths[static_cast<std::size_t>(b)];
      if (len < 0 || len > steps)
        throw KernelError("sequence_lens holds a length outside 0.." + std::to_string(steps));
      for (std::int64_t t = 0; t < steps; ++t) {
        // The first len steps are mirrored and the rest are copied as they are: len 3 of 5 steps
        // reads steps 2, 1, 0, 3, 4.
        const std::int64_t from = t < len ? len - 1 - t : t;
        auto at = [&](std::int64_t step) {
          // Byte offset of a slice when time is axis 0 ([steps, batch, ...]) or axis 1 ([batch,
          // steps, ...]).
          return static_cast<std::int64_t>(inner) * (time_ == 0 ? step * batch + b : b * steps + step);
        };
        std::memcpy(dst + at(t), src + at(from), inner);
      }
    }
  }

 private:
  std::int64_t batch_, time_;
};

class CompressKernel final : public Kernel {
 public:
  // Without an axis the input is treated as flattened to one dimension and the output is 1-D.
  explicit CompressKernel(std::optional<std::int64_t> axis) : axis_(axis) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& condition = ctx.input(1);
    Shape shape = axis_ ? x.shape() : Shape{x.count()};
    const auto axis =
        static_cast<std::size_t>(axis_ ? normalizeAxis(*axis_, static_cast<std::int64_t>(x.rank())) : 0);
    const std::int64_t length = shape[axis];
    // condition may be shorter than the axis; positions past its end are dropped just as zeros
    // are.
    if (condition.count() > length) throw KernelError("condition is longer than the axis it selects on");
    std::vector<std::int64_t> kept;
    for (std::int64_t i = 0; i < condition.count(); ++i)
      if (condition.valueAsDouble(i) != 0) kept.push_back(i);
    std::int64_t outer = 1;
    for (std::size_t d = 0; d < axis; ++d) outer *= shape[d];
    // outer * length * inner spans the tensor; the max avoids a division by zero on empty shapes.
    const std::size_t inner =
        static_cast<std::size_t>(shapeCount(shape) / std::max<std::int64_t>(outer * length, 1)) *
        elementByteSize(x.type());
    shape[axis] = static_cast<std::int64_t>(kept.size());
    Tensor& y = ctx.output(0, x.type(), shape);
    const auto* src = static_cast<const char*>(x.rawData());
    auto* dst = static_cast<char*>(y.rawData());
    // Kept slices are packed in order within each outer block: shape [2, 4], axis 1 and condition
    // [1, 0, 1] keep columns 0 and 2 into a [2, 2] output.
    for (std::int64_t o = 0; o < outer; ++o)
      for (std::size_t k = 0; k < kept.size(); ++k)
        std::memcpy(dst + (o * static_cast<std::int64_t>(kept.size()) + static_cast<std::int64_t>(k)) *
                              static_cast<std::int64_t>(inner),
                    src + (o * length + kept[k]) * static_cast<std::int64_t>(inner), inner);
  }

 private:
  std::optional<std::int64_t> axis_;
};

class UniqueKernel final : public Kernel {
 public:
  UniqueKernel(std::optional<std::int64_t> axis, bool sorted) : axis_(axis), sorted_(sorted) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    // dispatchNumeric instantiates unique for the element type of X.
    kernels::dispatchNumeric(x.type(), "X", [&](auto tag) { unique<typename decltype(tag)::type>(x, ctx); });
  }

 private:
  template <class T>
  void unique(const Tensor& x, KernelContext& ctx) const {
    Shape shape = axis_ ? x.shape() : Shape{x.count()};
    const auto axis =
        static_cast<std::size_t>(axis_ ? normalizeAxis(*axis_, static_cast<std::int64_t>(x.rank())) : 0);
    const std::int64_t length = shape[axis];
    std::int64_t outer = 1;
    for (std::size_t d = 0; d < axis; ++d) outer *= shape[d];
    const std::int64_t inner = shapeCount(shape) / std::max<std::int64_t>(outer * length, 1);
    const T* data = x.data<T>();
    // Slice i as a vector of values (outer blocks, each `inner` long).
    auto slice = [&](std::int64_t i) {
      std::vector<T> v;
      v.reserve(static_cast<std::size_t>(outer * inner));
      // Block o of slice i starts at (o * length + i) * inner; gathering every block lets equal
      // slices compare equal as whole vectors.
      for (std::int64_t o = 0; o < outer; ++o)
        v.insert(v.end(), data + (o * length + i) * inner, data + (o * length + i + 1) * inner);
      return v;
    };
    // Element-wise order (spelled out: GCC 12 warns falsely on the memcmp path of vector<uint8_t>'s <).
    struct Less {
      bool operator()(const std::vector<T>& a, const std::vector<T>& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](const T& p, const T& q) { return p < q; });
      }
    };
    std::map<std::vector<T>, std::int64_t, Less> firstOf;  // slice -> unique number in order of appearance
    std::vector<std::int64_t> first, inverse(static_cast<std::size_t>(length)), counts;
    std::vector<std::vector<T>> values;
    for (std::int64_t i = 0; i < length; ++i) {
      auto v = slice(i);
      // A new slice gets the next number, and a repeat finds its first number, so first, counts
      // and values stay indexed by order of appearance.
      auto [it, inserted] = firstOf.emplace(v, static_cast<std::int64_t>(first.size()));
      if (inserted) {
        first.push_back(i);
        counts.push_back(0);
        values.push_back(std::move(v));
      }
      inverse[static_cast<std::size_t>(i)] = it->second;
      ++counts[static_cast<std::size_t>(it->second)];
    }
    std::vector<std::int64_t> order(first.size());
    std::iota(order.begin(), order.end(), 0);
    // order lists appearance numbers in output order, either as they appeared or sorted by value,
    // and rank is its inverse. For x = [3, 1, 3, 2] sorted, order = [1, 2, 0] and rank = [2, 0,
    // 1], giving Y = [1, 2, 3], indices [1, 3, 0], inverse [2, 0, 2, 1] and counts [1, 1, 2].
    if (sorted_)
      std::sort(order.begin(), order.end(), [&](auto a, auto b) {
        return Less{}(values[static_cast<std::size_t>(a)], values[static_cast<std::size_t>(b)]);
      });
    std::vector<std::int64_t> rank(order.size());
    for (std::size_t k = 0; k < order.size(); ++k)
      rank[static_cast<std::size_t>(order[k])] = static_cast<std::int64_t>(k);
    const auto u = static_cast<std::int64_t>(order.size());
    shape[axis] = u;
    Tensor& y = ctx.output(0, x.type(), shape);
    // Each unique vector holds outer blocks; block o lands at position k of outer block o in Y.
    for (std::int64_t k = 0; k < u; ++k) {
      const auto& v = values[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
      for (std::int64_t o = 0; o < outer; ++o)
        std::copy(v.begin() + o * inner, v.begin() + (o + 1) * inner, y.data<T>() + (o * u + k) * inner);
    }
    // Outputs 1 to 3 are int64 vectors, written only when the caller requests them.
    auto vectorOutput = [&](std::size_t i, std::int64_t n, auto value) {
      if (!ctx.wantsOutput(i)) return;
      Tensor& t = ctx.output(i, ElementType::int64, {n});
      for (std::int64_t k = 0; k < n; ++k) t.data<std::int64_t>()[k] = value(k);
    };
    vectorOutput(1, u, [&](std::int64_t k) {
      return first[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
    });
    vectorOutput(2, length, [&](std::int64_t i) {
      return rank[static_cast<std::size_t>(inverse[static_cast<std::size_t>(i)])];
    });
    vectorOutput(3, u, [&](std::int64_t k) {
      return counts[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
    });
  }

  std::optional<std::int64_t> axis_;
  bool sorted_;
};

// An absent axis gives nullopt, which makes Compress and Unique work on the flattened input.
std::optional<std::int64_t> optionalAxis(const NodeInfo& n) {
  return n.has("axis") ? std::optional<std::int64_t>(n.getInt("axis", 0)) : std::nullopt;
}

}  // namespace

void registerRearrangeOperators(OperatorRegistry& r) {
  r.add("DepthToSpace", [](const NodeInfo& n) {
    const std::string mode = n.getString("mode", "DCR");
    if (mode != "DCR" && mode != "CRD") throw UnsupportedError("attribute mode=" + mode);
    return std::make_unique<DepthToSpaceKernel>(n.requireInt("blocksize"), true, mode == "CRD");
  });
  r.add("SpaceToDepth", [](const NodeInfo& n) {
    return std::make_unique<DepthToSpaceKernel>(n.requireInt("blocksize"), false, false);
  });
  r.add(
      "ReverseSequence",
      [](const NodeInfo& n) {
        // Defaults are batch axis 1 and time axis 0, that is a [steps, batch, ...] layout.
        return std::make_unique<ReverseSequenceKernel>(n.getInt("batch_axis", 1), n.getInt("time_axis", 0));
      },
      10);
  r.add(
      "Compress", [](const NodeInfo& n) { return std::make_unique<CompressKernel>(optionalAxis(n)); }, 9);
  r.add(
      "Unique",
      [](const NodeInfo& n) {
        return std::make_unique<UniqueKernel>(optionalAxis(n), n.getInt("sorted", 1) != 0);
      },
      11);
}

}  // namespace ml::onnx

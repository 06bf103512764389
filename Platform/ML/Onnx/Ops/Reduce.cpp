// Reductions (ReduceMean/Sum/Max/Min/Prod/L1/L2/SumSquare/LogSum/LogSumExp), ArgMax, ArgMin, TopK,
// Softmax, LogSoftmax, Hardmax.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

enum class ReduceOp { mean, sum, max, min, prod, l1, l2, sumSquare, logSum, logSumExp };

// Reduces over a set of axes by viewing the tensor as [outer..., reduced..., ...] through a generic index
// walk. The common case (reducing trailing contiguous axes) goes through a fast row path.
class ReduceKernel final : public Kernel {
 public:
  // axes_ is used only when fromInput_ is false; otherwise run reads the axes from input 1 on
  // every call.
  ReduceKernel(ReduceOp op, std::vector<std::int64_t> axes, bool keepDims, bool axesFromInput,
               bool noopWithEmptyAxes)
      : op_(op),
        axes_(std::move(axes)),
        keepDims_(keepDims),
        fromInput_(axesFromInput),
        noop_(noopWithEmptyAxes) {}

  void run(KernelContext& ctx) const override {
    Tensor x = ctx.input(0);
    const bool half = x.type() == ElementType::float16;
    // float16 is reduced as float32 and converted back at the end.
    if (half) x = kernels::toFloat32(x);
    std::vector<std::int64_t> axes =
        fromInput_ ? (ctx.hasInput(1) ? ctx.input(1).toInt64Vector() : std::vector<std::int64_t>{}) : axes_;
    const auto rank = static_cast<std::int64_t>(x.rank());
    std::vector<bool> reduce(x.rank(), false);
    // Empty axes, including a missing axes input, either return the input unchanged
    // (noop_with_empty_axes) or reduce every axis.
    if (axes.empty()) {
      if (noop_) {
        ctx.setOutput(0, half ? kernels::toFloat16(x) : x);
        return;
      }
      std::fill(reduce.begin(), reduce.end(), true);
    }
    // Negative axes are normalised, and a repeated axis just sets the same flag again.
    for (auto a : axes) reduce[static_cast<std::size_t>(normalizeAxis(a, rank))] = true;
    Shape outShape, keptShape;
    for (std::size_t d = 0; d < x.rank(); ++d) {
      if (reduce[d]) {
        if (keepDims_) outShape.push_back(1);
      } else {
        outShape.push_back(x.dim(d));
      }
      // keptShape keeps the full rank with 1 on reduced axes, so its count is the number of
      // outputs whether or not keepdims drops those axes.
      keptShape.push_back(reduce[d] ? 1 : x.dim(d));
    }
    Tensor result(x.type(), outShape);
    kernels::dispatchNumeric(x.type(), "data", [&](auto tag) {
      using T = typename decltype(tag)::type;
      compute<T>(x, reduce, keptShape, result);
    });
    if (half) result = kernels::toFloat16(result);
    ctx.setOutput(0, result);
  }

 private:
  // Accumulates in double, int64 or uint64 according to T and casts the result back to T.
  template <class T>
  void compute(const Tensor& x, const std::vector<bool>& reduce, const Shape& kept, Tensor& out) const {
    using Acc = std::conditional_t<std::is_floating_point_v<T>, double,
                                   std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;
    const std::int64_t outCount = shapeCount(kept);
    // x [2, 3, 4] reduced on axis 1 gives kept [2, 1, 4]: 8 outputs of 3 inputs each. An empty
    // reduced axis gives rows of length 0 that return what finish makes of the start value (NaN
    // for mean).
    const std::int64_t reduceCount = outCount ? x.count() / outCount : 0;
    T* o = out.data<T>();
    const T* in = x.data<T>();
    // Trailing-axes fast path: reduced axes form a suffix.
    std::size_t firstReduced = x.rank();
    while (firstReduced > 0 && reduce[firstReduced - 1]) --firstReduced;
    // Reduced axes before the trailing run still count as a suffix when their size is 1, since
    // they move no data: [3, 1, 5] reduced on {1, 2} reads contiguous rows of 5.
    bool suffix = true;
    for (std::size_t d = 0; d < firstReduced; ++d)
      if (reduce[d] && x.dim(d) != 1) suffix = false;
    // Start values are lowest for max, largest for min, 1 for prod and 0 for the sums.
    auto init = [&]() -> Acc {
      switch (op_) {
        case ReduceOp::max:
          return static_cast<Acc>(std::numeric_limits<T>::lowest());
        case ReduceOp::min:
          return static_cast<Acc>(std::numeric_limits<T>::max());
        case ReduceOp::prod:
          return 1;
        default:
          return 0;
      }
    };
    // Integer accumulators wrap around (unsigned arithmetic: signed overflow is undefined).
    auto wrapAdd = [](Acc a, Acc b) -> Acc {
      if constexpr (std::is_integral_v<Acc>)
        return static_cast<Acc>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
      else
        return a + b;
    };
    auto wrapMul = [](Acc a, Acc b) -> Acc {
      if constexpr (std::is_integral_v<Acc>)
        return static_cast<Acc>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
      else
        return a * b;
    };
    // A NaN sets the accumulator to NaN, and since later comparisons with NaN are false, it stays
    // NaN for the rest of the row.
    auto step = [&](Acc& acc, T v) {
      switch (op_) {
        case ReduceOp::max:
          if constexpr (std::is_floating_point_v<T>)
            if (std::isnan(v)) {
              acc = std::numeric_limits<Acc>::quiet_NaN();
              return;
            }
          if (static_cast<Acc>(v) > acc) acc = static_cast<Acc>(v);
          return;
        case ReduceOp::min:
          if constexpr (std::is_floating_point_v<T>)
            if (std::isnan(v)) {
              acc = std::numeric_limits<Acc>::quiet_NaN();
              return;
            }
          if (static_cast<Acc>(v) < acc) acc = static_cast<Acc>(v);
          return;
        case ReduceOp::prod:
          acc = wrapMul(acc, static_cast<Acc>(v));
          return;
        case ReduceOp::l1:
          // Negative values are negated in Acc by multiplying by -1, using the same wrapping
          // arithmetic as the sums.
          acc = wrapAdd(acc, v < T(0) ? wrapMul(static_cast<Acc>(v), Acc(-1)) : static_cast<Acc>(v));
          return;
        case ReduceOp::l2:
        case ReduceOp::sumSquare:
          acc = wrapAdd(acc, wrapMul(static_cast<Acc>(v), static_cast<Acc>(v)));
          return;
        default:
          acc = wrapAdd(acc, static_cast<Acc>(v));
          return;
      }
    };
    // The mean of an empty range is NaN; L2 takes the square root and LogSum the log of the
    // accumulated sum.
    auto finish = [&](Acc acc, double maxShift) -> T {
      switch (op_) {
        case ReduceOp::mean:
          return static_cast<T>(reduceCount ? static_cast<double>(acc) / static_cast<double>(reduceCount)
                                            : NAN);
        case ReduceOp::l2:
          return static_cast<T>(std::sqrt(static_cast<double>(acc)));
        case ReduceOp::logSum:
          return static_cast<T>(std::log(static_cast<double>(acc)));
        case ReduceOp::logSumExp:
          return static_cast<T>(std::log(static_cast<double>(acc)) + maxShift);
        default:
          return static_cast<T>(acc);
      }
    };
    // LogSumExp bypasses the accumulator and shifts by the row maximum so exp cannot overflow:
    // [1000, 1000] gives 1000 + ln 2. An infinite maximum, including an empty row's -inf, is
    // replaced by 0 to avoid inf - inf.
    auto reduceRange = [&](auto&& read, std::int64_t n) -> T {
      if (op_ == ReduceOp::logSumExp) {
        double m = -std::numeric_limits<double>::infinity();
        for (std::int64_t i = 0; i < n; ++i) m = std::max(m, static_cast<double>(read(i)));
        if (std::isinf(m)) m = 0;
        double s = 0;
        for (std::int64_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(read(i)) - m);
        return static_cast<T>(std::log(s) + m);
      }
      Acc acc = init();
      for (std::int64_t i = 0; i < n; ++i) step(acc, read(i));
      return finish(acc, 0);
    };
    if (suffix) {
      parallelForElements(
          outCount,
          [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t r = s; r < e; ++r) {
              const T* row = in + r * reduceCount;
              o[r] = reduceRange([row](std::int64_t i) { return row[i]; }, reduceCount);
            }
          },
          std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(1, reduceCount)));
      return;
    }
    // General: for each output element, walk the reduced sub-space.
    std::vector<std::int64_t> strides(x.rank(), 1);
    for (std::size_t d = x.rank(); d-- > 1;) strides[d - 1] = strides[d] * x.dim(d);
    std::vector<std::int64_t> redDims, redStrides, keepDims, keepStrides;
    for (std::size_t d = 0; d < x.rank(); ++d) {
      if (reduce[d]) {
        redDims.push_back(x.dim(d));
        redStrides.push_back(strides[d]);
      } else {
        keepDims.push_back(x.dim(d));
        keepStrides.push_back(strides[d]);
      }
    }
    // Offsets of every reduced position relative to its output's base, decoded with the last
    // reduced axis fastest: reduced dims {2, 4} with strides {12, 1} map i = 5 to 1 * 12 + 1 = 13.
    std::vector<std::int64_t> redOffsets(static_cast<std::size_t>(reduceCount));
    for (std::int64_t i = 0; i < reduceCount; ++i) {
      std::int64_t rem = i, off = 0;
      for (std::size_t d = redDims.size(); d-- > 0;) {
        off += (rem % redDims[d]) * redStrides[d];
        rem /= redDims[d];
      }
      redOffsets[static_cast<std::size_t>(i)] = off;
    }
    parallelForElements(
        outCount,
        [&](std::int64_t s, std::int64_t e) {
          for (std::int64_t r = s; r < e; ++r) {
            // Output index r is decoded over the kept axes in their original order, which matches
            // the output layout.
            std::int64_t rem = r, base = 0;
            for (std::size_t d = keepDims.size(); d-- > 0;) {
              base += (rem % keepDims[d]) * keepStrides[d];
              rem /= keepDims[d];
            }
            o[r] = reduceRange(
                [&](std::int64_t i) { return in[base + redOffsets[static_cast<std::size_t>(i)]]; },
                reduceCount);
          }
        },
        std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(1, reduceCount)));
  }

  ReduceOp op_;
  std::vector<std::int64_t> axes_;
  bool keepDims_, fromInput_, noop_;
};

// Splits a shape around an axis: outer * n * inner.
void splitAround(const Shape& shape, std::size_t axis, std::int64_t& outer, std::int64_t& n,
                 std::int64_t& inner) {
  // Shape [2, 3, 4] around axis 1 gives outer 2, n 3 and inner 4; element j of line (a, c) sits at
  // (a * n + j) * inner + c.
  outer = 1;
  inner = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= shape[d];
  n = shape[axis];
  for (std::size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
}

class ArgKernel final : public Kernel {
 public:
  ArgKernel(bool max, std::int64_t axis, bool keepDims, bool selectLast)
      : max_(max), axis_(axis), keep_(keepDims), last_(selectLast) {}
  void run(KernelContext& ctx) const override {
    Tensor x = ctx.input(0);
    if (x.type() == ElementType::float16) x = kernels::toFloat32(x);
    const auto axis = static_cast<std::size_t>(normalizeAxis(axis_, static_cast<std::int64_t>(x.rank())));
    std::int64_t outer, n, inner;
    splitAround(x.shape(), axis, outer, n, inner);
    // An empty axis throws, since it has no index to return.
    if (n == 0) throw KernelError("cannot take the arg of an empty axis");
    Shape shape = x.shape();
    if (keep_)
      shape[axis] = 1;
    else
      shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
    Tensor& out = ctx.output(0, ElementType::int64, shape);
    auto* o = out.data<std::int64_t>();
    kernels::dispatchNumeric(x.type(), "data", [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* in = x.data<T>();
      for (std::int64_t a = 0; a < outer; ++a)
        for (std::int64_t c = 0; c < inner; ++c) {
          std::int64_t best = 0;
          T bv = in[a * n * inner + c];
          for (std::int64_t j = 1; j < n; ++j) {
            const T v = in[(a * n + j) * inner + c];
            // Strict comparison keeps the first of several equal extremes, while select_last_index
            // uses >= or <= so that a later equal value replaces it: [2, 5, 5] gives 1, or 2 with
            // select_last_index.
            const bool better = max_ ? (last_ ? v >= bv : v > bv) : (last_ ? v <= bv : v < bv);
            if (better) {
              best = j;
              bv = v;
            }
          }
          o[a * inner + c] = best;
        }
    });
  }

 private:
  bool max_;
  std::int64_t axis_;
  bool keep_, last_;
};

class TopKKernel final : public Kernel {
 public:
  TopKKernel(std::int64_t axis, bool largest, bool sorted, std::int64_t kAttribute)
      : axis_(axis), largest_(largest), sorted_(sorted), kAttr_(kAttribute) {}
  void run(KernelContext& ctx) const override {
    Tensor x = ctx.input(0);
    const bool half = x.type() == ElementType::float16;
    if (half) x = kernels::toFloat32(x);
    // k comes from the attribute when one was given (kAttr_ >= 0), otherwise from the first value
    // of input 1.
    const std::int64_t k = kAttr_ >= 0 ? kAttr_ : ctx.input(1).valueAsInt64(0);
    const auto axis = static_cast<std::size_t>(normalizeAxis(axis_, static_cast<std::int64_t>(x.rank())));
    std::int64_t outer, n, inner;
    splitAround(x.shape(), axis, outer, n, inner);
    // k = 0 yields empty outputs; a k larger than the axis length throws.
    if (k < 0 || k > n)
      throw KernelError("k = " + std::to_string(k) + " for an axis of " + std::to_string(n));
    Shape shape = x.shape();
    shape[axis] = k;
    // values is built locally so that float16 input can be converted back before it becomes output
    // 0; indices go straight into output 1.
    Tensor values(x.type(), shape);
    Tensor& indices = ctx.output(1, ElementType::int64, shape);
    kernels::dispatchNumeric(x.type(), "X", [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* in = x.data<T>();
      T* vo = values.data<T>();
      auto* io = indices.data<std::int64_t>();
      std::vector<std::int64_t> order(static_cast<std::size_t>(n));
      for (std::int64_t a = 0; a < outer; ++a)
        for (std::int64_t c = 0; c < inner; ++c) {
          auto at = [&](std::int64_t j) { return in[(a * n + j) * inner + c]; };
          std::iota(order.begin(), order.end(), 0);
          // Ties keep the lower index first.
          auto better = [&](std::int64_t p, std::int64_t q) {
            const T vp = at(p), vq = at(q);
            if (vp == vq) return p < q;
            return largest_ ? vp > vq : vp < vq;
          };
          // Only the first k positions of order are sorted; the rest are left in no particular
          // order and are not read.
          std::partial_sort(order.begin(), order.begin() + k, order.end(), better);
          (void)sorted_;  // always sorted: a valid order for sorted=0 as well
          for (std::int64_t j = 0; j < k; ++j) {
            vo[(a * k + j) * inner + c] = at(order[static_cast<std::size_t>(j)]);
            io[(a * k + j) * inner + c] = order[static_cast<std::size_t>(j)];
          }
        }
    });
    ctx.setOutput(0, half ? kernels::toFloat16(values) : values);
  }

 private:
  std::int64_t axis_;
  bool largest_, sorted_;
  std::int64_t kAttr_;
};

enum class SoftmaxKind { softmax, logSoftmax, hardmax };

class SoftmaxKernel final : public Kernel {
 public:
  SoftmaxKernel(SoftmaxKind kind, std::int64_t axis, bool coerce2d)
      : kind_(kind), axis_(axis), coerce_(coerce2d) {}
  void run(KernelContext& ctx) const override {
    Tensor x = ctx.input(0);
    const bool half = x.type() == ElementType::float16;
    if (half) x = kernels::toFloat32(x);
    const auto rank = static_cast<std::int64_t>(x.rank());
    const auto axis = static_cast<std::size_t>(normalizeAxis(axis_, rank));
    std::int64_t outer, n, inner;
    // For example, [2, 3, 4] with axis 1 gives outer 2 and rows of n = 12; axis 0 gives one row of
    // 24.
    if (coerce_) {
      // Opset < 13: flatten to [prod(dims before axis), prod(dims from axis)].
      outer = 1;
      for (std::size_t d = 0; d < axis; ++d) outer *= x.dim(d);
      n = outer ? x.count() / outer : 0;
      inner = 1;
    } else {
      splitAround(x.shape(), axis, outer, n, inner);
    }
    // float64 takes its own scalar path; float32 and converted float16 share the rest.
    if (x.type() == ElementType::float64) {
      Tensor& out = ctx.output(0, x.type(), x.shape());
      computeDouble(x.data<double>(), out.data<double>(), outer, n, inner);
      return;
    }
    requireType(x, ElementType::float32, "input");
    // For float32 the result may overwrite input 0's buffer when the context allows it; float16
    // works in a local float32 tensor that is converted at the end.
    Tensor* outPtr = half ? nullptr : ctx.reuseInputAsOutput(0, 0, x.shape());
    Tensor local;
    if (!outPtr) {
      if (half)
        local = Tensor(ElementType::float32, x.shape());
      else
        outPtr = &ctx.output(0, x.type(), x.shape());
    }
    Tensor& out = half ? local : *outPtr;
    const float* in = x.data<float>();
    float* o = out.data<float>();
    if (inner == 1) {
      parallelForElements(
          outer,
          [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t r = s; r < e; ++r) {
              float* row = o + r * n;
              // The copy is skipped when the output reuses the input buffer.
              if (row != in + r * n) std::copy_n(in + r * n, n, row);
              applyRow(row, n);
            }
          },
          std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(1, n)));
    } else {
      // With trailing axes each line is strided, so it is gathered into row, transformed and
      // scattered back, one line at a time.
      std::vector<float> row(static_cast<std::size_t>(n));
      for (std::int64_t a = 0; a < outer; ++a)
        for (std::int64_t c = 0; c < inner; ++c) {
          for (std::int64_t j = 0; j < n; ++j) row[static_cast<std::size_t>(j)] = in[(a * n + j) * inner + c];
          applyRow(row.data(), n);
          for (std::int64_t j = 0; j < n; ++j) o[(a * n + j) * inner + c] = row[static_cast<std::size_t>(j)];
        }
    }
    if (half) ctx.setOutput(0, kernels::toFloat16(local));
  }

 private:
  void applyRow(float* row, std::int64_t n) const {
    switch (kind_) {
      case SoftmaxKind::softmax:
        kernels::softmaxRow(row, static_cast<std::size_t>(n));
        return;
      case SoftmaxKind::logSoftmax:
        kernels::logSoftmaxRow(row, static_cast<std::size_t>(n));
        return;
      case SoftmaxKind::hardmax: {
        // Hardmax marks only the first maximum: [1, 3, 3] gives [0, 1, 0].
        std::int64_t best = 0;
        for (std::int64_t j = 1; j < n; ++j)
          if (row[j] > row[best]) best = j;
        for (std::int64_t j = 0; j < n; ++j) row[j] = j == best ? 1.f : 0.f;
        return;
      }
    }
  }
  // Double version of the same three transforms. One pass finds the maximum and its first index,
  // and a second sums exp(x - max) so that large inputs do not overflow.
  void computeDouble(const double* in, double* o, std::int64_t outer, std::int64_t n,
                     std::int64_t inner) const {
    for (std::int64_t a = 0; a < outer; ++a)
      for (std::int64_t c = 0; c < inner; ++c) {
        auto at = [&](std::int64_t j) { return (a * n + j) * inner + c; };
        double m = -std::numeric_limits<double>::infinity();
        std::int64_t best = 0;
        for (std::int64_t j = 0; j < n; ++j)
          if (in[at(j)] > m) {
            m = in[at(j)];
            best = j;
          }
        double s = 0;
        for (std::int64_t j = 0; j < n; ++j) s += std::exp(in[at(j)] - m);
        for (std::int64_t j = 0; j < n; ++j) {
          switch (kind_) {
            case SoftmaxKind::softmax:
              o[at(j)] = std::exp(in[at(j)] - m) / s;
              break;
            case SoftmaxKind::logSoftmax:
              o[at(j)] = in[at(j)] - m - std::log(s);
              break;
            case SoftmaxKind::hardmax:
              o[at(j)] = j == best ? 1.0 : 0.0;
              break;
          }
        }
      }
  }
  SoftmaxKind kind_;
  std::int64_t axis_;
  bool coerce_;
};

}  // namespace

void registerReduceOperators(OperatorRegistry& r) {
  auto reduce = [&](const char* name, ReduceOp op) {
    r.add(name, [op, name](const NodeInfo& n) {
      // ReduceSum takes axes as an input from opset 13, the others from opset 18.
      const bool fromInput = std::string(name) == "ReduceSum" ? n.opset >= 13 : n.opset >= 18;
      return std::make_unique<ReduceKernel>(op, n.getInts("axes"), n.getInt("keepdims", 1) != 0, fromInput,
                                            n.getInt("noop_with_empty_axes", 0) != 0);
    });
  };
  reduce("ReduceMean", ReduceOp::mean);
  reduce("ReduceSum", ReduceOp::sum);
  reduce("ReduceMax", ReduceOp::max);
  reduce("ReduceMin", ReduceOp::min);
  reduce("ReduceProd", ReduceOp::prod);
  reduce("ReduceL1", ReduceOp::l1);
  reduce("ReduceL2", ReduceOp::l2);
  reduce("ReduceSumSquare", ReduceOp::sumSquare);
  reduce("ReduceLogSum", ReduceOp::logSum);
  reduce("ReduceLogSumExp", ReduceOp::logSumExp);
  r.add("ArgMax", [](const NodeInfo& n) {
    return std::make_unique<ArgKernel>(true, n.getInt("axis", 0), n.getInt("keepdims", 1) != 0,
                                       n.getInt("select_last_index", 0) != 0);
  });
  r.add("ArgMin", [](const NodeInfo& n) {
    return std::make_unique<ArgKernel>(false, n.getInt("axis", 0), n.getInt("keepdims", 1) != 0,
                                       n.getInt("select_last_index", 0) != 0);
  });
  r.add("TopK", [](const NodeInfo& n) {
    // k is an attribute only before opset 10; -1 tells run to read it from input 1.
    return std::make_unique<TopKKernel>(n.getInt("axis", -1), n.getInt("largest", 1) != 0,
                                        n.getInt("sorted", 1) != 0, n.opset < 10 ? n.requireInt("k") : -1);
  });
  auto softmax = [&](const char* name, SoftmaxKind kind) {
    r.add(name, [kind](const NodeInfo& n) {
      // Before opset 13 the input is flattened at axis, which defaults to 1; from opset 13 on,
      // axis defaults to -1.
      const bool coerce = n.opset < 13;
      return std::make_unique<SoftmaxKernel>(kind, n.getInt("axis", coerce ? 1 : -1), coerce);
    });
  };
  softmax("Softmax", SoftmaxKind::softmax);
  softmax("LogSoftmax", SoftmaxKind::logSoftmax);
  softmax("Hardmax", SoftmaxKind::hardmax);
}

}  // namespace ml::onnx

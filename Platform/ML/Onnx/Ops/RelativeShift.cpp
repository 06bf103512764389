// tonwick.RelativeShift: the "relative shift" of a relative-position attention's position scores, which a
// graph spells as five copies: Pad(P, one zero before the last axis) -> Reshape [.., 2T, T] -> Slice(rows
// 1..) -> Reshape [.., T, 2T - 1] -> Slice(columns ..L). For P [.., T, 2T - 1] (the scores of every query
// against the positions T - 1 ... -(T - 1)) that chain is a gather of one band per row:
//   out[.., i, j] = P[.., i, T - 1 - i + j]   (j < L <= T)
// so one pass writes it. The node keeps the chain's inputs: when their values at run time spell anything
// else, the five steps run as the original operators would.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// Inputs of the fused node, in order: P, then the chain's own inputs ("" where one was left out).
enum Input : std::size_t {
  kScores,
  kPads,
  kTallShape,
  kRowStarts,
  kRowEnds,
  kRowAxes,
  kRowSteps,
  kWideShape,
  kColumnStarts,
  kColumnEnds,
  kColumnAxes,
  kColumnSteps,
  kInputCount
};

// The values of an index input (int64 or int32; Slice's ends are often INT64_MAX).
std::vector<std::int64_t> integers(const Tensor& t) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(t.count()));
  if (t.type() == ElementType::int64)
    std::copy(t.data<std::int64_t>(), t.data<std::int64_t>() + t.count(), v.begin());
  else if (t.type() == ElementType::int32)
    std::copy(t.data<std::int32_t>(), t.data<std::int32_t>() + t.count(), v.begin());
  return v;
}

// One step of the chain run through its operator's own kernel.
class Step final : public KernelContext {
 public:
  explicit Step(std::vector<const Tensor*> in) : in_(std::move(in)) {}
  std::size_t inputCount() const override { return in_.size(); }
  bool hasInput(std::size_t i) const override { return i < in_.size() && in_[i] && !in_[i]->isNull(); }
  const Tensor& input(std::size_t i) const override {
    if (!hasInput(i)) throw KernelError("missing input " + std::to_string(i));
    return *in_[i];
  }
  std::size_t outputCount() const override { return 1; }
  bool wantsOutput(std::size_t) const override { return true; }
  Tensor& output(std::size_t, ElementType type, Shape shape) override {
    return result = Tensor(type, std::move(shape));
  }
  void setOutput(std::size_t, Tensor t) override { result = std::move(t); }
  Tensor temporary(ElementType type, Shape shape) override { return Tensor(type, std::move(shape)); }
  Tensor* reuseInputAsOutput(std::size_t, std::size_t, Shape) override { return nullptr; }
  Tensor result;

 private:
  std::vector<const Tensor*> in_;
};

class RelativeShiftKernel final : public Kernel {
 public:
  explicit RelativeShiftKernel(const NodeInfo& node) {
    // The chain's operators at their own opsets: Pad, Reshape, Slice, Reshape, Slice.
    const auto opsets = node.getInts("opsets");
    if (opsets.size() != 5) throw KernelError("RelativeShift needs the opsets of its five steps");
    const char* ops[] = {"Pad", "Reshape", "Slice", "Reshape", "Slice"};
    for (std::size_t k = 0; k < 5; ++k) {
      NodeInfo step;
      step.opType = ops[k];
      step.opset = static_cast<int>(opsets[k]);
      step.name = node.name + "/" + ops[k];
      const KernelFactory* factory = OperatorRegistry::shared().find("", step.opType, step.opset);
      if (!factory)
        throw KernelError(std::string("no ") + ops[k] + " at opset " + std::to_string(step.opset));
      steps_[k] = (*factory)(step);
    }
  }

  void run(KernelContext& ctx) const override {
    const Tensor& p = ctx.input(kScores);
    if (auto band = bandOf(ctx, p)) {
      shift(ctx, p, band->first, band->second);
      return;
    }
    // Anything else: the five steps as written.
    auto in = [&](std::size_t i) { return ctx.hasInput(i) ? &ctx.input(i) : nullptr; };
    Step pad({&p, in(kPads)});
    steps_[0]->run(pad);
    Step tall({&pad.result, in(kTallShape)});
    steps_[1]->run(tall);
    Step rows({&tall.result, in(kRowStarts), in(kRowEnds), in(kRowAxes), in(kRowSteps)});
    steps_[2]->run(rows);
    Step wide({&rows.result, in(kWideShape)});
    steps_[3]->run(wide);
    Step columns({&wide.result, in(kColumnStarts), in(kColumnEnds), in(kColumnAxes), in(kColumnSteps)});
    steps_[4]->run(columns);
    ctx.setOutput(0, std::move(columns.result));
  }

 private:
  // (T, L) when the chain's values spell the relative shift of P [.., T, 2T - 1]; nothing otherwise.
  static std::optional<std::pair<std::int64_t, std::int64_t>> bandOf(const KernelContext& ctx,
                                                                     const Tensor& p) {
    const std::size_t r = p.rank();
    if (r < 2 || !ctx.hasInput(kPads) || !ctx.hasInput(kTallShape) || !ctx.hasInput(kWideShape)) return {};
    for (std::size_t i = kPads; i < kInputCount; ++i)
      if (ctx.hasInput(i) && ctx.input(i).type() != ElementType::int64 &&
          ctx.input(i).type() != ElementType::int32)
        return {};
    const std::int64_t t = p.dim(r - 2);
    if (t < 1 || p.dim(r - 1) != 2 * t - 1) return {};
    // One zero column before the last axis, nothing else.
    const auto pads = integers(ctx.input(kPads));
    if (pads.size() != 2 * r) return {};
    for (std::size_t k = 0; k < pads.size(); ++k)
      if (pads[k] != (k == r - 1 ? 1 : 0)) return {};
    Shape lead(p.shape().begin(), p.shape().end() - 2);
    auto reshaped = [&](std::size_t input, Shape from, std::int64_t rows, std::int64_t cols) {
      Shape want = lead;
      want.push_back(rows);
      want.push_back(cols);
      const auto spec = integers(ctx.input(input));
      if (spec.size() != r) return false;
      // 0 copies the dimension (allowzero is not set on the fused chain), -1 takes the rest.
      std::int64_t known = 1, inferred = -1;
      Shape got(r);
      for (std::size_t k = 0; k < r; ++k) {
        if (spec[k] == 0) {
          got[k] = from[k];
        } else if (spec[k] == -1) {
          if (inferred >= 0) return false;
          inferred = static_cast<std::int64_t>(k);
          continue;
        } else {
          got[k] = spec[k];
        }
        known *= got[k];
      }
      if (inferred >= 0) {
        if (known == 0) return false;
        got[static_cast<std::size_t>(inferred)] = shapeCount(from) / known;
      }
      return got == want && shapeCount(got) == shapeCount(from);
    };
    Shape padded = p.shape();
    padded[r - 1] += 1;
    if (!reshaped(kTallShape, padded, 2 * t, t)) return {};
    Shape tall = lead;
    tall.push_back(2 * t);
    tall.push_back(t);
    // Rows 1 .. 2T of the tall view; every other axis whole.
    std::int64_t rowEnd = 0;
    if (!sliced(ctx, kRowStarts, tall, r - 2, 1, rowEnd) || rowEnd != 2 * t) return {};
    Shape dropped = tall;
    dropped[r - 2] = 2 * t - 1;
    if (!reshaped(kWideShape, dropped, t, 2 * t - 1)) return {};
    Shape wide = lead;
    wide.push_back(t);
    wide.push_back(2 * t - 1);
    std::int64_t columns = 0;
    if (!sliced(ctx, kColumnStarts, wide, r - 1, 0, columns) || columns < 1 || columns > t) return {};
    return std::make_pair(t, columns);
  }

  // Whether Slice(starts, ends, axes, steps) of `shape` (inputs from `first` on) cuts only `axis`, from
  // `start` with step 1; `end` receives where it stops (clamped as Slice does).
  static bool sliced(const KernelContext& ctx, std::size_t first, const Shape& shape, std::size_t axis,
                     std::int64_t start, std::int64_t& end) {
    if (!ctx.hasInput(first) || !ctx.hasInput(first + 1)) return false;
    const auto starts = integers(ctx.input(first)), ends = integers(ctx.input(first + 1));
    if (starts.size() != ends.size()) return false;
    std::vector<std::int64_t> axes(starts.size());
    for (std::size_t k = 0; k < axes.size(); ++k) axes[k] = static_cast<std::int64_t>(k);
    if (ctx.hasInput(first + 2)) axes = integers(ctx.input(first + 2));
    std::vector<std::int64_t> steps(starts.size(), 1);
    if (ctx.hasInput(first + 3)) steps = integers(ctx.input(first + 3));
    if (axes.size() != starts.size() || steps.size() != starts.size()) return false;
    const auto rank = static_cast<std::int64_t>(shape.size());
    bool cut = false;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::int64_t a = axes[k] < 0 ? axes[k] + rank : axes[k];
      if (a < 0 || a >= rank || steps[k] != 1) return false;
      const std::int64_t dim = shape[static_cast<std::size_t>(a)];
      auto clamp = [&](std::int64_t v) { return std::clamp(v < 0 ? v + dim : v, std::int64_t{0}, dim); };
      const std::int64_t s = clamp(starts[k]), e = clamp(ends[k]);
      if (static_cast<std::size_t>(a) == axis) {
        if (cut || s != start) return false;
        cut = true;
        end = e;
      } else if (s != 0 || e != dim) {
        return false;
      }
    }
    if (!cut) end = shape[axis];
    return start == 0 || cut;
  }

  // out[.., i, j] = P[.., i, T - 1 - i + j] for j < L: one copy of L elements per row.
  static void shift(KernelContext& ctx, const Tensor& p, std::int64_t t, std::int64_t columns) {
    Shape shape = p.shape();
    shape.back() = columns;
    Tensor& y = ctx.output(0, p.type(), shape);
    const std::int64_t rows = y.count() / std::max<std::int64_t>(columns, 1);
    if (rows == 0) return;
    const auto es = static_cast<std::int64_t>(elementByteSize(p.type()));
    const auto* src = static_cast<const unsigned char*>(p.rawData());
    auto* dst = static_cast<unsigned char*>(y.rawData());
    const std::int64_t width = 2 * t - 1;
    parallelFor(rows, std::max<std::int64_t>(1, (1 << 16) / std::max<std::int64_t>(columns * es, 1)),
                [&](std::int64_t b, std::int64_t e) {
                  for (std::int64_t row = b; row < e; ++row) {
                    const std::int64_t i = row % t;
                    std::memcpy(dst + row * columns * es, src + (row * width + t - 1 - i) * es,
                                static_cast<std::size_t>(columns * es));
                  }
                });
  }

  std::unique_ptr<Kernel> steps_[5];
};

}  // namespace

void registerRelativeShiftOperators(OperatorRegistry& r) {
  r.addInDomain("tonwick", "RelativeShift",
                [](const NodeInfo& n) { return std::make_unique<RelativeShiftKernel>(n); });
}

}  // namespace ml::onnx

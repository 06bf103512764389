// NegativeLogLikelihoodLoss and SoftmaxCrossEntropyLoss (float and double), with class weights,
// ignore_index and the three reductions. Scores are [N, C, d1, ...], targets [N, d1, ...].

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"

namespace ml::onnx {
namespace {

enum class Reduction { none, sum, mean };

// Maps the reduction attribute, which defaults to "mean". Any other value throws.
Reduction reductionOf(const NodeInfo& n) {
  const std::string r = n.getString("reduction", "mean");
  if (r == "none") return Reduction::none;
  if (r == "sum") return Reduction::sum;
  if (r == "mean") return Reduction::mean;
  throw UnsupportedError("attribute reduction=" + r);
}

// Serves both loss ops. With softmax set, the scores get a log-softmax over the classes first;
// without it, they are taken as log-probabilities already. ignore_ is set only when the node has
// ignore_index.
class LossKernel final : public Kernel {
 public:
  LossKernel(const NodeInfo& n, bool softmax)
      : softmax_(softmax),
        reduction_(reductionOf(n)),
        ignore_(n.has("ignore_index") ? std::optional<std::int64_t>(n.getInt("ignore_index", 0))
                                      : std::nullopt) {}

  void run(KernelContext& ctx) const override {
    // The element type of the scores picks T, either float or double.
    kernels::dispatchFloat(ctx.input(0).type(), "scores",
                           [&](auto tag) { loss<typename decltype(tag)::type>(ctx); });
  }

 private:
  template <class T>
  void loss(KernelContext& ctx) const {
    const Tensor& scores = ctx.input(0);
    const Tensor& target = ctx.input(1);
    const Tensor* weight = ctx.optionalInput(2);
    if (scores.rank() < 2) throw KernelError("the scores must have rank 2 at least");
    const std::int64_t n = scores.dim(0), c = scores.dim(1),
                       inner = scores.count() / std::max<std::int64_t>(n * c, 1);
    Shape targetShape = scores.shape();
    // The target's expected shape is the scores' shape with the class dim removed.
    targetShape.erase(targetShape.begin() + 1);
    if (target.shape() != targetShape)
      throw KernelError("the target must have shape " + shapeString(targetShape) + ", not " +
                        shapeString(target.shape()));
    if (weight && weight->count() != c) throw KernelError("the weights must hold one value per class");
    // Log-probabilities: the scores themselves, or their log-softmax over the classes.
    std::vector<double> logp(static_cast<std::size_t>(scores.count()));
    const T* s = scores.data<T>();
    // All arithmetic is done in double, whatever T is.
    for (std::size_t i = 0; i < logp.size(); ++i) logp[i] = static_cast<double>(s[i]);
    if (softmax_)
      for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t k = 0; k < inner; ++k) {
          double top = -std::numeric_limits<double>::infinity(), sum = 0;
          for (std::int64_t j = 0; j < c; ++j)
            top = std::max(top, logp[static_cast<std::size_t>((b * c + j) * inner + k)]);
          for (std::int64_t j = 0; j < c; ++j)
            sum += std::exp(logp[static_cast<std::size_t>((b * c + j) * inner + k)] - top);
          // Subtracting the largest score keeps exp from overflowing. For scores [0, ln 3], top is
          // ln 3, sum is 4/3 and the shift is ln 4, which gives log-probabilities ln 1/4 and ln
          // 3/4.
          const double shift = top + std::log(sum);
          for (std::int64_t j = 0; j < c; ++j)
            logp[static_cast<std::size_t>((b * c + j) * inner + k)] -= shift;
        }
    std::vector<double> losses(static_cast<std::size_t>(n * inner));
    double weightSum = 0;
    for (std::int64_t b = 0; b < n; ++b)
      for (std::int64_t k = 0; k < inner; ++k) {
        // Each target is read as int64, with the class at (b, j, k) found at (b * c + j) * inner +
        // k.
        const std::int64_t t = target.valueAsInt64(b * inner + k);
        auto& out = losses[static_cast<std::size_t>(b * inner + k)];
        // Ignored entries get 0 loss and add no weight. This check comes before the range test, so
        // the ignore index may lie outside [0, c).
        if (ignore_ && t == *ignore_) {
          out = 0;
          continue;
        }
        if (t < 0 || t >= c) throw KernelError("target " + std::to_string(t) + " is not a class index");
        const double w = weight ? weight->valueAsDouble(t) : 1.0;
        out = -logp[static_cast<std::size_t>((b * c + t) * inner + k)] * w;
        // weightSum counts only the entries that were not ignored, with each one weighted.
        weightSum += w;
      }
    if (reduction_ == Reduction::none) {
      Tensor& y = ctx.output(0, scores.type(), targetShape);
      for (std::size_t i = 0; i < losses.size(); ++i) y.data<T>()[i] = static_cast<T>(losses[i]);
    } else {
      double total = 0;
      for (double v : losses) total += v;
      // The mean divides by the weight sum, not by the count. Losses 2 and 3 with weights 1 and 3
      // give 5 / 4 = 1.25. When every entry is ignored, the result is 0 rather than a division by
      // zero.
      if (reduction_ == Reduction::mean) total = weightSum != 0 ? total / weightSum : 0.0;
      ctx.output(0, scores.type(), {}).data<T>()[0] = static_cast<T>(total);
    }
    // Only the softmax form has the log-probability output, and it is written only when the node
    // declares that output and wants it.
    if (softmax_ && ctx.outputCount() > 1 && ctx.wantsOutput(1)) {
      Tensor& lp = ctx.output(1, scores.type(), scores.shape());
      for (std::size_t i = 0; i < logp.size(); ++i) lp.data<T>()[i] = static_cast<T>(logp[i]);
    }
  }

  bool softmax_;
  Reduction reduction_;
  std::optional<std::int64_t> ignore_;
};

}  // namespace

void registerLossOperators(OperatorRegistry& r) {
  r.add(
      "NegativeLogLikelihoodLoss", [](const NodeInfo& n) { return std::make_unique<LossKernel>(n, false); },
      12);
  r.add(
      "SoftmaxCrossEntropyLoss", [](const NodeInfo& n) { return std::make_unique<LossKernel>(n, true); }, 12);
}

}  // namespace ml::onnx

// Random operators: RandomUniform, RandomNormal, their *Like forms, Bernoulli and Multinomial. With a seed
// attribute the values are reproducible: every run draws from the seed and the run's number in this
// kernel's life, so runs differ from each other yet a process repeats its sequence. Without one, each run
// draws from a fresh seed.

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// Picks the distribution that run draws from; multinomial leaves the element loop for its own
// per-row sampler.
enum class Draw { uniform, normal, bernoulli, multinomial };

class RandomKernel final : public Kernel {
 public:
  // Normal reads mean and scale into the same low_ and high_ fields that uniform uses for its
  // bounds, so run passes them straight to the normal distribution as mean and standard deviation.
  RandomKernel(const NodeInfo& n, Draw draw, bool like) : draw_(draw), like_(like) {
    // The seed attribute is read as a float and truncated through int64 before the unsigned cast:
    // 2.7 becomes 2 and -1 becomes 2^64 - 1.
    if (n.has("seed")) seed_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(n.getFloat("seed", 0)));
    hasSeed_ = n.has("seed");
    low_ = n.getFloat(draw == Draw::normal ? "mean" : "low", 0.0f);
    high_ = n.getFloat(draw == Draw::normal ? "scale" : "high", 1.0f);
    shape_ = n.getInts("shape");
    samples_ = n.getInt("sample_size", 1);
    // An explicit dtype wins. Otherwise multinomial gives int32, RandomUniform and RandomNormal
    // give float32, and the like forms and Bernoulli stay undefined so that run takes the input's
    // type.
    if (n.has("dtype"))
      type_ = static_cast<ElementType>(n.getInt("dtype", 1));
    else if (draw == Draw::multinomial)
      type_ = ElementType::int32;
    else if (!like && draw != Draw::bernoulli)
      type_ = ElementType::float32;
  }

  void run(KernelContext& ctx) const override {
    // With a seed, run n (counted from 0 on this kernel object) seeds the engine with seed times a
    // fixed constant plus n. The atomic fetch_add gives each call its own n even when calls
    // overlap.
    std::mt19937_64 rng(hasSeed_ ? seed_ * 0x9E3779B97F4A7C15ull + runs_.fetch_add(1)
                                 : std::random_device{}());
    if (draw_ == Draw::multinomial) return multinomial(ctx, rng);
    // Only the like forms and Bernoulli read input 0; for the others the output shape comes from
    // the shape attribute.
    const Tensor* input = like_ || draw_ == Draw::bernoulli ? &ctx.input(0) : nullptr;
    const ElementType type = type_ != ElementType::undefined ? type_ : input->type();
    const Shape shape = input ? input->shape() : Shape(shape_.begin(), shape_.end());
    Tensor& y = ctx.output(0, type, shape);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(low_, high_);
    for (std::int64_t i = 0; i < y.count(); ++i) {
      double v;
      // Uniform scales a [0, 1) draw: low -1, high 3 and a draw of 0.25 give -1 + 4 * 0.25 = 0.
      // Bernoulli treats input element i as a probability, so p = 1 always yields 1 and p = 0
      // never does.
      if (draw_ == Draw::uniform)
        v = low_ + (high_ - low_) * uniform(rng);
      else if (draw_ == Draw::normal)
        v = normal(rng);
      else
        v = uniform(rng) < input->valueAsDouble(i) ? 1.0 : 0.0;
      store(y, i, v);
    }
  }

 private:
  // Narrows the double into the output's element type. Integer types truncate toward zero, bool
  // and uint8 share one-byte storage, and any other type throws.
  static void store(Tensor& y, std::int64_t i, double v) {
    switch (y.type()) {
      case ElementType::float32:
        y.data<float>()[i] = static_cast<float>(v);
        return;
      case ElementType::float64:
        y.data<double>()[i] = v;
        return;
      case ElementType::float16:
        y.data<std::uint16_t>()[i] = floatToHalf(static_cast<float>(v));
        return;
      case ElementType::int32:
        y.data<std::int32_t>()[i] = static_cast<std::int32_t>(v);
        return;
      case ElementType::int64:
        y.data<std::int64_t>()[i] = static_cast<std::int64_t>(v);
        return;
      case ElementType::bool_:
      case ElementType::uint8:
        y.data<std::uint8_t>()[i] = static_cast<std::uint8_t>(v);
        return;
      default:
        throw UnsupportedError("output type " + elementTypeName(y.type()));
    }
  }

  // Draws sample_size class indices per row of unnormalised log-probabilities.
  void multinomial(KernelContext& ctx, std::mt19937_64& rng) const {
    const Tensor& x = ctx.input(0);
    if (x.rank() != 2) throw KernelError("the input must be [batch, classes]");
    const std::int64_t batch = x.dim(0), classes = x.dim(1);
    // Output is [batch, sample_size] of type_, which is int32 unless dtype says otherwise.
    Tensor& y = ctx.output(0, type_, {batch, samples_});
    std::vector<double> weights(static_cast<std::size_t>(classes));
    for (std::int64_t b = 0; b < batch; ++b) {
      double top = -INFINITY;
      // Subtracting the row maximum keeps exp from overflowing. discrete_distribution normalises
      // the weights itself, so row [0, ln 3] gives weights [1/3, 1] and picks class 1 three times
      // in four.
      for (std::int64_t c = 0; c < classes; ++c) top = std::max(top, x.valueAsDouble(b * classes + c));
      for (std::int64_t c = 0; c < classes; ++c)
        weights[static_cast<std::size_t>(c)] = std::exp(x.valueAsDouble(b * classes + c) - top);
      std::discrete_distribution<std::int64_t> pick(weights.begin(), weights.end());
      for (std::int64_t s = 0; s < samples_; ++s) store(y, b * samples_ + s, static_cast<double>(pick(rng)));
    }
  }

  Draw draw_;
  bool like_;
  bool hasSeed_ = false;
  std::uint64_t seed_ = 0;
  double low_ = 0, high_ = 1;
  std::vector<std::int64_t> shape_;
  std::int64_t samples_ = 1;
  ElementType type_ = ElementType::undefined;
  mutable std::atomic<std::uint64_t> runs_{0};
};

}  // namespace

void registerRandomOperators(OperatorRegistry& r) {
  r.add("RandomUniform",
        [](const NodeInfo& n) { return std::make_unique<RandomKernel>(n, Draw::uniform, false); });
  r.add("RandomNormal",
        [](const NodeInfo& n) { return std::make_unique<RandomKernel>(n, Draw::normal, false); });
  r.add("RandomUniformLike",
        [](const NodeInfo& n) { return std::make_unique<RandomKernel>(n, Draw::uniform, true); });
  r.add("RandomNormalLike",
        [](const NodeInfo& n) { return std::make_unique<RandomKernel>(n, Draw::normal, true); });
  r.add(
      "Bernoulli",
      [](const NodeInfo& n) { return std::make_unique<RandomKernel>(n, Draw::bernoulli, false); }, 15);
  r.add(
      "Multinomial",
      [](const NodeInfo& n) { return std::make_unique<RandomKernel>(n, Draw::multinomial, false); }, 7);
}

}  // namespace ml::onnx

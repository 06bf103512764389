// LayerNormalization (and the executor's fused form of the decomposed pattern, which is the same kernel).

#include <cmath>

#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// Normalises each row of the trailing dims from the axis on and returns the result, with optional
// outputs for each row's mean and inverse standard deviation. Float16 inputs are widened to
// float32 for the work and narrowed at the end. Float64 has a serial loop of its own, while
// float32 runs in parallel through layerNormRow.
class LayerNormKernel final : public Kernel {
 public:
  LayerNormKernel(std::int64_t axis, float epsilon) : axis_(axis), epsilon_(epsilon) {}
  void run(KernelContext& ctx) const override {
    Tensor x = ctx.input(0);
    Tensor scale = ctx.hasInput(1) ? ctx.input(1) : Tensor();
    Tensor bias = ctx.hasInput(2) ? ctx.input(2) : Tensor();
    const bool half = x.type() == ElementType::float16;
    if (half) {
      x = kernels::toFloat32(x);
      // Scale and bias are widened as well, so that the float32 path below can read them as float.
      if (!scale.isNull()) scale = kernels::castTensor(scale, ElementType::float32);
      if (!bias.isNull()) bias = kernels::castTensor(bias, ElementType::float32);
    }
    const bool dbl = x.type() == ElementType::float64;
    // After widening, any input that is not float64 must be float32.
    if (!dbl) requireType(x, ElementType::float32, "X");
    const auto axis = static_cast<std::size_t>(normalizeAxis(axis_, static_cast<std::int64_t>(x.rank())));
    std::int64_t rows = 1;
    // The dims before the axis make the rows and the rest make n. For example, shape [2, 3, 4]
    // with axis 2 gives 6 rows of 4.
    for (std::size_t d = 0; d < axis; ++d) rows *= x.dim(d);
    // When a leading dim is 0, rows is 0, and n is set to 0 rather than dividing by zero.
    const std::int64_t n = rows ? x.count() / rows : 0;
    // Scale and bias broadcast to the normalised shape; the exported forms give them that full shape.
    auto full = [&](const Tensor& t) {
      if (t.isNull()) return t;
      if (t.count() == n) return t;
      // A single value is repeated across all n positions. Any other count throws, so scale and
      // bias always end up null or holding n values.
      if (t.count() == 1) {
        Tensor f(t.type(), {n});
        for (std::int64_t i = 0; i < n; ++i)
          dbl ? void(f.data<double>()[i] = t.valueAsDouble(0))
              : void(f.data<float>()[i] = static_cast<float>(t.valueAsDouble(0)));
        return f;
      }
      throw UnsupportedError("scale/bias of shape " + shapeString(t.shape()) + " for rows of " +
                             std::to_string(n));
    };
    scale = full(scale);
    bias = full(bias);
    Shape statShape = x.shape();
    // The statistics keep the leading dims and size 1 for the normalised ones, so [2, 3, 4] with
    // axis 2 gives [2, 3, 1].
    for (std::size_t d = axis; d < statShape.size(); ++d) statShape[d] = 1;
    const bool wantMean = ctx.wantsOutput(1), wantInv = ctx.wantsOutput(2);
    if (dbl) {
      Tensor& out = ctx.output(0, x.type(), x.shape());
      Tensor* mean = wantMean ? &ctx.output(1, ElementType::float64, statShape) : nullptr;
      Tensor* inv = wantInv ? &ctx.output(2, ElementType::float64, statShape) : nullptr;
      const double* in = x.data<double>();
      double* o = out.data<double>();
      for (std::int64_t r = 0; r < rows; ++r) {
        double s = 0, v = 0;
        for (std::int64_t i = 0; i < n; ++i) s += in[r * n + i];
        const double m = s / static_cast<double>(n);
        for (std::int64_t i = 0; i < n; ++i) v += (in[r * n + i] - m) * (in[r * n + i] - m);
        // This is a two-pass mean and variance. For the row [1, 3], m is 2 and v/n is 1, so is =
        // 1/sqrt(1 + epsilon).
        const double is = 1.0 / std::sqrt(v / static_cast<double>(n) + epsilon_);
        for (std::int64_t i = 0; i < n; ++i) {
          double y = (in[r * n + i] - m) * is;
          // Scale and bias are indexed by position within the row, which is why they were
          // broadcast to n above.
          if (!scale.isNull()) y *= scale.data<double>()[i];
          if (!bias.isNull()) y += bias.data<double>()[i];
          o[r * n + i] = y;
        }
        if (mean) mean->data<double>()[r] = m;
        if (inv) inv->data<double>()[r] = is;
      }
      return;
    }
    Tensor localOut;
    // Float32 may write over input 0's storage when the context allows it. When it returns null, a
    // new output is made.
    Tensor* outPtr = half ? nullptr : ctx.reuseInputAsOutput(0, 0, x.shape());
    if (!outPtr && !half) outPtr = &ctx.output(0, x.type(), x.shape());
    if (half) {
      localOut = Tensor(ElementType::float32, x.shape());
      outPtr = &localOut;
    }
    float* mean = wantMean ? ctx.output(1, ElementType::float32, statShape).data<float>() : nullptr;
    float* inv = wantInv ? ctx.output(2, ElementType::float32, statShape).data<float>() : nullptr;
    const float* in = x.data<float>();
    float* o = outPtr->data<float>();
    const float* sc = scale.isNull() ? nullptr : scale.data<float>();
    const float* bi = bias.isNull() ? nullptr : bias.data<float>();
    std::vector<float> unit;
    // With a bias but no scale, a row of ones stands in as the scale.
    if (!sc && bi) {
      unit.assign(static_cast<std::size_t>(n), 1.0f);
      sc = unit.data();
    }
    parallelForElements(
        rows,
        [&](std::int64_t s, std::int64_t e) {
          for (std::int64_t r = s; r < e; ++r)
            kernels::layerNormRow(in + r * n, o + r * n, static_cast<std::size_t>(n), sc, bi, epsilon_,
                                  mean ? mean + r : nullptr, inv ? inv + r : nullptr);
        },
        std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(1, n)));
    // The float32 work buffer is narrowed back to float16 as output 0.
    if (half) ctx.setOutput(0, kernels::toFloat16(localOut));
  }

 private:
  std::int64_t axis_;
  float epsilon_;
};

}  // namespace

void registerLayerNormalizationOperators(OperatorRegistry& r) {
  auto factory = [](const NodeInfo& n) {
    // Only stash_type 1 is accepted. The axis defaults to -1 and epsilon to 1e-5.
    if (n.getInt("stash_type", 1) != 1)
      throw UnsupportedError("stash_type " + std::to_string(n.getInt("stash_type", 1)));
    return std::make_unique<LayerNormKernel>(n.getInt("axis", -1), n.getFloat("epsilon", 1e-5f));
  };
  r.add("LayerNormalization", factory);
  r.addInDomain("tonwick", "LayerNormalization", factory);
}

}  // namespace ml::onnx

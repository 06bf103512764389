// Batch and instance normalisation.
//
// BatchNormalization in inference mode folds mean, variance, scale and bias into one multiply-add per
// channel. Training mode (batch statistics, and the updated running mean and variance as extra outputs) is
// supported for completeness. InstanceNormalization normalises every (image, channel) plane by its own
// statistics, accumulated in double precision.

#include <algorithm>
#include <cmath>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// Element access for the float types these operators take.
struct FloatView {
  ElementType type;
  void* data;
  // Reads element i as a double; any type other than float32 or float64 is read as 16-bit half
  // floats, which holds here because requireFloat admits only those three types.
  double get(std::int64_t i) const {
    switch (type) {
      case ElementType::float32:
        return static_cast<const float*>(data)[i];
      case ElementType::float64:
        return static_cast<const double*>(data)[i];
      default:
        return halfToFloat(static_cast<const std::uint16_t*>(data)[i]);
    }
  }
  // Narrows v to the view's type, so a float64 result stored into a float32 or float16 tensor is
  // rounded at this point.
  void set(std::int64_t i, double v) const {
    switch (type) {
      case ElementType::float32:
        static_cast<float*>(data)[i] = static_cast<float>(v);
        break;
      case ElementType::float64:
        static_cast<double*>(data)[i] = v;
        break;
      default:
        static_cast<std::uint16_t*>(data)[i] = floatToHalf(static_cast<float>(v));
        break;
    }
  }
};

void requireFloat(const Tensor& t, std::string_view what) {
  if (t.type() != ElementType::float32 && t.type() != ElementType::float64 &&
      t.type() != ElementType::float16)
    throw UnsupportedError(std::string(what) + ": type " + elementTypeName(t.type()));
}

FloatView view(const Tensor& t) {
  return {t.type(), t.rawData()};
}

// Copies a per-channel parameter tensor into doubles after checking that it is a float type and
// holds exactly `channels` values, whatever its shape.
std::vector<double> perChannel(const Tensor& t, std::int64_t channels, std::string_view what) {
  requireFloat(t, what);
  if (t.count() != channels)
    throw KernelError(std::string(what) + " must hold one value per channel (" + std::to_string(channels) +
                      ")");
  std::vector<double> v(static_cast<std::size_t>(channels));
  const FloatView f = view(t);
  for (std::int64_t i = 0; i < channels; ++i) v[static_cast<std::size_t>(i)] = f.get(i);
  return v;
}

class BatchNormKernel final : public Kernel {
 public:
  // Training mode is on when training_mode is nonzero, or, for opsets 7 to 13, when any output
  // after the first has a non-empty name.
  explicit BatchNormKernel(const NodeInfo& node)
      : epsilon_(node.getFloat("epsilon", 1e-5f)),
        momentum_(node.getFloat("momentum", 0.9f)),
        training_(
            node.getInt("training_mode", 0) != 0 ||
            (node.opset < 14 && node.opset >= 7 && node.outputs.size() > 1 &&
             std::any_of(node.outputs.begin() + 1, node.outputs.end(), [](auto& s) { return !s.empty(); }))) {
    // Only spatial=1 is handled, where one scale, bias, mean and variance is shared by all
    // positions of a channel.
    if (node.getInt("spatial", 1) == 0) throw UnsupportedError("attribute spatial=0");
    // Below opset 7, a node that is not marked is_test but declares extra outputs is rejected
    // rather than run.
    if (node.opset < 7 && node.getInt("is_test", 0) == 0 && node.outputs.size() > 1)
      throw UnsupportedError("training outputs of opset " + std::to_string(node.opset));
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    requireFloat(x, "X");
    if (x.rank() < 2) throw KernelError("input X must have a batch and a channel dimension");
    const std::int64_t batch = x.dim(0), channels = x.dim(1);
    // Number of elements in one (image, channel) plane, e.g. shape [2, 3, 4, 5] gives 120 / 6 =
    // 20; the zero test avoids dividing by zero on an empty batch or channel axis.
    const std::int64_t size = batch * channels == 0 ? 0 : x.count() / (batch * channels);
    const std::vector<double> scale = perChannel(ctx.input(1), channels, "scale");
    const std::vector<double> bias = perChannel(ctx.input(2), channels, "B");
    // These are not const because training mode replaces them with batch statistics before the
    // folding below.
    std::vector<double> mean = perChannel(ctx.input(3), channels, "input_mean");
    std::vector<double> var = perChannel(ctx.input(4), channels, "input_var");
    const FloatView in = view(x);

    // Batch statistics span every image and position of a channel, n = batch * size values, using
    // two passes (mean, then squared deviations) and dividing by n, not n - 1.
    if (training_) {
      std::vector<double> batchMean(channels, 0.0), batchVar(channels, 0.0);
      const double n = static_cast<double>(batch * size);
      parallelFor(channels, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t c = b; c < e; ++c) {
          double s = 0, s2 = 0;
          for (std::int64_t i = 0; i < batch; ++i)
            for (std::int64_t j = 0; j < size; ++j) s += in.get((i * channels + c) * size + j);
          const double m = n > 0 ? s / n : 0;
          for (std::int64_t i = 0; i < batch; ++i)
            for (std::int64_t j = 0; j < size; ++j) {
              const double d = in.get((i * channels + c) * size + j) - m;
              s2 += d * d;
            }
          batchMean[c] = m;
          batchVar[c] = n > 0 ? s2 / n : 0;
        }
      });
      // Outputs 1 and 2 receive the updated running mean and variance, each with the type and
      // shape of the matching input (3 or 4); e.g. momentum 0.9, running mean 1.0 and batch mean
      // 2.0 give 1.1.
      for (std::size_t k = 1; k <= 2 && k < ctx.outputCount(); ++k) {
        if (!ctx.wantsOutput(k)) continue;
        const Tensor& like = ctx.input(k + 2);
        const FloatView out = view(ctx.output(k, like.type(), like.shape()));
        const std::vector<double>& running = k == 1 ? mean : var;
        const std::vector<double>& current = k == 1 ? batchMean : batchVar;
        for (std::int64_t c = 0; c < channels; ++c)
          out.set(c, running[c] * momentum_ + current[c] * (1.0 - momentum_));
      }
      // Normalisation in training mode uses the batch statistics, so this must come after the
      // running outputs are written from the old values.
      mean = batchMean;
      var = batchVar;
    }

    // Folds everything into y = x * a + b per channel; e.g. scale 2, var 4, mean 3, bias 0.5 give
    // a ≈ 1 and b ≈ -2.5.
    std::vector<double> a(channels), b(channels);
    for (std::int64_t c = 0; c < channels; ++c) {
      a[c] = scale[c] / std::sqrt(var[c] + static_cast<double>(epsilon_));
      b[c] = bias[c] - mean[c] * a[c];
    }
    Tensor& y = ctx.output(0, x.type(), x.shape());
    if (x.type() == ElementType::float32) {
      const float* xd = x.data<float>();
      float* yd = y.data<float>();
      // Work items are (image, channel) planes in row-major order, so p % channels is the plane's
      // channel and p * size its first element.
      parallelFor(batch * channels, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t p = begin; p < end; ++p) {
          const float ac = static_cast<float>(a[p % channels]), bc = static_cast<float>(b[p % channels]);
          const float* xs = xd + p * size;
          float* ys = yd + p * size;
          for (std::int64_t i = 0; i < size; ++i) ys[i] = xs[i] * ac + bc;
        }
      });
      return;
    }
    // float64 and float16 take this slower path through FloatView, computing in double and
    // narrowing on store.
    const FloatView out = view(y);
    parallelFor(batch * channels, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t p = begin; p < end; ++p)
        for (std::int64_t i = 0; i < size; ++i)
          out.set(p * size + i, in.get(p * size + i) * a[p % channels] + b[p % channels]);
    });
  }

 private:
  float epsilon_;
  float momentum_;
  bool training_;
};

class InstanceNormKernel final : public Kernel {
 public:
  // Each (image, channel) plane is normalised by its own mean and variance, so no running
  // statistics or training mode are involved.
  explicit InstanceNormKernel(const NodeInfo& node) : epsilon_(node.getFloat("epsilon", 1e-5f)) {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    requireFloat(x, "input");
    if (x.rank() < 3)
      throw KernelError("input must have a batch, a channel and at least one spatial dimension");
    const std::int64_t batch = x.dim(0), channels = x.dim(1);
    // Same plane size as BatchNormalization; an empty plane (size 0) yields mean and variance 0
    // and writes nothing.
    const std::int64_t size = batch * channels == 0 ? 0 : x.count() / (batch * channels);
    const std::vector<double> scale = perChannel(ctx.input(1), channels, "scale");
    const std::vector<double> bias = perChannel(ctx.input(2), channels, "B");
    Tensor& y = ctx.output(0, x.type(), x.shape());
    if (x.type() == ElementType::float32) {
      const float* xd = x.data<float>();
      float* yd = y.data<float>();
      parallelFor(batch * channels, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t p = begin; p < end; ++p) {
          const float* xs = xd + p * size;
          float* ys = yd + p * size;
          double s = 0;
          for (std::int64_t i = 0; i < size; ++i) s += xs[i];
          const double mean = size > 0 ? s / static_cast<double>(size) : 0;
          double s2 = 0;
          // The float difference is promoted to double because mean is double, so the squared
          // deviations are summed in double precision.
          for (std::int64_t i = 0; i < size; ++i) s2 += (xs[i] - mean) * (xs[i] - mean);
          const double var = size > 0 ? s2 / static_cast<double>(size) : 0;
          const double a = scale[p % channels] / std::sqrt(var + static_cast<double>(epsilon_));
          // Coefficients are computed in double and narrowed to float once per plane, keeping the
          // inner loop in float.
          const auto af = static_cast<float>(a), bf = static_cast<float>(bias[p % channels] - mean * a);
          for (std::int64_t i = 0; i < size; ++i) ys[i] = xs[i] * af + bf;
        }
      });
      return;
    }
    const FloatView in = view(x), out = view(y);
    parallelFor(batch * channels, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t p = begin; p < end; ++p) {
        const std::int64_t c = p % channels;
        double s = 0;
        for (std::int64_t i = 0; i < size; ++i) s += in.get(p * size + i);
        const double mean = size > 0 ? s / static_cast<double>(size) : 0;
        double s2 = 0;
        for (std::int64_t i = 0; i < size; ++i) {
          const double d = in.get(p * size + i) - mean;
          s2 += d * d;
        }
        const double var = size > 0 ? s2 / static_cast<double>(size) : 0;
        const double a = scale[c] / std::sqrt(var + static_cast<double>(epsilon_));
        const double b = bias[c] - mean * a;
        for (std::int64_t i = 0; i < size; ++i) out.set(p * size + i, in.get(p * size + i) * a + b);
      }
    });
  }

 private:
  float epsilon_;
};

// MeanVarianceNormalization: (x - mean) / (std + 1e-9) over the given axes (default: all but channels).
class MeanVarianceKernel final : public Kernel {
 public:
  // With no axes attribute, statistics are taken over axes 0, 2 and 3, i.e. one group per channel
  // of a rank-4 input.
  explicit MeanVarianceKernel(const NodeInfo& node) : axes_(node.getInts("axes", {0, 2, 3})) {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    requireFloat(x, "X");
    const auto rank = static_cast<std::int64_t>(x.rank());
    std::vector<bool> reduced(static_cast<std::size_t>(rank), false);
    // Marks each listed axis as reduced; an axis listed twice is simply marked twice.
    for (auto a : axes_) reduced[static_cast<std::size_t>(normalizeAxis(a, rank))] = true;
    // Every element belongs to one group: the coordinates of the axes that are kept.
    Shape keptShape;
    for (std::int64_t d = 0; d < rank; ++d)
      if (!reduced[d]) keptShape.push_back(x.dim(d));
    const std::int64_t groups = shapeCount(keptShape);
    // Peels coordinates off the flat index from the last axis and packs the kept ones into a
    // row-major index over keptShape; e.g. shape [2, 3, 4, 5] with axes {0, 2, 3} maps i = 119
    // (coordinates 1, 2, 3, 4) to group 2, its channel.
    auto groupOf = [&](std::int64_t i) {
      std::int64_t g = 0, stride = 1;
      for (std::int64_t d = rank - 1, k = static_cast<std::int64_t>(keptShape.size()) - 1; d >= 0; --d) {
        const std::int64_t c = i % x.dim(d);
        i /= x.dim(d);
        if (!reduced[d]) {
          g += c * stride;
          stride *= keptShape[k--];
        }
      }
      return g;
    };
    std::vector<double> sum(groups, 0.0), sumSquares(groups, 0.0), count(groups, 0.0);
    const FloatView in = view(x);
    // One serial pass accumulates sum, sum of squares and count per group; every group reached
    // here has at least one element, so the division below never sees a zero count.
    for (std::int64_t i = 0; i < x.count(); ++i) {
      const double v = in.get(i);
      const std::int64_t g = groupOf(i);
      sum[g] += v;
      sumSquares[g] += v * v;
      count[g] += 1;
    }
    Tensor& y = ctx.output(0, x.type(), x.shape());
    const FloatView out = view(y);
    for (std::int64_t i = 0; i < x.count(); ++i) {
      const std::int64_t g = groupOf(i);
      const double mean = sum[g] / count[g];
      // Variance as E[x²] - mean² can come out slightly negative from rounding, hence the clamp at
      // zero.
      const double var = std::max(0.0, sumSquares[g] / count[g] - mean * mean);
      // The 1e-9 is added to the standard deviation, not the variance, so a constant group maps to
      // zeros.
      out.set(i, (in.get(i) - mean) / (std::sqrt(var) + 1e-9));
    }
  }

 private:
  std::vector<std::int64_t> axes_;
};

// tonwick.PooledInstanceNorm: [Abs ->] MaxPool over the last axis (windows of `kernel`, `stride` apart, no
// padding) -> InstanceNormalization [-> LeakyRelu], one (image, channel) row at a time: the long input is
// read once, and the pooled row is normalised while it is still in cache. The statistics are those of
// InstanceNormalization, in double precision.
class PooledInstanceNormKernel final : public Kernel {
 public:
  // kernel and stride default to 1, which makes the pooling a plain copy (or absolute value).
  explicit PooledInstanceNormKernel(const NodeInfo& node)
      : abs_(node.getInt("abs", 0) != 0),
        kernel_(node.getInt("kernel", 1)),
        stride_(node.getInt("stride", 1)),
        epsilon_(node.getFloat("epsilon", 1e-5f)),
        leaky_(node.getString("activation", "") == "LeakyRelu"),
        alpha_(node.getFloat("alpha", 0.01f)) {
    if (kernel_ < 1 || stride_ < 1) throw KernelError("pooling windows and strides must be positive");
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    // Unlike the other kernels here, only float32 input is accepted, and the input must be exactly
    // rank 3.
    requireType(x, ElementType::float32, "input");
    if (x.rank() != 3) throw KernelError("input must have a batch, a channel and one spatial dimension");
    const std::int64_t batch = x.dim(0), channels = x.dim(1), length = x.dim(2);
    if (length < kernel_)
      throw KernelError("input of " + std::to_string(length) +
                        " positions is shorter than a pooling window of " + std::to_string(kernel_));
    // Count of whole windows; e.g. length 10, kernel 3, stride 3 give 3 outputs covering positions
    // 0 to 8, and position 9 is dropped. The length check above guarantees at least one.
    const std::int64_t size = (length - kernel_) / stride_ + 1;
    const std::vector<double> scale = perChannel(ctx.input(1), channels, "scale");
    const std::vector<double> bias = perChannel(ctx.input(2), channels, "B");
    Tensor& y = ctx.output(0, ElementType::float32, {batch, channels, size});
    const float* xd = x.data<float>();
    float* yd = y.data<float>();
    parallelFor(batch * channels, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t p = begin; p < end; ++p) {
        const float* xs = xd + p * length;
        // The pooled row is written straight into the output and then normalised in place there.
        float* ys = yd + p * size;
        // Only abs with window and stride both 3 takes the unrolled path; without abs, a 3/3 node
        // still uses the general loop.
        if (abs_ && kernel_ == 3 && stride_ == 3)
          poolRow<true, 3>(xs, ys, size);
        else if (abs_)
          poolRow<true, 0>(xs, ys, size);
        else
          poolRow<false, 0>(xs, ys, size);
        // Four sums side by side: the additions need not wait for one another.
        double s[4] = {0, 0, 0, 0};
        std::int64_t i = 0;
        for (; i + 4 <= size; i += 4)
          for (int l = 0; l < 4; ++l) s[l] += ys[i + l];
        // Leftover elements when size is not a multiple of 4 go into the first partial sum; the
        // summation order differs from InstanceNormKernel, so results may differ in the last bits.
        for (; i < size; ++i) s[0] += ys[i];
        // size is at least 1 here, so this division cannot be by zero.
        const double mean = (s[0] + s[1] + s[2] + s[3]) / static_cast<double>(size);
        double s2[4] = {0, 0, 0, 0};
        for (i = 0; i + 4 <= size; i += 4)
          for (int l = 0; l < 4; ++l) s2[l] += (ys[i + l] - mean) * (ys[i + l] - mean);
        for (; i < size; ++i) s2[0] += (ys[i] - mean) * (ys[i] - mean);
        const double var = (s2[0] + s2[1] + s2[2] + s2[3]) / static_cast<double>(size);
        const double a = scale[p % channels] / std::sqrt(var + static_cast<double>(epsilon_));
        const auto af = static_cast<float>(a), bf = static_cast<float>(bias[p % channels] - mean * a);
        if (leaky_) {
          // Without a branch: signs of normalised values are a coin toss.
          const float alpha = alpha_;
          for (std::int64_t k = 0; k < size; ++k) {
            const float v = ys[k] * af + bf;
            // Equals v when v >= 0 and alpha * v when v < 0, since one of the two terms is always
            // zero.
            ys[k] = std::max(v, 0.0f) + alpha * std::min(v, 0.0f);
          }
        } else
          for (std::int64_t i = 0; i < size; ++i) ys[i] = ys[i] * af + bf;
      }
    });
  }

 private:
  // Window and stride of 3 (a band-pass front's pooling) fixed at compile time when Fixed is 3.
  template <bool Abs, int Fixed>
  void poolRow(const float* xs, float* ys, std::int64_t size) const {
    // Abs is a template argument, so the choice between fabs and the raw value is fixed per
    // instantiation.
    const auto value = [](float v) { return Abs ? std::fabs(v) : v; };
    if constexpr (Fixed == 3) {
      // Reads xs[0 .. 3 * size - 1], within length because size = (length - 3) / 3 + 1 for window
      // and stride 3.
      for (std::int64_t i = 0; i < size; ++i)
        ys[i] = std::max(std::max(value(xs[3 * i]), value(xs[3 * i + 1])), value(xs[3 * i + 2]));
      return;
    }
    for (std::int64_t i = 0; i < size; ++i) {
      // Window i starts at i * stride_; the last window ends at (size - 1) * stride_ + kernel_ -
      // 1, which is at most length - 1.
      const float* w = xs + i * stride_;
      float m = value(w[0]);
      for (std::int64_t k = 1; k < kernel_; ++k) m = std::max(m, value(w[k]));
      ys[i] = m;
    }
  }

  bool abs_;
  std::int64_t kernel_, stride_;
  float epsilon_;
  bool leaky_;
  float alpha_;
};

}  // namespace

// Registers the three standard operators by name and PooledInstanceNorm in its own domain; each
// factory builds a kernel from the node's attributes, so attribute errors surface at construction.
void registerNormOperators(OperatorRegistry& registry) {
  registry.add("BatchNormalization",
               [](const NodeInfo& node) { return std::make_unique<BatchNormKernel>(node); });
  registry.add("MeanVarianceNormalization",
               [](const NodeInfo& node) { return std::make_unique<MeanVarianceKernel>(node); });
  registry.add("InstanceNormalization",
               [](const NodeInfo& node) { return std::make_unique<InstanceNormKernel>(node); });
  registry.addInDomain("tonwick", "PooledInstanceNorm",
                       [](const NodeInfo& node) { return std::make_unique<PooledInstanceNormKernel>(node); });
}

}  // namespace ml::onnx

// Resize (and the older Upsample): nearest, linear and cubic interpolation over any set of axes, with every
// coordinate transformation, nearest rounding, cubic coefficient, exclude_outside, crop-and-resize with its
// extrapolation value, and the aspect-ratio policies of sizes.
//
// Each axis is resolved once per call into taps (input index, weight) per output index; an output element is
// the weighted sum over the product of its axes' taps (nearest: one tap per axis, any element type).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// Nearest copies one element of any type. Linear and cubic weight several float32 elements, and
// run rejects any other type for them.
enum class Mode { nearest, linear, cubic };

// One input index along a single axis and its weight. Every tap made for nearest has weight 1.
struct Tap {
  std::int64_t index;
  double weight;
};

// Built by planAxis for one axis. Both vectors hold one entry per output index on that axis. An
// outside entry is set only under tf_crop_and_resize, when the mapped coordinate falls outside [0,
// in - 1].
struct AxisPlan {
  std::vector<std::vector<Tap>> taps;  // per output index
  std::vector<char> outside;           // per output index: extrapolated (crop and resize)
};

// The constructor reads and checks the attributes once. Each run resolves scales or sizes, plans
// every axis into taps, then fills the output in parallel.
class ResizeKernel final : public Kernel {
 public:
  // Both upsample and opset below 11 force asymmetric mapping with floor rounding. run then reads
  // scales from input 1, or from the attribute for Upsample before opset 9.
  ResizeKernel(const NodeInfo& n, bool upsample) : upsample_(upsample), opset_(n.opset) {
    const std::string mode = n.getString("mode", "nearest");
    if (mode == "nearest")
      mode_ = Mode::nearest;
    else if (mode == "linear" || mode == "bilinear")
      mode_ = Mode::linear;
    else if (mode == "cubic")
      mode_ = Mode::cubic;
    else
      throw UnsupportedError("attribute mode=" + mode);
    // Upsample and the first Resize map output x to x / scale and pick the floor for nearest.
    const bool early = upsample_ || opset_ < 11;
    transform_ = early ? "asymmetric" : n.getString("coordinate_transformation_mode", "half_pixel");
    nearest_ = early ? "floor" : n.getString("nearest_mode", "round_prefer_floor");
    for (const char* known : {"half_pixel", "half_pixel_symmetric", "pytorch_half_pixel", "align_corners",
                              "asymmetric", "tf_half_pixel_for_nn", "tf_crop_and_resize"})
      if (transform_ == known) transformKnown_ = true;
    if (!transformKnown_) throw UnsupportedError("attribute coordinate_transformation_mode=" + transform_);
    if (transform_ == "half_pixel_symmetric" && opset_ < 19)
      throw UnsupportedError("coordinate_transformation_mode=half_pixel_symmetric before opset 19");
    if (nearest_ != "round_prefer_floor" && nearest_ != "round_prefer_ceil" && nearest_ != "floor" &&
        nearest_ != "ceil")
      throw UnsupportedError("attribute nearest_mode=" + nearest_);
    cubicA_ = n.getFloat("cubic_coeff_a", -0.75f);
    excludeOutside_ = n.getInt("exclude_outside", 0) != 0;
    extrapolation_ = n.getFloat("extrapolation_value", 0.0f);
    // A nonzero antialias is refused for linear and cubic. With nearest it is accepted, and
    // nothing in planAxis reads it.
    if (n.getInt("antialias", 0) != 0 && mode_ != Mode::nearest)
      throw UnsupportedError("attribute antialias");
    axes_ = n.getInts("axes");
    policy_ = n.getString("keep_aspect_ratio_policy", "stretch");
    if (policy_ != "stretch" && policy_ != "not_larger" && policy_ != "not_smaller")
      throw UnsupportedError("attribute keep_aspect_ratio_policy=" + policy_);
    // Only Upsample before opset 9 carries its scales as an attribute. Every other case reads them
    // from an input in run.
    if (upsample_ && n.opset < 9) scalesAttribute_ = n.getFloats("scales");
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const auto rank = static_cast<std::int64_t>(x.rank());
    // The axes resized (all by default) with their scales or target sizes.
    std::vector<std::int64_t> axes;
    if (axes_.empty())
      for (std::int64_t a = 0; a < rank; ++a) axes.push_back(a);
    else
      for (auto a : axes_) axes.push_back(normalizeAxis(a, rank));
    std::vector<double> scales;
    std::vector<std::int64_t> sizes;
    std::vector<double> roi;
    // On this early path input 1 is the scales, so there is no roi and no sizes.
    if (upsample_ || opset_ < 11) {
      const Tensor* s = upsample_ && opset_ < 9 ? nullptr : &ctx.input(1);
      if (s)
        for (std::int64_t i = 0; i < s->count(); ++i) scales.push_back(s->valueAsDouble(i));
      else
        scales.assign(scalesAttribute_.begin(), scalesAttribute_.end());
    } else {
      if (const Tensor* r = ctx.optionalInput(1))
        for (std::int64_t i = 0; i < r->count(); ++i) roi.push_back(r->valueAsDouble(i));
      const Tensor* s = ctx.optionalInput(2);
      // An empty scales tensor falls through to sizes, and having neither throws.
      if (s && s->count() > 0)
        for (std::int64_t i = 0; i < s->count(); ++i) scales.push_back(s->valueAsDouble(i));
      else if (const Tensor* z = ctx.optionalInput(3))
        sizes = z->toInt64Vector();
      else
        throw KernelError("Resize needs scales or sizes");
    }
    const std::size_t count = axes.size();
    if (!scales.empty() && scales.size() != count)
      throw KernelError("scales must hold one value per axis (" + std::to_string(count) + ")");
    if (!sizes.empty() && sizes.size() != count)
      throw KernelError("sizes must hold one value per axis (" + std::to_string(count) + ")");
    if (!roi.empty() && roi.size() != 2 * count)
      throw KernelError("roi must hold two values per axis (" + std::to_string(2 * count) + ")");

    Shape outShape = x.shape();
    std::vector<double> axisScale(static_cast<std::size_t>(rank), 1.0);
    std::vector<double> roiStart(static_cast<std::size_t>(rank), 0.0),
        roiEnd(static_cast<std::size_t>(rank), 1.0);
    // One common ratio replaces the per-axis sizes. Example: input 4x6 with sizes 2x2 gives ratios
    // 0.5 and 0.333. not_larger keeps 0.333, so sizes become floor(1.33 + 0.5) = 1 and floor(2 +
    // 0.5) = 2, giving 1x2. not_smaller keeps 0.5 and gives 2x3.
    if (!sizes.empty() && policy_ != "stretch") {
      // The start value loses to any real ratio, so the first axis sets s.
      double s = policy_ == "not_larger" ? 1e300 : 0.0;
      for (std::size_t k = 0; k < count; ++k) {
        const double r =
            static_cast<double>(sizes[k]) / static_cast<double>(x.dim(static_cast<std::size_t>(axes[k])));
        s = policy_ == "not_larger" ? std::min(s, r) : std::max(s, r);
      }
      for (std::size_t k = 0; k < count; ++k) {
        const auto a = static_cast<std::size_t>(axes[k]);
        sizes[k] = static_cast<std::int64_t>(std::floor(s * static_cast<double>(x.dim(a)) + 0.5));
        axisScale[a] = s;
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      const auto a = static_cast<std::size_t>(axes[k]);
      if (!scales.empty()) {
        if (!(scales[k] > 0)) throw KernelError("scales must be positive");
        axisScale[a] = scales[k];
        // The length is rounded down, e.g. 5 * 1.5 = 7.5 gives 7, while original() still works
        // with the unrounded 7.5.
        outShape[a] = static_cast<std::int64_t>(std::floor(static_cast<double>(x.dim(a)) * scales[k]));
      } else {
        if (sizes[k] < 0) throw KernelError("sizes must not be negative");
        outShape[a] = sizes[k];
        // Under stretch the scale is sizes / in, and a zero-length input axis keeps 1.0 so nothing
        // divides by zero. The other policies already set the common ratio above.
        if (policy_ == "stretch")
          axisScale[a] = x.dim(a) ? static_cast<double>(sizes[k]) / static_cast<double>(x.dim(a)) : 1.0;
      }
      if (!roi.empty()) roiStart[a] = roi[k], roiEnd[a] = roi[k + count];
    }
    if (mode_ != Mode::nearest && x.type() != ElementType::float32)
      throw UnsupportedError("X: type " + elementTypeName(x.type()) + " with linear or cubic interpolation");
    Tensor& y = ctx.output(0, x.type(), outShape);
    // An empty output returns before any input is read. A non-empty output from an empty input has
    // nothing to tap, so it throws. Past this point every input dimension is at least 1, which
    // keeps clampIndex's range valid.
    if (y.count() == 0) return;
    if (x.count() == 0) throw KernelError("cannot resize an empty tensor to a non-empty one");

    // Every axis is planned, including axes not listed. Those axes keep scale 1 and their length,
    // so they get identity taps unless the mode is tf_crop_and_resize.
    std::vector<AxisPlan> plans(static_cast<std::size_t>(rank));
    for (std::size_t a = 0; a < plans.size(); ++a)
      plans[a] = planAxis(x.dim(a), outShape[a], axisScale[a], roiStart[a], roiEnd[a]);

    // Row-major strides, e.g. shape [2,3,4] gives [12,4,1].
    std::vector<std::int64_t> inStrides(static_cast<std::size_t>(rank), 1);
    for (auto d = static_cast<std::size_t>(rank); d-- > 1;) inStrides[d - 1] = inStrides[d] * x.dim(d);
    const std::size_t es = elementByteSize(x.type());
    const auto* src = static_cast<const unsigned char*>(x.rawData());
    auto* dst = static_cast<unsigned char*>(y.rawData());
    // Output elements are independent, so chunks of at least 256 run in parallel. Each chunk has
    // its own coordinate buffer.
    parallelFor(y.count(), 256, [&](std::int64_t begin, std::int64_t end) {
      std::vector<std::int64_t> coord(static_cast<std::size_t>(rank));
      for (std::int64_t i = begin; i < end; ++i) {
        std::int64_t rest = i;
        bool outside = false;
        // Splits the flat index into coordinates from the last axis inward. The element counts as
        // outside if any one of its axes is.
        for (auto d = static_cast<std::size_t>(rank); d-- > 0;) {
          coord[d] = rest % outShape[d];
          rest /= outShape[d];
          outside = outside || plans[d].outside[static_cast<std::size_t>(coord[d])];
        }
        if (mode_ == Mode::nearest) {
          std::int64_t offset = 0;
          for (std::size_t d = 0; d < coord.size(); ++d)
            offset += plans[d].taps[static_cast<std::size_t>(coord[d])][0].index * inStrides[d];
          // Under nearest, only float32 gets the extrapolation value. Other types copy the clamped
          // nearest element.
          if (outside && x.type() == ElementType::float32)
            reinterpret_cast<float*>(dst)[i] = extrapolation_;
          else
            std::memcpy(dst + i * static_cast<std::int64_t>(es), src + offset * static_cast<std::int64_t>(es),
                        es);
          continue;
        }
        if (outside) {
          y.data<float>()[i] = extrapolation_;
          continue;
        }
        y.data<float>()[i] = static_cast<float>(weightedSum(x.data<float>(), plans, coord, inStrides, 0, 0));
      }
    });
  }

 private:
  // Recursing over the axes, each level adds one tap's offset times the axis stride and scales the
  // result by that tap's weight. An element sums over the product of its axes' taps, e.g. up to 4
  // x 4 = 16 terms for 2-D cubic.
  static double weightedSum(const float* x, const std::vector<AxisPlan>& plans,
                            const std::vector<std::int64_t>& coord, const std::vector<std::int64_t>& strides,
                            std::size_t d, std::int64_t offset) {
    if (d == plans.size()) return x[offset];
    double sum = 0;
    for (const Tap& t : plans[d].taps[static_cast<std::size_t>(coord[d])])
      sum += t.weight * weightedSum(x, plans, coord, strides, d + 1, offset + t.index * strides[d]);
    return sum;
  }

  // The input coordinate output index `o` maps to. The output length in these formulas is the scaled
  // length before rounding down to whole elements.
  double original(std::int64_t o, std::int64_t inLength, double scale, double start, double end) const {
    const double xo = static_cast<double>(o), in = static_cast<double>(inLength), out = scale * in;
    // For example, scale 2 and o = 3 give 3.5 / 2 - 0.5 = 1.25.
    if (transform_ == "half_pixel") return (xo + 0.5) / scale - 0.5;
    if (transform_ == "half_pixel_symmetric") {
      const double adjustment = out / (scale * in);
      const double center = in / 2;
      return center * (1 - adjustment) + (xo + 0.5) / scale - 0.5;
    }
    // Maps to 0 when the scaled length is at most 1.
    if (transform_ == "pytorch_half_pixel") return out > 1 ? (xo + 0.5) / scale - 0.5 : 0.0;
    // For example, in = 3 and out = 5 map o = 2 to 2 * 2 / 4 = 1.0, and the end points map to end
    // points.
    if (transform_ == "align_corners") return out == 1 ? 0.0 : xo * (in - 1) / (out - 1);
    if (transform_ == "asymmetric") return xo / scale;
    if (transform_ == "tf_half_pixel_for_nn") return (xo + 0.5) / scale;
    // tf_crop_and_resize
    return out > 1 ? start * (in - 1) + xo * (end - start) * (in - 1) / (out - 1)
                   : 0.5 * (start + end) * (in - 1);
  }

  // Only exact halves depend on the mode. For example, 1.5 gives 1 under round_prefer_floor and 2
  // under round_prefer_ceil. Any other value rounds to the nearest integer.
  std::int64_t nearestIndex(double v) const {
    if (nearest_ == "floor") return static_cast<std::int64_t>(std::floor(v));
    if (nearest_ == "ceil") return static_cast<std::int64_t>(std::ceil(v));
    const double f = std::floor(v);
    if (v - f == 0.5) return static_cast<std::int64_t>(nearest_ == "round_prefer_ceil" ? f + 1 : f);
    return static_cast<std::int64_t>(std::round(v));
  }

  AxisPlan planAxis(std::int64_t inLength, std::int64_t outLength, double scale, double start,
                    double end) const {
    AxisPlan plan;
    plan.taps.resize(static_cast<std::size_t>(outLength));
    plan.outside.assign(static_cast<std::size_t>(outLength), 0);
    // Out-of-range indices reuse the edge element. This is valid because run returned or threw
    // before planning when any input axis was empty.
    auto clampIndex = [&](std::int64_t i) { return std::clamp<std::int64_t>(i, 0, inLength - 1); };
    for (std::int64_t o = 0; o < outLength; ++o) {
      auto& taps = plan.taps[static_cast<std::size_t>(o)];
      // An axis left as it is maps every index to itself.
      if (inLength == outLength && scale == 1.0 && transform_ != "tf_crop_and_resize") {
        taps.push_back({o, 1.0});
        continue;
      }
      const double v = original(o, inLength, scale, start, end);
      // Outside positions still get clamped taps. run writes the extrapolation value for them
      // instead, except for non-float32 nearest.
      if (transform_ == "tf_crop_and_resize" && (v < 0 || v > static_cast<double>(inLength - 1)))
        plan.outside[static_cast<std::size_t>(o)] = 1;
      if (mode_ == Mode::nearest) {
        taps.push_back({clampIndex(nearestIndex(v)), 1.0});
        continue;
      }
      // For example, linear at v = 1.25 gives base 1 and r = 0.25, so the taps are (1, 0.75) and
      // (2, 0.25).
      const double base = std::floor(v), r = v - base;
      const auto b = static_cast<std::int64_t>(base);
      std::vector<std::pair<std::int64_t, double>> raw;
      if (mode_ == Mode::linear) {
        raw = {{b, 1 - r}, {b + 1, r}};
      } else {
        const double A = cubicA_;
        // A cubic kernel with coefficient A. At r = 0 the four weights are far(1) = 0, near(0) =
        // 1, near(1) = 0 and far(2) = 0, so an exact hit keeps one tap.
        auto far = [A](double t) { return ((A * t - 5 * A) * t + 8 * A) * t - 4 * A; };  // 1 < |t| < 2
        auto near = [A](double t) { return ((A + 2) * t - (A + 3)) * t * t + 1; };       // |t| <= 1
        raw = {{b - 1, far(r + 1)}, {b, near(r)}, {b + 1, near(1 - r)}, {b + 2, far(2 - r)}};
      }
      // Drops taps that fall off the input and rescales the rest to sum to 1. If all of them drop,
      // the total is 0 and the weights stay at zero.
      if (excludeOutside_) {
        double total = 0;
        for (auto& [i, w] : raw) {
          if (i < 0 || i >= inLength) w = 0;
          total += w;
        }
        if (total != 0)
          for (auto& [i, w] : raw) w /= total;
      }
      // Zero weights are dropped. Without exclude_outside, clamping folds the weights of off-edge
      // taps onto the edge element.
      for (auto& [i, w] : raw)
        if (w != 0) taps.push_back({clampIndex(i), w});
      // Keeps the list non-empty, so weightedSum still indexes a tap and yields 0.
      if (taps.empty()) taps.push_back({clampIndex(b), 0.0});
    }
    return plan;
  }

  bool upsample_;
  int opset_;
  Mode mode_ = Mode::nearest;
  // These strings are compared on every call of original and nearestIndex, once per output index
  // per axis.
  std::string transform_, nearest_, policy_;
  bool transformKnown_ = false;
  float cubicA_ = -0.75f;
  bool excludeOutside_ = false;
  float extrapolation_ = 0;
  std::vector<std::int64_t> axes_;
  std::vector<float> scalesAttribute_;
};

}  // namespace

// Resize is registered with the bound 10 and Upsample with the bounds 7 and 9. Both use
// ResizeKernel, and the flag selects Upsample's handling of scales.
void registerResizeOperators(OperatorRegistry& r) {
  r.add(
      "Resize", [](const NodeInfo& n) { return std::make_unique<ResizeKernel>(n, false); }, 10);
  r.add(
      "Upsample", [](const NodeInfo& n) { return std::make_unique<ResizeKernel>(n, true); }, 7, 9);
}

}  // namespace ml::onnx

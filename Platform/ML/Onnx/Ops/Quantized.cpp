// The quantized family: QuantizeLinear, DequantizeLinear, DynamicQuantizeLinear, MatMulInteger, ConvInteger,
// QLinearMatMul and QLinearConv. Integer products accumulate exactly in 32 bits; requantisation rounds half
// to even and saturates to the output type, as int8 exports expect.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/Broadcast.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Ops/ConvGeometry.hpp"

namespace ml::onnx {
namespace {

using kernels::TypeTag;

// Calls fn with the C++ type of an 8- or 16-bit integer type (or int32 where `wide`).
template <class Fn>
void dispatchQuantized(ElementType t, std::string_view what, bool wide, Fn&& fn) {
  // Each case hands fn an empty tag whose `type` names the element type, so one generic lambda is
  // instantiated once per width and the caller reads T from the tag.
  switch (t) {
    case ElementType::uint8:
      return fn(TypeTag<std::uint8_t>{});
    case ElementType::int8:
      return fn(TypeTag<std::int8_t>{});
    case ElementType::uint16:
      return fn(TypeTag<std::uint16_t>{});
    case ElementType::int16:
      return fn(TypeTag<std::int16_t>{});
    case ElementType::int32:
      // int32 is accepted only where `wide` is set, as widened does for reading; output paths pass
      // false, so an int32 output type falls through to the error below like any other unsupported
      // type.
      if (wide) return fn(TypeTag<std::int32_t>{});
      [[fallthrough]];
    default:
      throw UnsupportedError(std::string(what) + ": type " + elementTypeName(t));
  }
}

// Every element of an integer tensor widened to int32.
std::vector<std::int32_t> widened(const Tensor& t, std::string_view what) {
  // Sized by the element count, so a scalar gives one entry and an empty tensor none.
  std::vector<std::int32_t> out(static_cast<std::size_t>(t.count()));
  dispatchQuantized(t.type(), what, true, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* p = t.data<T>();
    // Every accepted type fits in int32, so the cast keeps the value: uint16 65535 stays 65535 and
    // int8 -128 stays -128.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int32_t>(p[i]);
  });
  return out;
}

// Every element of a float32 or float16 tensor as float.
std::vector<float> floats(const Tensor& t, std::string_view what) {
  // float32 is copied byte for byte from the raw buffer and float16 is widened by the bulk
  // converter; any other type, an integer one included, throws with `what` naming the operand.
  std::vector<float> out(static_cast<std::size_t>(t.count()));
  if (t.type() == ElementType::float32)
    std::memcpy(out.data(), t.rawData(), out.size() * sizeof(float));
  else if (t.type() == ElementType::float16)
    halfToFloat(t.data<std::uint16_t>(), out.data(), out.size());
  else
    throw UnsupportedError(std::string(what) + ": type " + elementTypeName(t.type()));
  return out;
}

template <class T>
T saturate(double v) {
  // Clamping happens in double before the cast, so 300.0 into uint8 becomes 255 instead of
  // wrapping; double holds every bound of these types exactly.
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::clamp(v, lo, hi));
}

// Round half to even (the default rounding mode).
inline float roundEven(float v) {
  // Under round-to-nearest-even, 2.5 gives 2 and 3.5 gives 4.
  return std::nearbyint(v);
}

// Which scale/zero-point entry element i of a tensor of `shape` uses: one for all, or one per index along
// `axis`. Returns (stride, length) so that the entry is (i / stride) % length.
std::pair<std::int64_t, std::int64_t> perAxis(const Shape& shape, std::int64_t axis, std::int64_t entries,
                                              const char* what) {
  // One entry serves every element: stride 1 and length 1 make (i / 1) % 1 zero for all i, and the
  // axis is then never checked.
  if (entries == 1) return {1, 1};
  const auto rank = static_cast<std::int64_t>(shape.size());
  axis = normalizeAxis(axis, rank);
  if (shape[static_cast<std::size_t>(axis)] != entries)
    throw KernelError(std::string(what) + " has " + std::to_string(entries) + " entries for an axis of " +
                      std::to_string(shape[static_cast<std::size_t>(axis)]));
  // The stride is the product of the dimensions after the axis. Example: shape [2, 3, 4], axis 1,
  // three entries gives stride 4 and length 3; element 13, at [1, 0, 1], uses entry (13 / 4) % 3 =
  // 0.
  std::int64_t stride = 1;
  for (auto d = static_cast<std::size_t>(axis) + 1; d < shape.size(); ++d) stride *= shape[d];
  return {stride, entries};
}

// Computes y = saturate(round_half_even(x / scale) + zero), with one scale for the tensor or one
// per index along axis.
class QuantizeLinearKernel final : public Kernel {
 public:
  explicit QuantizeLinearKernel(const NodeInfo& n) : axis_(n.getInt("axis", 1)) {
    // Blocked quantization is refused when the kernel is built, before any run.
    if (n.getInt("block_size", 0) != 0) throw UnsupportedError("attribute block_size");
    // An output_dtype of 0 leaves the uint8 default; any other value is cast straight to
    // ElementType.
    if (n.has("output_dtype") && n.getInt("output_dtype", 0) != 0)
      outputType_ = static_cast<ElementType>(n.getInt("output_dtype", 0));
  }
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    std::vector<float> in;
    // int32 inputs are converted element by element to float; float32 and float16 go through
    // floats, which throws on anything else.
    if (x.type() == ElementType::int32) {
      in.resize(static_cast<std::size_t>(x.count()));
      for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(x.data<std::int32_t>()[i]);
    } else {
      in = floats(x, "x");
    }
    const std::vector<float> scale = floats(ctx.input(1), "y_scale");
    const Tensor* zeroPoint = ctx.optionalInput(2);
    // A zero point fixes the output type and overrides output_dtype; without one the zero points
    // are all zero and the type is output_dtype or uint8.
    const ElementType type = zeroPoint ? zeroPoint->type() : outputType_;
    const std::vector<std::int32_t> zero =
        zeroPoint ? widened(*zeroPoint, "y_zero_point") : std::vector<std::int32_t>(scale.size(), 0);
    // Scale and zero point are indexed by the same entry e, so they must pair one for one.
    if (zero.size() != scale.size()) throw KernelError("y_scale and y_zero_point differ in size");
    const auto [stride, length] =
        perAxis(x.shape(), axis_, static_cast<std::int64_t>(scale.size()), "y_scale");
    Tensor& y = ctx.output(0, type, x.shape());
    dispatchQuantized(type, "y", false, [&](auto tag) {
      using T = typename decltype(tag)::type;
      T* out = y.data<T>();
      // Example into uint8 with scale 0.5 and zero 10: 1.25 gives 2.5, rounds to 2, stored 12;
      // 1.75 gives 3.5, rounds to 4, stored 14; 200 gives 400 + 10, saturated to 255.
      for (std::int64_t i = 0; i < x.count(); ++i) {
        const auto e = static_cast<std::size_t>((i / stride) % length);
        out[i] =
            saturate<T>(static_cast<double>(roundEven(in[static_cast<std::size_t>(i)] / scale[e])) + zero[e]);
      }
    });
  }

 private:
  std::int64_t axis_;
  ElementType outputType_ = ElementType::uint8;
};

// Computes y = (x - zero) * scale, written in the type of the scale tensor.
class DequantizeLinearKernel final : public Kernel {
 public:
  explicit DequantizeLinearKernel(const NodeInfo& n) : axis_(n.getInt("axis", 1)) {
    if (n.getInt("block_size", 0) != 0) throw UnsupportedError("attribute block_size");
  }
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const std::vector<std::int32_t> in = widened(x, "x");
    const Tensor& scaleTensor = ctx.input(1);
    const std::vector<float> scale = floats(scaleTensor, "x_scale");
    const Tensor* zeroPoint = ctx.optionalInput(2);
    const std::vector<std::int32_t> zero =
        zeroPoint ? widened(*zeroPoint, "x_zero_point") : std::vector<std::int32_t>(scale.size(), 0);
    if (zero.size() != scale.size()) throw KernelError("x_scale and x_zero_point differ in size");
    const auto [stride, length] =
        perAxis(x.shape(), axis_, static_cast<std::int64_t>(scale.size()), "x_scale");
    // floats has already rejected any scale type but float32 or float16, so the two branches below
    // cover every output that gets this far.
    Tensor& y = ctx.output(0, scaleTensor.type(), x.shape());
    for (std::int64_t i = 0; i < x.count(); ++i) {
      const auto e = static_cast<std::size_t>((i / stride) % length);
      // The subtraction is done in 64 bits before the float conversion. Example: uint8 200 with
      // zero 128 and scale 0.5 gives 72 * 0.5 = 36.
      const float v =
          static_cast<float>(static_cast<std::int64_t>(in[static_cast<std::size_t>(i)]) - zero[e]) * scale[e];
      if (y.type() == ElementType::float16)
        y.data<std::uint16_t>()[i] = floatToHalf(v);
      else
        y.data<float>()[i] = v;
    }
  }

 private:
  std::int64_t axis_;
};

// Quantizes a float32 tensor to uint8 over the range of its own values and also outputs the scale
// and zero point it chose.
class DynamicQuantizeLinearKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    requireType(x, ElementType::float32, "x");
    const float* in = x.data<float>();
    // lo and hi start at zero, so the range always contains zero and the zero point falls within
    // 0..255; an all-positive input still gets lo 0.
    float lo = 0, hi = 0;
    for (std::int64_t i = 0; i < x.count(); ++i) lo = std::min(lo, in[i]), hi = std::max(hi, in[i]);
    // Example: values spanning [-1, 3] give scale 4 / 255; the zero point is round(63.75) = 64, so
    // -1 maps to 0 and 3 to round(191.25) + 64 = 255.
    const float scale = (hi - lo) / 255.0f;
    // An all-zero input has no range: everything quantizes to zero.
    const std::uint8_t zero = scale > 0 ? saturate<std::uint8_t>(roundEven(0.0f - lo / scale)) : 0;
    Tensor& y = ctx.output(0, ElementType::uint8, x.shape());
    for (std::int64_t i = 0; i < x.count(); ++i)
      y.data<std::uint8_t>()[i] =
          scale > 0 ? saturate<std::uint8_t>(static_cast<double>(roundEven(in[i] / scale)) + zero) : zero;
    // Outputs 1 and 2 have an empty shape: single values holding the scale and the zero point.
    ctx.output(1, ElementType::float32, {}).data<float>()[0] = scale;
    ctx.output(2, ElementType::uint8, {}).data<std::uint8_t>()[0] = zero;
  }
};

// The exact int32 product (A - a_zero)(B - b_zero) with MatMul's broadcasting of leading dimensions.
// The zero points are one value, or one per row of A / per column of B.
struct IntegerProduct {
  Shape shape;  // of the result
  // Rows of A and columns of B per batch; QLinearMatMul uses n to find each element's column.
  std::int64_t m = 0, n = 0;
  // Batches x m x n accumulators in row-major order.
  std::vector<std::int32_t> values;
};

IntegerProduct integerProduct(const Tensor& a, const Tensor& b, const Tensor* aZero, const Tensor* bZero) {
  if (a.rank() == 0 || b.rank() == 0) throw KernelError("MatMul inputs must have at least one dimension");
  Shape as = a.shape(), bs = b.shape();
  const bool vectorA = as.size() == 1, vectorB = bs.size() == 1;
  // A 1-D A becomes one row and a 1-D B one column, and both added dimensions are dropped from the
  // result shape at the end. Example: A [3, 4, 5] by B [5] gives m 4, k 5, n 1, batch [3] and
  // result [3, 4].
  if (vectorA) as.insert(as.begin(), 1);
  if (vectorB) bs.push_back(1);
  const std::int64_t m = as[as.size() - 2], k = as.back(), n = bs.back();
  if (bs[bs.size() - 2] != k)
    throw KernelError("inner dimensions differ: " + shapeString(a.shape()) + " by " + shapeString(b.shape()));
  const Shape aBatch(as.begin(), as.end() - 2), bBatch(bs.begin(), bs.end() - 2);
  const Shape batch = kernels::broadcastShapes(aBatch, bBatch);
  const std::vector<std::int32_t> av = widened(a, "A"), bv = widened(b, "B");
  const std::vector<std::int32_t> az = aZero ? widened(*aZero, "a_zero_point") : std::vector<std::int32_t>{0};
  const std::vector<std::int32_t> bz = bZero ? widened(*bZero, "b_zero_point") : std::vector<std::int32_t>{0};
  // Per-entry zero points are matched against m for A and n for B; a single value is the only
  // other form.
  if ((az.size() != 1 && static_cast<std::int64_t>(az.size()) != m) ||
      (bz.size() != 1 && static_cast<std::int64_t>(bz.size()) != n))
    throw UnsupportedError("zero points other than one value, one per row of A or one per column of B");
  IntegerProduct r;
  r.m = m;
  r.n = n;
  const std::int64_t batches = shapeCount(batch);
  r.values.assign(static_cast<std::size_t>(batches * m * n), 0);
  // Offset of batch index `i` in an operand whose batch shape is `own` (broadcast where 1 or absent).
  auto offsetOf = [&](const Shape& own, std::int64_t i) {
    std::int64_t offset = 0, stride = 1;
    // Walks the batch dimensions last to first, with `own` right-aligned to them. Example: batch
    // [2, 3], own [1, 3], i 4: the last coordinate 1 adds 1 with stride 1; the first coordinate 1
    // falls on extent 1 and adds nothing, giving offset 1.
    for (std::size_t d = batch.size(); d-- > 0;) {
      const std::int64_t coordinate = i % batch[d];
      i /= batch[d];
      const std::ptrdiff_t od =
          static_cast<std::ptrdiff_t>(d) - static_cast<std::ptrdiff_t>(batch.size() - own.size());
      if (od < 0) continue;
      const std::int64_t extent = own[static_cast<std::size_t>(od)];
      // An extent of 1 is broadcast: its coordinate adds nothing and, multiplying by 1, leaves the
      // stride as it was.
      if (extent != 1) offset += coordinate * stride;
      stride *= extent;
    }
    return offset;
  };
  // Holds one column of B with its zero point removed, gathered once per j and reused for all m
  // rows of A.
  std::vector<std::int32_t> column(static_cast<std::size_t>(k));
  for (std::int64_t bi = 0; bi < batches; ++bi) {
    const std::int32_t* pa = av.data() + offsetOf(aBatch, bi) * m * k;
    const std::int32_t* pb = bv.data() + offsetOf(bBatch, bi) * k * n;
    std::int32_t* pc = r.values.data() + bi * m * n;
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int32_t zb = bz.size() == 1 ? bz[0] : bz[static_cast<std::size_t>(j)];
      for (std::int64_t p = 0; p < k; ++p) column[static_cast<std::size_t>(p)] = pb[p * n + j] - zb;
      for (std::int64_t i = 0; i < m; ++i) {
        const std::int32_t za = az.size() == 1 ? az[0] : az[static_cast<std::size_t>(i)];
        std::int32_t sum = 0;
        // Each result is the dot product of a row of A, less its zero point, with the prepared
        // column.
        for (std::int64_t p = 0; p < k; ++p)
          sum += (pa[i * k + p] - za) * column[static_cast<std::size_t>(p)];
        pc[i * n + j] = sum;
      }
    }
  }
  r.shape = batch;
  if (!vectorA) r.shape.push_back(m);
  if (!vectorB) r.shape.push_back(n);
  return r;
}

// Outputs the int32 accumulators of integerProduct unchanged; an absent zero point counts as zero.
class MatMulIntegerKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    auto product = integerProduct(ctx.input(0), ctx.input(1), ctx.optionalInput(2), ctx.optionalInput(3));
    Tensor& y = ctx.output(0, ElementType::int32, product.shape);
    // The product holds exactly as many int32 values as the output, so one byte copy fills it.
    std::memcpy(y.rawData(), product.values.data(), y.byteSize());
  }
};

// Requantises int32 accumulators: y = saturate(round(acc * scale_in / y_scale) + y_zero), the input scale
// being one value or one per output channel (`channel` maps an element to its channel).
template <class Channel>
void requantize(const std::vector<std::int32_t>& acc, const std::vector<float>& inScale, float outScale,
                const Tensor& outZero, Tensor& y, Channel channel) {
  // Only the first entry of y_zero_point is used. The output type picks T, so an int32 or float
  // output throws in dispatchQuantized.
  const std::int32_t zero = widened(outZero, "y_zero_point").at(0);
  dispatchQuantized(y.type(), "y", false, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* out = y.data<T>();
    for (std::size_t i = 0; i < acc.size(); ++i) {
      // s / outScale is formed first, then multiplied into the accumulator. Example: a_scale 0.1
      // by b_scale 0.02 gives 0.002; with y_scale 0.5 an accumulator of 1000 becomes 4, plus the
      // zero point.
      const float s = inScale.size() == 1 ? inScale[0] : inScale[channel(i)];
      out[i] =
          saturate<T>(static_cast<double>(roundEven(static_cast<float>(acc[i]) * (s / outScale))) + zero);
    }
  });
}

// Inputs are a, a_scale, a_zero_point, b, b_scale, b_zero_point, y_scale, y_zero_point; every zero
// point is read with input, not optionalInput, so all must be present.
class QLinearMatMulKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    const Tensor& a = ctx.input(0);
    const Tensor& b = ctx.input(3);
    auto product = integerProduct(a, b, &ctx.input(2), &ctx.input(5));
    const std::vector<float> aScale = floats(ctx.input(1), "a_scale"),
                             bScale = floats(ctx.input(4), "b_scale");
    if (aScale.size() != 1) throw UnsupportedError("a_scale with more than one value");
    std::vector<float> scale(bScale.size());
    // Each column's combined scale is a's single scale times that column's b scale.
    for (std::size_t j = 0; j < scale.size(); ++j) scale[j] = aScale[0] * bScale[j];
    if (scale.size() != 1 && static_cast<std::int64_t>(scale.size()) != product.n)
      throw UnsupportedError("b_scale other than one value or one per column");
    const Tensor& yZero = ctx.input(7);
    Tensor& y = ctx.output(0, yZero.type(), product.shape);
    const auto n = static_cast<std::size_t>(product.n);
    requantize(product.values, scale, floats(ctx.input(6), "y_scale").at(0), yZero, y,
               [n](std::size_t i) { return i % n; });
  }
};

// The exact int32 convolution of (X - x_zero) by (W - w_zero), w_zero one value or one per output channel.
struct IntegerConvolution {
  Shape shape;
  std::vector<std::int32_t> values;
  // Output channels and output positions per image; requantization uses them to map an element to
  // its channel.
  std::int64_t channels = 0, spatial = 0;  // per image: channels x spatial outputs
};

IntegerConvolution integerConvolution(const WindowAttributes& attributes, std::int64_t group, const Tensor& x,
                                      const Tensor& w, const Tensor* xZero, const Tensor* wZero) {
  if (x.rank() < 3 || w.rank() != x.rank()) throw KernelError("X and W must have the same rank, at least 3");
  const std::size_t rank = x.rank() - 2;
  const std::int64_t batch = x.dim(0), inChannels = x.dim(1), outChannels = w.dim(0), groupIn = w.dim(1);
  if (group <= 0 || inChannels != groupIn * group || outChannels % group != 0)
    throw KernelError("channels do not match the group count");
  WindowAttributes a = attributes;
  // Resolves output size, kernel, strides, pads and dilations from the spatial dimensions of X and
  // W.
  const WindowGeometry g = WindowGeometry::resolve(a, Shape(x.shape().begin() + 2, x.shape().end()),
                                                   Shape(w.shape().begin() + 2, w.shape().end()));
  const std::vector<std::int32_t> xv = widened(x, "x"), wv = widened(w, "w");
  // Only the first entry of x_zero_point is used; absent, it is zero.
  const std::int32_t xz = xZero ? widened(*xZero, "x_zero_point").at(0) : 0;
  const std::vector<std::int32_t> wz = wZero ? widened(*wZero, "w_zero_point") : std::vector<std::int32_t>{0};
  if (wz.size() != 1 && static_cast<std::int64_t>(wz.size()) != outChannels)
    throw KernelError("w_zero_point must be one value or one per output channel");
  IntegerConvolution r;
  r.channels = outChannels;
  r.spatial = g.outputCount();
  r.shape = {batch, outChannels};
  r.shape.insert(r.shape.end(), g.output.begin(), g.output.end());
  r.values.assign(static_cast<std::size_t>(batch * outChannels * r.spatial), 0);
  const std::int64_t kernelCount = g.kernelCount(), inSpatial = g.inputCount(),
                     outPerGroup = outChannels / group;
  std::vector<std::int64_t> outCoord(rank), kernelCoord(rank);
  // Output positions run outermost and kernel taps next; every batch and channel is accumulated
  // for each pair, so values start at zero and receive one += per tap.
  for (std::int64_t o = 0; o < r.spatial; ++o) {
    std::int64_t rest = o;
    // Splits the flat position o into row-major coordinates, last dimension fastest.
    for (std::size_t d = rank; d-- > 0;) outCoord[d] = rest % g.output[d], rest /= g.output[d];
    for (std::int64_t kIndex = 0; kIndex < kernelCount; ++kIndex) {
      std::int64_t kr = kIndex, inOffset = 0, stride = 1;
      bool inside = true;
      for (std::size_t d = rank; d-- > 0;) {
        kernelCoord[d] = kr % g.kernel[d];
        kr /= g.kernel[d];
      }
      for (std::size_t d = rank; d-- > 0;) {
        // Example with stride 2, padBegin 1, dilation 1: output 0 with tap 0 reads input -1, so
        // the whole tap is skipped; tap 1 reads input 0.
        const std::int64_t c = outCoord[d] * g.strides[d] - g.padBegin[d] + kernelCoord[d] * g.dilations[d];
        if (c < 0 || c >= g.input[d]) inside = false;
        inOffset += c * stride;
        stride *= g.input[d];
      }
      if (!inside) continue;  // padding holds the zero point: it adds nothing
      for (std::int64_t nIndex = 0; nIndex < batch; ++nIndex)
        for (std::int64_t oc = 0; oc < outChannels; ++oc) {
          // Example: 4 output channels in 2 groups give 2 per group; channel 3 is in group 1 and
          // reads input channels groupIn through 2 * groupIn - 1.
          const std::int64_t firstIn = (oc / outPerGroup) * groupIn;
          const std::int32_t zw = wz.size() == 1 ? wz[0] : wz[static_cast<std::size_t>(oc)];
          std::int32_t sum = 0;
          for (std::int64_t ic = 0; ic < groupIn; ++ic)
            sum +=
                (xv[static_cast<std::size_t>((nIndex * inChannels + firstIn + ic) * inSpatial + inOffset)] -
                 xz) *
                (wv[static_cast<std::size_t>((oc * groupIn + ic) * kernelCount + kIndex)] - zw);
          r.values[static_cast<std::size_t>((nIndex * outChannels + oc) * r.spatial + o)] += sum;
        }
    }
  }
  return r;
}

// Outputs the int32 accumulators of integerConvolution; attributes and group are read once, when
// the kernel is built.
class ConvIntegerKernel final : public Kernel {
 public:
  explicit ConvIntegerKernel(const NodeInfo& n)
      : attributes_(WindowAttributes::fromNode(n)), group_(n.getInt("group", 1)) {}
  void run(KernelContext& ctx) const override {
    auto conv = integerConvolution(attributes_, group_, ctx.input(0), ctx.input(1), ctx.optionalInput(2),
                                   ctx.optionalInput(3));
    Tensor& y = ctx.output(0, ElementType::int32, conv.shape);
    std::memcpy(y.rawData(), conv.values.data(), y.byteSize());
  }

 private:
  WindowAttributes attributes_;
  std::int64_t group_;
};

class QLinearConvKernel final : public Kernel {
 public:
  explicit QLinearConvKernel(const NodeInfo& n)
      : attributes_(WindowAttributes::fromNode(n)), group_(n.getInt("group", 1)) {}
  void run(KernelContext& ctx) const override {
    auto conv =
        integerConvolution(attributes_, group_, ctx.input(0), ctx.input(3), &ctx.input(2), &ctx.input(5));
    // The bias is added to the accumulators before requantization, so it is in accumulator units;
    // element i of [N, C, spatial] takes the bias of channel (i / spatial) % C.
    if (const Tensor* bias = ctx.optionalInput(8)) {
      requireType(*bias, ElementType::int32, "B");
      if (bias->count() != conv.channels) throw KernelError("B must hold one value per output channel");
      for (std::size_t i = 0; i < conv.values.size(); ++i)
        conv.values[i] += bias->data<std::int32_t>()[(i / static_cast<std::size_t>(conv.spatial)) %
                                                     static_cast<std::size_t>(conv.channels)];
    }
    const std::vector<float> xScale = floats(ctx.input(1), "x_scale"),
                             wScale = floats(ctx.input(4), "w_scale");
    if (wScale.size() != 1 && static_cast<std::int64_t>(wScale.size()) != conv.channels)
      throw KernelError("w_scale must be one value or one per output channel");
    std::vector<float> scale(wScale.size());
    // Only the first x_scale entry is used, times each w_scale entry, giving one combined scale or
    // one per output channel.
    for (std::size_t c = 0; c < scale.size(); ++c) scale[c] = xScale.at(0) * wScale[c];
    const Tensor& yZero = ctx.input(7);
    Tensor& y = ctx.output(0, yZero.type(), conv.shape);
    const auto spatial = static_cast<std::size_t>(conv.spatial),
               channels = static_cast<std::size_t>(conv.channels);
    requantize(conv.values, scale, floats(ctx.input(6), "y_scale").at(0), yZero, y,
               [=](std::size_t i) { return (i / spatial) % channels; });
  }

 private:
  WindowAttributes attributes_;
  std::int64_t group_;
};

}  // namespace

// Each registration gives the operator name, a factory building its kernel from the node, and a
// number: 10 for all but DynamicQuantizeLinear, which gets 11.
void registerQuantizedOperators(OperatorRegistry& r) {
  r.add(
      "QuantizeLinear", [](const NodeInfo& n) { return std::make_unique<QuantizeLinearKernel>(n); }, 10);
  r.add(
      "DequantizeLinear", [](const NodeInfo& n) { return std::make_unique<DequantizeLinearKernel>(n); }, 10);
  r.add(
      "DynamicQuantizeLinear",
      [](const NodeInfo&) { return std::make_unique<DynamicQuantizeLinearKernel>(); }, 11);
  r.add(
      "MatMulInteger", [](const NodeInfo&) { return std::make_unique<MatMulIntegerKernel>(); }, 10);
  r.add(
      "QLinearMatMul", [](const NodeInfo&) { return std::make_unique<QLinearMatMulKernel>(); }, 10);
  r.add(
      "ConvInteger", [](const NodeInfo& n) { return std::make_unique<ConvIntegerKernel>(n); }, 10);
  r.add(
      "QLinearConv", [](const NodeInfo& n) { return std::make_unique<QLinearConvKernel>(n); }, 10);
}

}  // namespace ml::onnx

// Pad: constant, reflect, edge and wrap-around padding of any element type (negative pads crop).
//
// The output is built row by row (a row being the last dimension): the source row is found by mapping the
// leading coordinates through the padding mode, its inner part is copied with memcpy and only the padded
// ends are filled element by element.

#include <cstring>
#include <string>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// The fill rules that sourceIndex applies to coordinates outside the input.
enum class PadMode { constant, reflect, edge, wrap };

// Maps an output coordinate to an input coordinate; -1 means "outside" (constant mode).
inline std::int64_t sourceIndex(std::int64_t o, std::int64_t begin, std::int64_t extent, PadMode mode) {
  // i is the coordinate relative to the first input element; a value in [0, extent) maps to itself
  // in every mode.
  std::int64_t i = o - begin;
  if (i >= 0 && i < extent) return i;
  // An empty extent has nothing to copy from, so every mode reports outside here.
  if (mode == PadMode::constant || extent == 0) return -1;
  // Wrap-around: with extent 4, i = -1 gives (-1 % 4 + 4) % 4 = 3, and i = 5 gives 1.
  if (mode == PadMode::wrap) return (i % extent + extent) % extent;
  // Edge clamps to the nearest end. Reflect on an extent of 1 also lands here, since its period
  // would be 0 and the modulo below would divide by zero.
  if (mode == PadMode::edge || extent == 1) return i < 0 ? 0 : extent - 1;
  // Reflection without repeating the edge: period 2 * (extent - 1).
  const std::int64_t period = 2 * (extent - 1);
  i %= period;
  if (i < 0) i += period;
  // With extent 4 the period is 6: i = -1 becomes 5 and maps to 6 - 5 = 1, and i = 4 maps to 6 - 4
  // = 2. So [a b c d] reflects as b on the left and c on the right.
  return i < extent ? i : period - i;
}

// The constant as bytes of the element type.
std::vector<unsigned char> constantBytes(ElementType type, double value) {
  // The buffer is one element wide, and each put below writes a value of that element's size.
  std::vector<unsigned char> bytes(elementByteSize(type));
  auto put = [&](auto v) { std::memcpy(bytes.data(), &v, sizeof v); };
  switch (type) {
    case ElementType::float32:
      put(static_cast<float>(value));
      break;
    case ElementType::float64:
      put(value);
      break;
    case ElementType::float16:
      put(floatToHalf(static_cast<float>(value)));
      break;
    case ElementType::int8:
      put(static_cast<std::int8_t>(value));
      break;
    case ElementType::uint8:
      put(static_cast<std::uint8_t>(value));
      break;
    case ElementType::int16:
      put(static_cast<std::int16_t>(value));
      break;
    case ElementType::uint16:
      put(static_cast<std::uint16_t>(value));
      break;
    case ElementType::int32:
      put(static_cast<std::int32_t>(value));
      break;
    case ElementType::uint32:
      put(static_cast<std::uint32_t>(value));
      break;
    case ElementType::int64:
      put(static_cast<std::int64_t>(value));
      break;
    case ElementType::uint64:
      put(static_cast<std::uint64_t>(value));
      break;
    case ElementType::bool_:
      // bool stores 1 for any nonzero value and 0 otherwise.
      put(static_cast<std::uint8_t>(value != 0));
      break;
    default:
      // Types with no case here cannot be padded with a constant.
      throw UnsupportedError("data: type " + elementTypeName(type));
  }
  return bytes;
}

class PadKernel final : public Kernel {
 public:
  explicit PadKernel(const NodeInfo& node) : opset_(node.opset) {
    // The mode defaults to constant. wrap is accepted only from opset 19; below that it falls
    // through to the throw like any unknown mode.
    const std::string mode = node.getString("mode", "constant");
    if (mode == "constant")
      mode_ = PadMode::constant;
    else if (mode == "reflect")
      mode_ = PadMode::reflect;
    else if (mode == "edge")
      mode_ = PadMode::edge;
    else if (mode == "wrap" && opset_ >= 19)
      mode_ = PadMode::wrap;
    else
      throw UnsupportedError("attribute mode=" + mode);
    if (opset_ < 11) {
      // Before opset 11 the pads and the constant come from attributes, and paddings is read when
      // pads is absent.
      attributePads_ = node.getInts(node.has("pads") ? "pads" : "paddings");
      attributeValue_ = node.getFloat("value", 0.0f);
    }
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const std::size_t rank = x.rank();
    // From opset 11 this stays empty until the pads input replaces it just below.
    std::vector<std::int64_t> pads = attributePads_;
    std::vector<unsigned char> fill;
    if (opset_ >= 11) {
      if (!ctx.hasInput(1)) throw KernelError("missing input pads");
      pads = ctx.input(1).toInt64Vector();
      // From opset 18 the pads may cover a list of axes only.
      if (const Tensor* axesInput = ctx.optionalInput(3)) {
        const auto axes = axesInput->toInt64Vector();
        if (pads.size() != 2 * axes.size())
          throw KernelError("pads must hold two values per axis listed (" + std::to_string(2 * axes.size()) +
                            "), not " + std::to_string(pads.size()));
        std::vector<std::int64_t> full(2 * rank, 0);
        for (std::size_t k = 0; k < axes.size(); ++k) {
          const auto a = static_cast<std::size_t>(normalizeAxis(axes[k], static_cast<std::int64_t>(rank)));
          full[a] = pads[k];
          full[a + rank] = pads[k + axes.size()];
        }
        pads = std::move(full);
      }
      const Tensor* value = ctx.optionalInput(2);
      // An empty constant_value tensor is treated like no tensor; otherwise the raw bytes of its
      // first element become the fill.
      if (value && value->count() > 0) {
        if (value->type() != x.type()) throw KernelError("constant_value must have the type of data");
        const auto* p = static_cast<const unsigned char*>(value->rawData());
        fill.assign(p, p + elementByteSize(x.type()));
      }
    }
    // Without a constant_value, the fill is zero from opset 11 onward and the value attribute
    // before it.
    if (fill.empty()) fill = constantBytes(x.type(), opset_ >= 11 ? 0.0 : attributeValue_);
    // Checked after the axes expansion, so it validates the full per-dimension list.
    if (pads.size() != 2 * rank)
      throw KernelError("pads must hold two values per dimension (" + std::to_string(2 * rank) + "), not " +
                        std::to_string(pads.size()));

    Shape outShape(rank);
    for (std::size_t d = 0; d < rank; ++d) {
      // Negative pads crop: a dimension of 5 with pads -1 and -2 keeps 2 elements.
      outShape[d] = x.dim(d) + pads[d] + pads[d + rank];
      if (outShape[d] < 0) throw KernelError("pads crop more than dimension " + std::to_string(d) + " holds");
      // Non-constant modes copy from the input, so an empty input dimension cannot be grown,
      // though it may stay empty.
      if (mode_ != PadMode::constant && x.dim(d) == 0 && outShape[d] > 0)
        throw KernelError("cannot pad an empty dimension in mode " +
                          std::string(mode_ == PadMode::edge   ? "edge"
                                      : mode_ == PadMode::wrap ? "wrap"
                                                               : "reflect"));
    }
    Tensor& y = ctx.output(0, x.type(), outShape);
    // An empty output returns here, which also keeps outRow nonzero for the division below.
    if (y.count() == 0) return;
    const std::size_t es = elementByteSize(x.type());
    if (rank == 0) {
      // A rank-0 tensor has no pads, so its single element is copied unchanged.
      std::memcpy(y.rawData(), x.rawData(), es);
      return;
    }
    const std::int64_t inRow = x.dim(rank - 1), outRow = outShape[rank - 1];
    const std::int64_t rows = y.count() / outRow;
    std::vector<std::int64_t> inStrides(rank, 1);
    // Row-major strides of the input, in elements.
    for (std::size_t d = rank - 1; d-- > 0;) inStrides[d] = inStrides[d + 1] * x.dim(d + 1);
    const auto* src = static_cast<const unsigned char*>(x.rawData());
    auto* dst = static_cast<unsigned char*>(y.rawData());
    // The leading pad of the last dimension; it is negative when the row is cropped at its start.
    const std::int64_t begin = pads[rank - 1];

    // Each output row is written by exactly one iteration, so rows run in parallel without shared
    // writes.
    parallelFor(rows, 64, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t row = b; row < e; ++row) {
        unsigned char* out = dst + row * outRow * static_cast<std::int64_t>(es);
        // The source row: the leading coordinates mapped through the mode.
        std::int64_t rest = row, offset = 0;
        bool outside = false;
        // Peels the leading output coordinates off the row number, from the innermost leading
        // dimension outward.
        for (std::size_t d = rank - 1; d-- > 0;) {
          const std::int64_t o = rest % outShape[d];
          rest /= outShape[d];
          const std::int64_t i = sourceIndex(o, pads[d], x.dim(d), mode_);
          if (i < 0)
            outside = true;
          else
            offset += i * inStrides[d];
        }
        // The row is all fill when a leading coordinate lies in constant padding, or when the
        // input row is empty (reachable only in constant mode).
        if (outside || inRow == 0) {
          for (std::int64_t k = 0; k < outRow; ++k) std::memcpy(out + k * es, fill.data(), es);
          continue;
        }
        const unsigned char* in = src + offset * static_cast<std::int64_t>(es);
        // Inner part copied at once; the ends element by element.
        const std::int64_t first = std::max<std::int64_t>(0, begin);
        const std::int64_t last = std::min<std::int64_t>(outRow, begin + inRow);  // exclusive
        // The extra k < outRow bound matters when the end pad crops more than the input row, which
        // lets begin exceed outRow.
        for (std::int64_t k = 0; k < first && k < outRow; ++k) {
          const std::int64_t i = sourceIndex(k, begin, inRow, mode_);
          std::memcpy(out + k * es, i < 0 ? fill.data() : in + i * es, es);
        }
        if (last > first) std::memcpy(out + first * es, in + (first - begin) * es, (last - first) * es);
        // Starting at the larger of last and first means no position before first is written a
        // second time when nothing was copied.
        for (std::int64_t k = std::max(last, first); k < outRow; ++k) {
          const std::int64_t i = sourceIndex(k, begin, inRow, mode_);
          std::memcpy(out + k * es, i < 0 ? fill.data() : in + i * es, es);
        }
      }
    });
  }

 private:
  int opset_;
  PadMode mode_ = PadMode::constant;
  std::vector<std::int64_t> attributePads_;
  double attributeValue_ = 0;
};

}  // namespace

void registerPadOperators(OperatorRegistry& registry) {
  registry.add("Pad", [](const NodeInfo& node) { return std::make_unique<PadKernel>(node); });
}

}  // namespace ml::onnx

// Pooling: MaxPool (with optional argmax indices), AveragePool, GlobalAveragePool and GlobalMaxPool over any
// number of spatial dimensions.
//
// For every spatial dimension and output coordinate the in-range input coordinates of its window are listed
// once per run; each plane (one image, one channel) then walks the product of those lists. Planes run in
// parallel.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Operator.hpp"
#include "Platform/ML/Onnx/Ops/ConvGeometry.hpp"

namespace ml::onnx {
namespace {

// The windows of one dimension: for output coordinate o, the input coordinates inside the input, and how many
// window positions fall inside the padded extent (the divisor when padding counts).
struct DimensionWindows {
  // Holds one entry per output plus a final one, so output o's coordinates run from
  // coords[offsets[o]] up to coords[offsets[o+1]].
  std::vector<std::int64_t> offsets;  // start of each output's list in `coords`
  // The in-range input coordinates of every output, stored back to back.
  std::vector<std::int64_t> coords;
  // The number of window positions inside the padded extent; it is the average's divisor when
  // count_include_pad is set.
  std::vector<std::int64_t> paddedCounts;
};

std::vector<DimensionWindows> windowsOf(const WindowGeometry& g) {
  std::vector<DimensionWindows> result(g.rank());
  for (std::size_t d = 0; d < g.rank(); ++d) {
    DimensionWindows& w = result[d];
    for (std::int64_t o = 0; o < g.output[d]; ++o) {
      w.offsets.push_back(static_cast<std::int64_t>(w.coords.size()));
      std::int64_t padded = 0;
      for (std::int64_t k = 0; k < g.kernel[d]; ++k) {
        // Gives the input coordinate of kernel tap k. With stride 2, kernel 3, padBegin 1 and
        // input 5, output 0 covers -1, 0 and 1, so coords gets 0 and 1 while padded counts 3.
        const std::int64_t i = o * g.strides[d] + k * g.dilations[d] - g.padBegin[d];
        if (i >= 0 && i < g.input[d]) w.coords.push_back(i);
        // Taps at or beyond input + padEnd are not counted, so a final window that overhangs the
        // end padding divides by less than the kernel size.
        if (i >= -g.padBegin[d] && i < g.input[d] + g.padEnd[d]) ++padded;
      }
      w.paddedCounts.push_back(padded);
    }
    // This closing offset lets the end of the last output's list be read like every other.
    w.offsets.push_back(static_cast<std::int64_t>(w.coords.size()));
  }
  return result;
}

template <class T>
double load(const T* p, std::int64_t i) {
  // Float16 is read through its raw bits; every other type converts directly to double.
  if constexpr (std::is_same_v<T, Float16>)
    return halfToFloat(p[i].bits);
  else
    return static_cast<double>(p[i]);
}

template <class T>
void store(T* p, std::int64_t i, double v) {
  // Mirrors load: Float16 goes through float to half bits, and other types take a plain cast from
  // double.
  if constexpr (std::is_same_v<T, Float16>)
    p[i].bits = floatToHalf(static_cast<float>(v));
  else
    p[i] = static_cast<T>(v);
}

enum class PoolKind { max, average };

// Visits every output position of a plane with the callback (outputIndex, list of input offsets).
template <class Visit>
void forEachWindow(const WindowGeometry& g, const std::vector<DimensionWindows>& windows, Visit&& visit) {
  // o is the current output coordinate. It advances like an odometer with the last dimension
  // fastest, so it stays in step with the row-major index out.
  const std::size_t n = g.rank();
  std::vector<std::int64_t> o(n, 0);
  std::vector<std::int64_t> inStride(n, 1);
  // Strides cover the spatial input only, so the offsets are relative to the start of one plane.
  for (std::size_t d = n - 1; d-- > 0;) inStride[d] = inStride[d + 1] * g.input[d + 1];
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> k(n);
  const std::int64_t total = g.outputCount();
  for (std::int64_t out = 0; out < total; ++out) {
    // Input offsets of this window: the product of the per-dimension lists.
    offsets.clear();
    bool empty = false;
    for (std::size_t d = 0; d < n; ++d) {
      // k starts at the first entry of each dimension's list; if any list is empty, the window has
      // no input at all.
      k[d] = windows[d].offsets[o[d]];
      if (k[d] == windows[d].offsets[o[d] + 1]) empty = true;
    }
    std::int64_t padded = 1;
    // A window's padded count is the product across dimensions, e.g. 3 by 2 gives 6.
    for (std::size_t d = 0; d < n; ++d) padded *= windows[d].paddedCounts[o[d]];
    if (!empty) {
      // Odometer over the per-dimension lists: the innermost dimension moves fastest, so a 2 by 2
      // window yields its offsets in row-major order.
      while (true) {
        std::int64_t index = 0;
        for (std::size_t d = 0; d < n; ++d) index += windows[d].coords[k[d]] * inStride[d];
        offsets.push_back(index);
        std::size_t d = n;
        while (d-- > 0) {
          if (++k[d] < windows[d].offsets[o[d] + 1]) break;
          k[d] = windows[d].offsets[o[d]];
        }
        // d wraps to the largest size_t once the outermost dimension rolls over, which means every
        // combination has been listed.
        if (d == static_cast<std::size_t>(-1)) break;
      }
    }
    // offsets is cleared and reused for the next window, so the callback must not keep a reference
    // to it.
    visit(out, offsets, padded);
    // Advances the output coordinate, carrying into outer dimensions.
    for (std::size_t d = n; d-- > 0;) {
      if (++o[d] < g.output[d]) break;
      o[d] = 0;
    }
  }
}

class PoolKernel final : public Kernel {
 public:
  // count_include_pad and storage_order default to 0. AveragePool refuses dilations other than 1
  // when the node is built.
  PoolKernel(const NodeInfo& node, PoolKind kind)
      : kind_(kind),
        attributes_(WindowAttributes::fromNode(node)),
        countIncludePad_(node.getInt("count_include_pad", 0) != 0),
        storageOrder_(node.getInt("storage_order", 0)) {
    if (attributes_.kernel.empty()) throw KernelError("missing attribute kernel_shape");
    if (kind == PoolKind::average && !attributes_.dilations.empty())
      for (auto d : attributes_.dilations)
        if (d != 1) throw UnsupportedError("attribute dilations on AveragePool");
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    if (x.rank() < 3)
      throw KernelError("input X must have a batch, a channel and at least one spatial dimension");
    switch (x.type()) {
      case ElementType::float32:
        runTyped<float>(ctx, x);
        break;
      case ElementType::float64:
        runTyped<double>(ctx, x);
        break;
      case ElementType::float16:
        runTyped<Float16>(ctx, x);
        break;
      case ElementType::int8:
        // Integer inputs are accepted only for MaxPool; averaging int8 or uint8 throws.
        if (kind_ != PoolKind::max) throw UnsupportedError("X: type int8");
        runTyped<std::int8_t>(ctx, x);
        break;
      case ElementType::uint8:
        if (kind_ != PoolKind::max) throw UnsupportedError("X: type uint8");
        runTyped<std::uint8_t>(ctx, x);
        break;
      default:
        throw UnsupportedError("X: type " + elementTypeName(x.type()));
    }
  }

 private:
  template <class T>
  void runTyped(KernelContext& ctx, const Tensor& x) const {
    const WindowGeometry g =
        WindowGeometry::resolve(attributes_, {x.shape().begin() + 2, x.shape().end()}, attributes_.kernel);
    Shape outShape{x.dim(0), x.dim(1)};
    outShape.insert(outShape.end(), g.output.begin(), g.output.end());
    Tensor& y = ctx.output(0, x.type(), outShape);
    // Argmax indices are computed only for MaxPool, and only when a second output exists and is
    // wanted.
    const bool wantIndices = kind_ == PoolKind::max && ctx.outputCount() > 1 && ctx.wantsOutput(1);
    std::int64_t* indices =
        wantIndices ? ctx.output(1, ElementType::int64, outShape).data<std::int64_t>() : nullptr;
    // The window lists after the outputs: an absurd output size is refused before they are built.
    const std::vector<DimensionWindows> windows = windowsOf(g);
    // A plane is one channel of one image, and each plane's data is contiguous.
    const std::int64_t planes = x.dim(0) * x.dim(1);
    const std::int64_t inCount = g.inputCount(), outCount = g.outputCount();
    const T* xd = x.data<T>();
    T* yd = y.data<T>();
    const std::size_t n = g.rank();
    // For column-major indices (storage_order 1) the spatial offset is recomputed with reversed strides.
    std::vector<std::int64_t> rowStride(n, 1), colStride(n, 1);
    // For spatial input [3,4], rowStride is [4,1] and colStride is [1,3]. Offset 6 is coordinate
    // (1,2) and becomes 1*1 + 2*3 = 7 in column-major order.
    for (std::size_t d = n - 1; d-- > 0;) rowStride[d] = rowStride[d + 1] * g.input[d + 1];
    for (std::size_t d = 1; d < n; ++d) colStride[d] = colStride[d - 1] * g.input[d - 1];

    if constexpr (std::is_same_v<T, float>) {
      // This path sums in float rather than double, so its averages can differ from the general
      // path in the last bits.
      if (n == 1 && !indices) {
        // One-dimensional float windows (the audio front ends): straight loops over the window lists.
        const DimensionWindows& w = windows[0];
        parallelFor(planes, 1, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t plane = begin; plane < end; ++plane) {
            const float* xp = xd + plane * inCount;
            float* yp = yd + plane * outCount;
            for (std::int64_t o = 0; o < outCount; ++o) {
              const std::int64_t* first = w.coords.data() + w.offsets[o];
              const std::int64_t* last = w.coords.data() + w.offsets[o + 1];
              if (kind_ == PoolKind::max) {
                // best starts at the first in-range element, and a window with none yields 0, as
                // in the general path.
                float best = first == last ? 0.0f : xp[*first];
                for (const std::int64_t* i = first; i != last; ++i) best = xp[*i] > best ? xp[*i] : best;
                yp[o] = best;
              } else {
                float sum = 0;
                for (const std::int64_t* i = first; i != last; ++i) sum += xp[*i];
                // A zero divisor yields 0 instead of a division by zero.
                const auto count =
                    countIncludePad_ ? w.paddedCounts[o] : static_cast<std::int64_t>(last - first);
                yp[o] = count > 0 ? sum / static_cast<float>(count) : 0.0f;
              }
            }
          }
        });
        return;
      }
    }
    // Planes run in parallel; each writes only its own slice of yd and of indices.
    parallelFor(planes, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t plane = begin; plane < end; ++plane) {
        const T* xp = xd + plane * inCount;
        T* yp = yd + plane * outCount;
        forEachWindow(
            g, windows, [&](std::int64_t out, const std::vector<std::int64_t>& offsets, std::int64_t padded) {
              if (kind_ == PoolKind::max) {
                double best = -std::numeric_limits<double>::infinity();
                // The first flag makes the first offset win even when its value is -infinity, and
                // the strict > keeps the earliest offset among equal values.
                std::int64_t bestIndex = offsets.empty() ? 0 : offsets[0];
                bool first = true;
                for (std::int64_t i : offsets) {
                  const double v = load(xp, i);
                  if (first || v > best) {
                    best = v;
                    bestIndex = i;
                    first = false;
                  }
                }
                if (offsets.empty()) best = 0;  // a window entirely in the padding
                store(yp, out, best);
                if (indices) {
                  // Without storage_order 1, the row-major offset within the plane is used as is.
                  std::int64_t spatial = bestIndex;
                  if (storageOrder_ == 1) {
                    spatial = 0;
                    std::int64_t rest = bestIndex;
                    for (std::size_t d = 0; d < n; ++d) {
                      spatial += (rest / rowStride[d]) * colStride[d];
                      rest %= rowStride[d];
                    }
                  }
                  // Indices are flat over the whole input tensor: plane 2 with 12 elements per
                  // plane and spatial offset 7 gives 2*12 + 7 = 31.
                  indices[plane * outCount + out] = plane * inCount + spatial;
                }
              } else {
                double sum = 0;
                for (std::int64_t i : offsets) sum += load(xp, i);
                // With count_include_pad the divisor is the window's padded count; otherwise it is
                // only its in-range elements.
                const auto count = countIncludePad_ ? padded : static_cast<std::int64_t>(offsets.size());
                store(yp, out, count > 0 ? sum / static_cast<double>(count) : 0.0);
              }
            });
      }
    });
  }

  PoolKind kind_;
  WindowAttributes attributes_;
  bool countIncludePad_;
  // 1 selects column-major argmax indices; any other value keeps them row-major.
  std::int64_t storageOrder_;
};

class GlobalPoolKernel final : public Kernel {
 public:
  explicit GlobalPoolKernel(PoolKind kind) : kind_(kind) {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    if (x.rank() < 2) throw KernelError("input X must have a batch and a channel dimension");
    switch (x.type()) {
      case ElementType::float32:
        runTyped<float>(ctx, x);
        break;
      case ElementType::float64:
        runTyped<double>(ctx, x);
        break;
      case ElementType::float16:
        runTyped<Float16>(ctx, x);
        break;
      default:
        throw UnsupportedError("X: type " + elementTypeName(x.type()));
    }
  }

 private:
  template <class T>
  void runTyped(KernelContext& ctx, const Tensor& x) const {
    Shape outShape{x.dim(0), x.dim(1)};
    // The output keeps the input's rank with every spatial dimension set to 1, e.g. [2,8,7,7]
    // gives [2,8,1,1].
    outShape.resize(x.rank(), 1);
    Tensor& y = ctx.output(0, x.type(), outShape);
    const std::int64_t planes = x.dim(0) * x.dim(1);
    // size is the element count of one plane; with zero planes the division is skipped.
    const std::int64_t size = planes == 0 ? 0 : x.count() / planes;
    const T* xd = x.data<T>();
    T* yd = y.data<T>();
    parallelFor(planes, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t p = begin; p < end; ++p) {
        const T* xp = xd + p * size;
        // An empty plane leaves -infinity as the max and 0 as the average.
        double acc = kind_ == PoolKind::max ? -std::numeric_limits<double>::infinity() : 0.0;
        for (std::int64_t i = 0; i < size; ++i) {
          const double v = load(xp, i);
          acc = kind_ == PoolKind::max ? std::max(acc, v) : acc + v;
        }
        if (kind_ == PoolKind::average) acc = size > 0 ? acc / static_cast<double>(size) : 0.0;
        store(yd, p, acc);
      }
    });
  }

  PoolKind kind_;
};

// MaxUnpool: scatters pooled values back to the positions their argmax indices name; the rest is zero.
class MaxUnpoolKernel final : public Kernel {
 public:
  explicit MaxUnpoolKernel(const NodeInfo& node) : attributes_(WindowAttributes::fromNode(node)) {
    if (attributes_.kernel.empty()) throw KernelError("missing attribute kernel_shape");
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& indices = ctx.input(1);
    if (x.rank() < 3)
      throw KernelError("input X must have a batch, a channel and at least one spatial dimension");
    // Every value needs its own index, so the two tensors must have exactly the same shape.
    if (indices.shape() != x.shape()) throw KernelError("indices I must have the shape of X");
    const std::size_t n = x.rank() - 2;
    if (attributes_.kernel.size() != n) throw KernelError("kernel_shape of the wrong rank");
    // Strides and pads may be omitted, defaulting to 1 and 0; otherwise they need one entry per
    // spatial dimension, with pads holding begins then ends.
    if ((!attributes_.strides.empty() && attributes_.strides.size() != n) ||
        (!attributes_.pads.empty() && attributes_.pads.size() != 2 * n))
      throw KernelError("strides or pads of the wrong rank");
    // The indices count positions of the unpadded unpooled shape; a given output_shape may be larger, the
    // values keep their coordinates.
    Shape natural{x.dim(0), x.dim(1)};
    for (std::size_t d = 0; d < n; ++d) {
      const std::int64_t s = attributes_.strides.empty() ? 1 : attributes_.strides[d];
      const std::int64_t pb = attributes_.pads.empty() ? 0 : attributes_.pads[d];
      const std::int64_t pe = attributes_.pads.empty() ? 0 : attributes_.pads[d + n];
      // Inverts the pooling size formula: input 2, stride 2, kernel 2 and no pads give (2-1)*2 + 2
      // = 4.
      natural.push_back((x.dim(d + 2) - 1) * s + attributes_.kernel[d] - pb - pe);
    }
    Shape outShape = natural;
    if (const Tensor* given = ctx.optionalInput(2)) {
      // An output_shape input replaces the natural shape but must keep the rank, batch and channel
      // of X.
      outShape = given->toInt64Vector();
      if (outShape.size() != x.rank() || outShape[0] != x.dim(0) || outShape[1] != x.dim(1))
        throw KernelError("output_shape does not fit X");
    }
    const std::size_t es = elementByteSize(x.type());
    // Element types with no fixed byte size cannot be scattered.
    if (es == 0) throw UnsupportedError("X: type " + elementTypeName(x.type()));
    Tensor& y = ctx.output(0, x.type(), outShape);
    // Positions that no index names stay zero.
    std::memset(y.rawData(), 0, y.byteSize());
    const auto* src = static_cast<const unsigned char*>(x.rawData());
    auto* dst = static_cast<unsigned char*>(y.rawData());
    const std::int64_t naturalPlane = shapeCount(std::span(natural).subspan(2));
    const std::int64_t outPlane = shapeCount(std::span(outShape).subspan(2));
    for (std::int64_t i = 0; i < x.count(); ++i) {
      const std::int64_t index = x.count() == 0 ? 0 : indices.valueAsInt64(i);
      // Indices are checked against the natural shape, not against output_shape.
      if (index < 0 || index >= natural[0] * natural[1] * naturalPlane)
        throw KernelError("index " + std::to_string(index) + " lies outside the unpooled output");
      // The index is split into a plane number and coordinates in the natural spatial shape, then
      // rebuilt in the output's spatial shape. With natural [4,4], output [5,5] and index 17,
      // plane 1 and coordinates (0,1) give target 1 + 1*25 = 26.
      std::int64_t rest = index % naturalPlane, target = 0, stride = 1;
      std::vector<std::int64_t> coords(n);
      for (std::size_t d = n; d-- > 0;) {
        coords[d] = rest % natural[d + 2];
        rest /= natural[d + 2];
      }
      for (std::size_t d = n; d-- > 0;) {
        if (coords[d] >= outShape[d + 2]) throw KernelError("output_shape is too small for the indices");
        target += coords[d] * stride;
        stride *= outShape[d + 2];
      }
      // index / naturalPlane counts planes across batch and channel together, which line up
      // because both shapes share those two dimensions.
      target += (index / naturalPlane) * outPlane;
      // Values are copied as raw bytes; when two indices name the same position, the later element
      // of X wins.
      std::memcpy(dst + target * static_cast<std::int64_t>(es), src + i * static_cast<std::int64_t>(es), es);
    }
  }

 private:
  WindowAttributes attributes_;
};

}  // namespace

// MaxPool and AveragePool share one kernel, as do the two global pools; the kind chooses the
// reduction.
void registerPoolOperators(OperatorRegistry& registry) {
  registry.add("MaxPool",
               [](const NodeInfo& node) { return std::make_unique<PoolKernel>(node, PoolKind::max); });
  registry.add("AveragePool",
               [](const NodeInfo& node) { return std::make_unique<PoolKernel>(node, PoolKind::average); });
  registry.add("GlobalAveragePool",
               [](const NodeInfo&) { return std::make_unique<GlobalPoolKernel>(PoolKind::average); });
  registry.add("GlobalMaxPool",
               [](const NodeInfo&) { return std::make_unique<GlobalPoolKernel>(PoolKind::max); });
  registry.add("MaxUnpool", [](const NodeInfo& node) { return std::make_unique<MaxUnpoolKernel>(node); });
}

}  // namespace ml::onnx

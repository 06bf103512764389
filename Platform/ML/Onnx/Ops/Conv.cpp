// Convolution and transposed convolution over any number of spatial dimensions (float32).
//
// Conv runs as GEMM: the output is cut into tiles of positions; for each tile the input patches are laid
// out as columns (im2col, skipped for pointwise kernels) and multiplied by the group's weights, straight into
// the output. Where the panel micro-kernels run (Kernels/AttentionKernels.hpp), the columns are laid out
// directly in their panels of 32 positions and the weights are read in place as the left operand, the bias
// added to each finished piece of a row while it is in cache; elsewhere the product is OpenBLAS's (whose
// build may be pinned to narrower vectors than the core has). Tiles run in parallel on the shared pool.
// Depthwise kernels (one input channel per group) take a direct path: a GEMM with a single row would waste
// most of its work. Convolutions over a few output positions (streaming models run a handful of frames per
// call) with constant weights skip the GEMM: the weights are laid out once for Kernels/SmallProduct and each
// call streams them once. ConvTranspose is the adjoint: weights^T times the input gives the columns, which
// are scattered back (col2im) into the output.

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"
#include "Platform/ML/Onnx/Kernels/Broadcast.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Kernels/SmallProduct.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Kernels/Winograd.hpp"
#include "Platform/ML/Onnx/Operator.hpp"
#include "Platform/ML/Onnx/Ops/ConvGeometry.hpp"

namespace ml::onnx {
namespace {

// 3x3 convolutions at stride 1 run as Winograd products (Kernels/Winograd.hpp) unless TONWICK_ML_NO_WINOGRAD
// is set, which keeps them on the column path (for comparisons).
bool winogradEnabled() {
  static const bool enabled = std::getenv("TONWICK_ML_NO_WINOGRAD") == nullptr;
  return enabled;
}

// Threads this call may use: the pool's, or fewer under a ScopedThreadLimit.
std::int64_t usableThreads() {
  const std::size_t pool = ThreadPool::shared().threadCount();
  const std::size_t limit = ScopedThreadLimit::current();
  return static_cast<std::int64_t>(limit ? std::min(limit, pool) : pool);
}

// Decomposes a linear output position into per-dimension coordinates.
inline void unravel(std::int64_t p, const std::vector<std::int64_t>& extents, std::int64_t* coords) {
  for (std::size_t i = extents.size(); i-- > 0;) {
    coords[i] = p % extents[i];
    p /= extents[i];
  }
}

// Copies n floats; runs of a panel row are short, so whole blocks of eight go as fixed-size moves rather than
// through a library call.
inline void copyShort(const float* src, std::int64_t n, float* dst) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) std::memcpy(dst + i, src + i, 8 * sizeof(float));
  for (; i < n; ++i) dst[i] = src[i];
}

// dst[i] = src[2i] for i < n (a row read at stride 2, as downsampling convolutions read their input),
// sixteen values at a time through a permute; src[2n - 1] and beyond are not read.
__attribute__((target("avx512f"))) void copyEvenAvx512(const float* src, std::int64_t n, float* dst) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  std::int64_t i = 0;
  for (; i + 16 < n; i += 16)
    _mm512_storeu_ps(dst + i, _mm512_permutex2var_ps(_mm512_loadu_ps(src + 2 * i), even,
                                                     _mm512_loadu_ps(src + 2 * i + 16)));
  const std::int64_t values = 2 * (n - i) - 1;  // 1 .. 31
  const auto below = [](std::int64_t k) {
    return static_cast<__mmask16>(k >= 16 ? 0xFFFFu : k <= 0 ? 0u : (1u << k) - 1u);
  };
  const __m512 lo = _mm512_maskz_loadu_ps(below(values), src + 2 * i);
  const __m512 hi = _mm512_maskz_loadu_ps(below(values - 16), src + 2 * i + 16);
  _mm512_mask_storeu_ps(dst + i, below(n - i), _mm512_permutex2var_ps(lo, even, hi));
}

// The columns of a two-dimensional window for output positions [p0, p1): row-major ([channels * kernelCount,
// p1 - p0]) or, with `panels`, straight into the panel micro-kernels' layout (panel q of 32 positions at
// col + q * depth * 32, [depth, 32] row-major; the columns past p1 in the last panel set to 0). The positions
// go as runs along output rows (cut at panel edges), the same for every channel and tap; each tap then reads
// its input rows from start to end over the whole range, at consecutive addresses when the horizontal
// stride is 1.
void im2col2d(const float* x, std::int64_t channels, const WindowGeometry& g, std::int64_t p0,
              std::int64_t p1, float* col, bool panels) {
  constexpr std::int64_t kPanel = 32;
  const std::int64_t width = p1 - p0, ks = g.kernelCount(), inCount = g.inputCount(), depth = channels * ks;
  const std::int64_t ih = g.input[0], iw = g.input[1], ow = g.output[1];
  const std::int64_t sh = g.strides[0], sw = g.strides[1];
  const bool evenPermute = sw == 2 && kernels::kernelLevel() == kernels::KernelLevel::avx512;
  struct Run {
    std::int64_t oy, ox0, ox1, at;  // `at`: where the run's first value of the first row goes
  };
  thread_local std::vector<Run> runs;
  runs.clear();
  for (std::int64_t p = p0; p < p1;) {
    const std::int64_t oy = p / ow, ox0 = p % ow, i = p - p0;
    std::int64_t end = std::min(p1, p + (ow - ox0));
    if (panels) end = std::min(end, p0 + (i / kPanel + 1) * kPanel);
    runs.push_back({oy, ox0, ox0 + (end - p), panels ? i / kPanel * depth * kPanel + i % kPanel : i});
    p = end;
  }
  const std::int64_t rowStep = panels ? kPanel : width;
  if (panels && width % kPanel != 0) {
    float* last = col + width / kPanel * depth * kPanel;
    for (std::int64_t k = 0; k < depth; ++k)
      std::fill(last + k * kPanel + width % kPanel, last + (k + 1) * kPanel, 0.0f);
  }
  for (std::int64_t c = 0; c < channels; ++c) {
    const float* xc = x + c * inCount;
    for (std::int64_t kh = 0; kh < g.kernel[0]; ++kh) {
      const std::int64_t offH = kh * g.dilations[0] - g.padBegin[0];
      for (std::int64_t kw = 0; kw < g.kernel[1]; ++kw) {
        float* row = col + (c * ks + kh * g.kernel[1] + kw) * rowStep;
        const std::int64_t offW = kw * g.dilations[1] - g.padBegin[1];
        // Output columns whose input column ox * sw + offW falls inside [0, iw).
        const std::int64_t firstInside = offW >= 0 ? 0 : (-offW + sw - 1) / sw;
        const std::int64_t endInside = iw - 1 - offW < 0 ? 0 : (iw - 1 - offW) / sw + 1;
        for (const Run& r : runs) {
          float* out = row + r.at;  // output column r.ox0 onwards
          const std::int64_t y = r.oy * sh + offH;
          const std::int64_t n = r.ox1 - r.ox0;
          if (y < 0 || y >= ih) {
            std::fill(out, out + n, 0.0f);
            continue;
          }
          const std::int64_t lo = std::clamp(firstInside, r.ox0, r.ox1) - r.ox0;
          const std::int64_t hi = std::clamp(endInside, lo + r.ox0, r.ox1) - r.ox0;
          std::fill(out, out + lo, 0.0f);
          if (hi > lo) {
            const float* src = xc + y * iw + (r.ox0 + lo) * sw + offW;
            if (sw == 1) {
              copyShort(src, hi - lo, out + lo);
            } else if (evenPermute) {
              copyEvenAvx512(src, hi - lo, out + lo);
            } else {
              for (std::int64_t i = lo; i < hi; ++i, src += sw) out[i] = *src;
            }
          }
          std::fill(out + hi, out + n, 0.0f);
        }
      }
    }
  }
}

// Writes the patch columns of output positions [p0, p1) for channels [0, channels) of `x` (one group of
// one image) into `col`, a [channels * kernelCount, p1 - p0] row-major matrix.
void im2col(const float* x, std::int64_t channels, const WindowGeometry& g, std::int64_t p0, std::int64_t p1,
            float* col) {
  const std::int64_t width = p1 - p0;
  const std::int64_t ks = g.kernelCount();
  const std::int64_t inCount = g.inputCount();
  if (g.rank() == 1) {
    const std::int64_t in = g.input[0], s = g.strides[0];
    for (std::int64_t c = 0; c < channels; ++c) {
      const float* xc = x + c * inCount;
      for (std::int64_t k = 0; k < ks; ++k) {
        float* row = col + (c * ks + k) * width;
        const std::int64_t offset = k * g.dilations[0] - g.padBegin[0];
        // Positions whose input index p * s + offset falls inside [0, in): zeros around, a copy between.
        const std::int64_t first = std::clamp<std::int64_t>(offset >= 0 ? 0 : (-offset + s - 1) / s, p0, p1);
        const std::int64_t last =
            std::clamp<std::int64_t>(in - 1 - offset < 0 ? 0 : (in - 1 - offset) / s + 1, first, p1);
        std::fill(row, row + (first - p0), 0.0f);
        if (s == 1) {
          std::copy(xc + first + offset, xc + last + offset, row + (first - p0));
        } else {
          const float* src = xc + first * s + offset;
          for (std::int64_t p = first; p < last; ++p, src += s) row[p - p0] = *src;
        }
        std::fill(row + (last - p0), row + width, 0.0f);
      }
    }
    return;
  }
  if (g.rank() == 2) {
    im2col2d(x, channels, g, p0, p1, col, false);
    return;
  }
  // Any rank: coordinates per element.
  const std::size_t n = g.rank();
  std::vector<std::int64_t> kc(n), oc(n);
  for (std::int64_t c = 0; c < channels; ++c) {
    const float* xc = x + c * inCount;
    for (std::int64_t k = 0; k < ks; ++k) {
      unravel(k, g.kernel, kc.data());
      float* row = col + (c * ks + k) * width;
      for (std::int64_t p = p0; p < p1; ++p) {
        unravel(p, g.output, oc.data());
        std::int64_t index = 0;
        bool inside = true;
        for (std::size_t d = 0; d < n && inside; ++d) {
          const std::int64_t i = oc[d] * g.strides[d] + kc[d] * g.dilations[d] - g.padBegin[d];
          inside = i >= 0 && i < g.input[d];
          index = index * g.input[d] + i;
        }
        row[p - p0] = inside ? xc[index] : 0.0f;
      }
    }
  }
}

// The patch columns of a 1-D window over a few positions, [channels * kernel, P]: one bounds test per value
// instead of im2col's range arithmetic per row, which costs more than the copy when P is a handful.
void shortColumns(const float* x, std::int64_t channels, const WindowGeometry& g, std::int64_t P,
                  float* col) {
  const std::int64_t in = g.input[0], s = g.strides[0], d = g.dilations[0], ks = g.kernel[0];
  for (std::int64_t c = 0; c < channels; ++c) {
    const float* xc = x + c * in;
    for (std::int64_t k = 0; k < ks; ++k) {
      float* row = col + (c * ks + k) * P;
      const std::int64_t offset = k * d - g.padBegin[0];
      for (std::int64_t p = 0; p < P; ++p) {
        const std::int64_t i = p * s + offset;
        row[p] = i >= 0 && i < in ? xc[i] : 0.0f;
      }
    }
  }
}

// One depthwise channel: y[p] = bias + sum_k w[k] * x[window(p, k)] (1D and 2D; other ranks use GEMM).
void depthwiseChannel(const float* x, const float* w, float bias, const WindowGeometry& g, float* y) {
  const std::int64_t outCount = g.outputCount();
  std::fill(y, y + outCount, bias);
  if (g.rank() == 1) {
    const std::int64_t in = g.input[0], s = g.strides[0], out = g.output[0];
    for (std::int64_t k = 0; k < g.kernel[0]; ++k) {
      const std::int64_t offset = k * g.dilations[0] - g.padBegin[0];
      // Output positions whose input index p * s + offset lies inside [0, in).
      std::int64_t first = offset >= 0 ? 0 : (-offset + s - 1) / s;
      std::int64_t last = in - 1 - offset < 0 ? -1 : std::min(out - 1, (in - 1 - offset) / s);
      const float wk = w[k];
      if (s == 1) {
        const float* xs = x + offset;
        for (std::int64_t p = first; p <= last; ++p) y[p] += wk * xs[p];
      } else {
        for (std::int64_t p = first; p <= last; ++p) y[p] += wk * x[p * s + offset];
      }
    }
    return;
  }
  const std::int64_t ih = g.input[0], iw = g.input[1], oh = g.output[0], ow = g.output[1];
  for (std::int64_t kh = 0; kh < g.kernel[0]; ++kh) {
    const std::int64_t offH = kh * g.dilations[0] - g.padBegin[0];
    for (std::int64_t kw = 0; kw < g.kernel[1]; ++kw) {
      const std::int64_t offW = kw * g.dilations[1] - g.padBegin[1];
      const float wk = w[kh * g.kernel[1] + kw];
      const std::int64_t s = g.strides[1];
      std::int64_t first = offW >= 0 ? 0 : (-offW + s - 1) / s;
      std::int64_t last = iw - 1 - offW < 0 ? -1 : std::min(ow - 1, (iw - 1 - offW) / s);
      for (std::int64_t oy = 0; oy < oh; ++oy) {
        const std::int64_t yy = oy * g.strides[0] + offH;
        if (yy < 0 || yy >= ih) continue;
        const float* xr = x + yy * iw + offW;
        float* yr = y + oy * ow;
        for (std::int64_t ox = first; ox <= last; ++ox) yr[ox] += wk * xr[ox * s];
      }
    }
  }
}

struct ConvShapes {
  std::int64_t batch, channels, outChannels, group, channelsPerGroup, outPerGroup;
  WindowGeometry g;
};

ConvShapes convShapes(const WindowAttributes& attributes, std::int64_t group, const Tensor& x,
                      const Tensor& w, bool transposed) {
  if (x.rank() < 3)
    throw KernelError("input X must have a batch, a channel and at least one spatial dimension");
  if (w.rank() != x.rank()) throw KernelError("weights W must have the rank of X");
  ConvShapes s{};
  s.batch = x.dim(0);
  s.channels = x.dim(1);
  s.group = group;
  if (group <= 0 || s.channels % group != 0) throw KernelError("group does not divide the input channels");
  s.channelsPerGroup = s.channels / group;
  if (transposed) {
    if (w.dim(0) != s.channels) throw KernelError("weights W do not match the input channels");
    s.outPerGroup = w.dim(1);
    s.outChannels = s.outPerGroup * group;
  } else {
    if (w.dim(1) != s.channelsPerGroup)
      throw KernelError("weights W do not match the input channels per group");
    s.outChannels = w.dim(0);
    if (s.outChannels % group != 0) throw KernelError("group does not divide the output channels");
    s.outPerGroup = s.outChannels / group;
  }
  std::vector<std::int64_t> kernel(w.shape().begin() + 2, w.shape().end());
  if (!attributes.kernel.empty() && attributes.kernel != kernel)
    throw KernelError("kernel_shape does not match the weights");
  if (!transposed)
    s.g = WindowGeometry::resolve(attributes, {x.shape().begin() + 2, x.shape().end()}, kernel);
  else {
    s.g.input.assign(x.shape().begin() + 2, x.shape().end());
    s.g.kernel = kernel;
  }
  return s;
}

const float* biasData(KernelContext& ctx, std::int64_t outChannels) {
  const Tensor* b = ctx.optionalInput(2);
  if (!b) return nullptr;
  requireType(*b, ElementType::float32, "B");
  if (b->count() != outChannels) throw KernelError("bias B must hold one value per output channel");
  return b->data<float>();
}

class ConvKernel final : public Kernel {
 public:
  explicit ConvKernel(const NodeInfo& node, bool relu = false)
      : attributes_(WindowAttributes::fromNode(node)), group_(node.getInt("group", 1)), relu_(relu) {
    const Tensor* w = node.constantInput(1);
    if (w && group_ == 1 && w->type() == ElementType::float32 && w->rank() >= 3 && w->count() > 0 &&
        w->count() <= kSmallWeightLimit) {
      weights_ = *w;
      small_ =
          std::make_shared<kernels::SmallProductWeights>(w->data<float>(), w->dim(0), w->count() / w->dim(0));
    }
    if (w && group_ == 1 && w->type() == ElementType::float32 && w->rank() == 4 && w->dim(2) == 3 &&
        w->dim(3) == 3 && winogradEnabled() && kernels::winogradWorthwhile(w->dim(1), w->dim(0), 64)) {
      winogradWeights_ = *w;
      winogradFilters_ = std::make_shared<const std::vector<float>>(
          kernels::winogradFilters(w->data<float>(), w->dim(0), w->dim(1)));
    }
  }

  void run(KernelContext& ctx) const override {
    // A fused residual (tonwick.FusedConv's fourth input) of the output's own shape is added, and the ReLU
    // applied, as the output is written; one that broadcasts (it may even widen the result) afterwards.
    const Tensor* addend = ctx.optionalInput(3);
    Tensor& y = convolve(ctx, addend);
    if (!addend || finishesInPlace(*addend, y.shape())) return;
    const Tensor q = kernels::castTensor(*addend, ElementType::float32);
    Tensor sum(ElementType::float32, kernels::broadcastShapes(y.shape(), q.shape()));
    kernels::BroadcastPlan<2> plan(sum.shape(), {&y.shape(), &q.shape()});
    const float* a = y.data<float>();
    const float* b = q.data<float>();
    float* o = sum.data<float>();
    const bool relu = relu_;
    plan.forRuns(0, plan.outerCount(),
                 [&](std::int64_t at, const std::array<std::int64_t, 2>& off,
                     const std::array<std::int64_t, 2>& st, std::int64_t len) {
                   for (std::int64_t i = 0; i < len; ++i) {
                     const float v = a[off[0] + i * st[0]] + b[off[1] + i * st[1]];
                     o[at + i] = relu ? std::max(v, 0.0f) : v;
                   }
                 });
    ctx.setOutput(0, std::move(sum));
  }

 private:
  static bool finishesInPlace(const Tensor& addend, const Shape& outShape) {
    return addend.type() == ElementType::float32 && addend.shape() == outShape;
  }

  // What is done to each output value once the convolution and its bias are in: the residual added (same
  // layout as the output) and the ReLU.
  struct Finish {
    const float* addend = nullptr;
    bool relu = false;
    bool any() const { return addend || relu; }
    void apply(float* y, std::int64_t offset, std::int64_t count) const {
      const float* r = addend ? addend + offset : nullptr;
      for (std::int64_t i = 0; i < count; ++i) {
        const float v = y[i] + (r ? r[i] : 0.0f);
        y[i] = relu ? std::max(v, 0.0f) : v;
      }
    }
    // Over a whole output, in parallel.
    void applyAll(float* y, std::int64_t count) const {
      if (!any()) return;
      parallelFor(count, 1 << 14, [&](std::int64_t b, std::int64_t e) { apply(y + b, b, e - b); });
    }
  };

  Tensor& convolve(KernelContext& ctx, const Tensor* addend) const {
    const Tensor& x = ctx.input(0);
    const Tensor& w = ctx.input(1);
    requireType(x, ElementType::float32, "X");
    requireType(w, ElementType::float32, "W");
    const ConvShapes s = convShapes(attributes_, group_, x, w, false);
    const float* bias = biasData(ctx, s.outChannels);
    const WindowGeometry& g = s.g;
    Shape outShape{s.batch, s.outChannels};
    outShape.insert(outShape.end(), g.output.begin(), g.output.end());
    Tensor& y = ctx.output(0, ElementType::float32, outShape);
    const std::int64_t P = g.outputCount();
    const std::int64_t inCount = g.inputCount();
    const std::int64_t ks = g.kernelCount();
    const std::int64_t depth = s.channelsPerGroup * ks;  // GEMM inner dimension
    const float* xd = x.data<float>();
    const float* wd = w.data<float>();
    float* yd = y.data<float>();
    if (y.count() == 0) return y;
    Finish finish;
    if (!addend || finishesInPlace(*addend, outShape)) {
      finish.addend = addend ? addend->data<float>() : nullptr;
      finish.relu = relu_;
    }

    if (s.channelsPerGroup == 1 && s.group > 1 && g.rank() <= 2) {
      // Depthwise (with any channel multiplier): one direct pass per output channel. (A single-channel input
      // with many filters is a real GEMM and goes below.)
      parallelFor(s.batch * s.outChannels, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
          const std::int64_t n = i / s.outChannels, m = i % s.outChannels;
          const std::int64_t c = m / s.outPerGroup;
          depthwiseChannel(xd + (n * s.channels + c) * inCount, wd + m * ks, bias ? bias[m] : 0.0f, g,
                           yd + i * P);
        }
      });
      finish.applyAll(yd, y.count());
      return y;
    }

    const bool pointwise = g.isPointwise();
    if (small_ && P <= kSmallPositions && s.group == 1 && w.rawData() == weights_.rawData() &&
        w.shape() == weights_.shape()) {
      // One channel read in place (a filter bank over a signal): window p, tap k is x[p * stride + k *
      // dilation].
      const bool direct = g.rank() == 1 && s.channels == 1 && g.padBegin[0] == 0 &&
                          (P - 1) * g.strides[0] + (ks - 1) * g.dilations[0] < inCount;
      // Every batch entry's positions are columns of one product, so each block of weights is read once
      // for several entries rather than once per entry.
      const std::int64_t columns = s.batch * P;
      thread_local std::vector<std::int64_t> xColumns, yColumns;
      xColumns.resize(static_cast<std::size_t>(columns));
      yColumns.resize(static_cast<std::size_t>(columns));
      Tensor col;
      if (!pointwise && !direct) col = ctx.temporary(ElementType::float32, {s.batch, depth, P});
      for (std::int64_t n = 0; n < s.batch; ++n) {
        const float* xn = xd + n * s.channels * inCount;
        if (!pointwise && !direct) {
          float* coln = col.data<float>() + n * depth * P;
          if (g.rank() == 1)
            shortColumns(xn, s.channels, g, P, coln);
          else
            im2col(xn, s.channels, g, 0, P, coln);
        }
        for (std::int64_t q = 0; q < P; ++q) {
          const auto c = static_cast<std::size_t>(n * P + q);
          yColumns[c] = n * s.outChannels * P + q;
          xColumns[c] = direct      ? n * s.channels * inCount + q * g.strides[0]
                        : pointwise ? n * s.channels * inCount + q
                                    : n * depth * P + q;
        }
      }
      small_->multiplyColumns(direct || pointwise ? xd : col.data<float>(), direct ? g.dilations[0] : P,
                              xColumns.data(), columns, bias, yd, P, yColumns.data(), false);
      finish.applyAll(yd, y.count());
      return y;
    }
    if (g.rank() == 2 && s.group == 1 && g.kernel[0] == 3 && g.kernel[1] == 3 && g.strides[0] == 1 &&
        g.strides[1] == 1 && g.dilations[0] == 1 && g.dilations[1] == 1 && winogradEnabled() &&
        kernels::winogradWorthwhile(s.channels, s.outChannels, P)) {
      const bool held = winogradFilters_ && w.rawData() == winogradWeights_.rawData() &&
                        w.shape() == winogradWeights_.shape();
      const float* madeFilters = held ? winogradFilters_->data() : nullptr;
      kernels::winogradConvolution({s.batch, s.channels, s.outChannels, g.input[0], g.input[1], g.output[0],
                                    g.output[1], g.padBegin[0], g.padBegin[1]},
                                   xd, wd, madeFilters, bias, {finish.addend, finish.relu}, yd);
      return y;
    }
    // Tiles of output positions: wide enough for an efficient GEMM, numerous enough for every thread, and
    // with a column buffer of bounded size (kept by each thread from call to call).
    const std::int64_t threads = usableThreads();
    const std::int64_t jobsPerTile = s.batch * s.group;
    const bool panels = kernels::panelProductsFast();
    std::int64_t tile =
        std::max<std::int64_t>(1, (P * jobsPerTile + 2 * threads - 1) / (2 * threads) / jobsPerTile);
    tile = std::max<std::int64_t>(tile, std::min<std::int64_t>(P, 64));
    if (threads == 1) tile = P;  // one thread: one wide product (narrow ones run well below GEMM's best rate)
    tile = std::min<std::int64_t>(tile,
                                  std::max<std::int64_t>(64, (1 << 22) / std::max<std::int64_t>(depth, 1)));
    // On the panel path a tile's columns are laid out and then multiplied by every row of the weights: a
    // tile that fits the core's own cache beside them is read back from there, not from memory.
    if (panels) tile = std::min<std::int64_t>(tile, std::max<std::int64_t>(32, kPanelTileFloats / depth));
    if (panels) tile = kernels::panelColumns(tile);  // whole panels, but for the last tile
    tile = std::min(tile, P);
    const std::int64_t tilesPerImage = (P + tile - 1) / tile;
    const std::int64_t jobs = jobsPerTile * tilesPerImage;

    parallelFor(jobs, 1, [&](std::int64_t begin, std::int64_t end) {
      thread_local kernels::PanelVector<float> col;
      thread_local std::vector<float> ragged;
      if (panels)
        col.resize(static_cast<std::size_t>(depth * kernels::panelColumns(tile)));
      else if (!pointwise)
        col.resize(static_cast<std::size_t>(depth * tile));
      for (std::int64_t job = begin; job < end; ++job) {
        const std::int64_t t = job % tilesPerImage;
        const std::int64_t ng = job / tilesPerImage;
        const std::int64_t n = ng / s.group, grp = ng % s.group;
        const std::int64_t p0 = t * tile, p1 = std::min(P, p0 + tile), width = p1 - p0;
        const float* xg = xd + (n * s.channels + grp * s.channelsPerGroup) * inCount;
        const float* wg = wd + grp * s.outPerGroup * depth;
        float* yg = yd + (n * s.outChannels + grp * s.outPerGroup) * P + p0;
        if (panels) {
          constexpr std::int64_t kPanel = 32;
          if (!pointwise && g.rank() == 2) {
            im2col2d(xg, s.channelsPerGroup, g, p0, p1, col.data(), true);
          } else {
            for (std::int64_t q0 = p0; q0 < p1; q0 += kPanel) {
              const std::int64_t q1 = std::min(p1, q0 + kPanel);
              float* panel = col.data() + (q0 - p0) * depth;
              if (pointwise) {
                kernels::packPanels(kernels::MatrixView{xg + q0, depth, q1 - q0, inCount, 1}, panel);
              } else if (q1 - q0 == kPanel) {
                im2col(xg, s.channelsPerGroup, g, q0, q1, panel);  // a whole panel is [depth, 32] row-major
              } else {
                ragged.resize(static_cast<std::size_t>(depth * (q1 - q0)));
                im2col(xg, s.channelsPerGroup, g, q0, q1, ragged.data());
                kernels::packPanels(kernels::MatrixView{ragged.data(), depth, q1 - q0, q1 - q0, 1}, panel);
              }
            }
          }
          const float* groupBias = bias ? bias + grp * s.outPerGroup : nullptr;
          kernels::RowEpilogue rowDone;
          if (groupBias || finish.any())
            rowDone = [&](float* row, std::size_t count) {
              if (groupBias) {
                const float b = groupBias[(row - yg) / P];
                for (std::size_t i = 0; i < count; ++i) row[i] += b;
              }
              finish.apply(row, row - yd, static_cast<std::int64_t>(count));
            };
          kernels::panelProduct(kernels::MatrixView{wg, s.outPerGroup, depth, depth, 1}, col.data(), width,
                                1.0f, nullptr, yg, P, rowDone);
          continue;
        }
        for (std::int64_t m = 0; m < s.outPerGroup; ++m)
          std::fill(yg + m * P, yg + m * P + width, bias ? bias[grp * s.outPerGroup + m] : 0.0f);
        const float* b;
        std::int64_t ldb;
        if (pointwise) {
          b = xg + p0;
          ldb = inCount;
        } else {
          im2col(xg, s.channelsPerGroup, g, p0, p1, col.data());
          b = col.data();
          ldb = width;
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(s.outPerGroup),
                    static_cast<int>(width), static_cast<int>(depth), 1.0f, wg, static_cast<int>(depth), b,
                    static_cast<int>(ldb), 1.0f, yg, static_cast<int>(P));
      }
    });
    if (!panels) finish.applyAll(yd, y.count());
    return y;
  }

  // Floats of laid-out columns per tile on the panel path (1 MB).
  static constexpr std::int64_t kPanelTileFloats = std::int64_t{1} << 18;
  // Output positions up to which the small product beats the GEMM, and the weights it lays out (floats).
  static constexpr std::int64_t kSmallPositions = 8;
  static constexpr std::int64_t kSmallWeightLimit = std::int64_t{1} << 20;

  WindowAttributes attributes_;
  std::int64_t group_;
  bool relu_;       // a fused ReLU on the output
  Tensor weights_;  // the constant weights the layout below was made from
  std::shared_ptr<const kernels::SmallProductWeights> small_;
  Tensor winogradWeights_;  // constant 3x3 weights and their Winograd form, made at load
  std::shared_ptr<const std::vector<float>> winogradFilters_;
};

class ConvTransposeKernel final : public Kernel {
 public:
  explicit ConvTransposeKernel(const NodeInfo& node)
      : attributes_(WindowAttributes::fromNode(node)),
        group_(node.getInt("group", 1)),
        outputPadding_(node.getInts("output_padding")),
        outputShape_(node.getInts("output_shape")) {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& w = ctx.input(1);
    requireType(x, ElementType::float32, "X");
    requireType(w, ElementType::float32, "W");
    ConvShapes s = convShapes(attributes_, group_, x, w, true);
    WindowGeometry& g = s.g;
    resolveGeometry(g);
    const float* bias = biasData(ctx, s.outChannels);

    Shape outShape{s.batch, s.outChannels};
    outShape.insert(outShape.end(), g.output.begin(), g.output.end());
    Tensor& y = ctx.output(0, ElementType::float32, outShape);
    if (y.count() == 0) return;
    const std::int64_t inCount = g.inputCount();    // positions of X
    const std::int64_t outCount = g.outputCount();  // positions of Y
    const std::int64_t ks = g.kernelCount();
    const std::int64_t rows = s.outPerGroup * ks;
    const float* xd = x.data<float>();
    const float* wd = w.data<float>();
    float* yd = y.data<float>();
    Tensor colTensor = ctx.temporary(ElementType::float32, {rows, inCount});
    float* col = colTensor.data<float>();
    const std::size_t n = g.rank();

    for (std::int64_t img = 0; img < s.batch; ++img) {
      for (std::int64_t grp = 0; grp < s.group; ++grp) {
        const float* xg = xd + (img * s.channels + grp * s.channelsPerGroup) * inCount;
        const float* wg = wd + grp * s.channelsPerGroup * rows;  // [Cg, rows]
        // col[rows, inCount] = wg^T * xg, split over input positions.
        parallelFor(inCount, 256, [&](std::int64_t b, std::int64_t e) {
          cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(rows),
                      static_cast<int>(e - b), static_cast<int>(s.channelsPerGroup), 1.0f, wg,
                      static_cast<int>(rows), xg + b, static_cast<int>(inCount), 0.0f, col + b,
                      static_cast<int>(inCount));
        });
        // Scatter the columns into the output channels of the group, one channel per task.
        parallelFor(s.outPerGroup, 1, [&](std::int64_t b, std::int64_t e) {
          std::vector<std::int64_t> kc(n), ic(n);
          for (std::int64_t m = b; m < e; ++m) {
            const std::int64_t channel = grp * s.outPerGroup + m;
            float* ym = yd + (img * s.outChannels + channel) * outCount;
            std::fill(ym, ym + outCount, bias ? bias[channel] : 0.0f);
            for (std::int64_t k = 0; k < ks; ++k) {
              unravel(k, g.kernel, kc.data());
              const float* row = col + (m * ks + k) * inCount;
              for (std::int64_t q = 0; q < inCount; ++q) {
                unravel(q, g.input, ic.data());
                std::int64_t index = 0;
                bool inside = true;
                for (std::size_t d = 0; d < n && inside; ++d) {
                  const std::int64_t o = ic[d] * g.strides[d] + kc[d] * g.dilations[d] - g.padBegin[d];
                  inside = o >= 0 && o < g.output[d];
                  index = index * g.output[d] + o;
                }
                if (inside) ym[index] += row[q];
              }
            }
          }
        });
      }
    }
  }

 private:
  void resolveGeometry(WindowGeometry& g) const {
    const std::size_t n = g.rank();
    const WindowAttributes& a = attributes_;
    g.strides = a.strides.empty() ? std::vector<std::int64_t>(n, 1) : a.strides;
    g.dilations = a.dilations.empty() ? std::vector<std::int64_t>(n, 1) : a.dilations;
    std::vector<std::int64_t> outPad =
        outputPadding_.empty() ? std::vector<std::int64_t>(n, 0) : outputPadding_;
    if (g.strides.size() != n || g.dilations.size() != n || outPad.size() != n)
      throw KernelError("strides, dilations or output_padding of the wrong rank");
    g.padBegin.assign(n, 0);
    g.padEnd.assign(n, 0);
    g.output.assign(n, 0);
    std::vector<std::int64_t> wanted = outputShape_;
    if (wanted.size() == n + 2) wanted.erase(wanted.begin(), wanted.begin() + 2);
    if (!wanted.empty() && wanted.size() != n) throw KernelError("output_shape of the wrong rank");
    const bool same = a.autoPad == "SAME_UPPER" || a.autoPad == "SAME_LOWER";
    if (wanted.empty() && same) {
      wanted.resize(n);
      for (std::size_t i = 0; i < n; ++i) wanted[i] = g.input[i] * g.strides[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t full = g.strides[i] * (g.input[i] - 1) + outPad[i] + g.span(i);
      if (!wanted.empty()) {
        // A negative total (an output_shape beyond what the input reaches) leaves zeros at the end.
        const std::int64_t total = full - wanted[i];
        const std::int64_t half = total >= 0 ? total / 2 : -((-total + 1) / 2);  // floor(total / 2)
        // Odd padding goes to the end for SAME_UPPER, to the start otherwise.
        g.padBegin[i] = a.autoPad == "SAME_UPPER" ? half : total - half;
        g.padEnd[i] = total - g.padBegin[i];
        g.output[i] = wanted[i];
      } else {
        if (a.autoPad == "NOTSET" && !a.pads.empty()) {
          if (a.pads.size() != 2 * n) throw KernelError("pads must have two values per spatial dimension");
          g.padBegin[i] = a.pads[i];
          g.padEnd[i] = a.pads[i + n];
        }
        g.output[i] = full - g.padBegin[i] - g.padEnd[i];
      }
      if (g.output[i] <= 0) throw KernelError("the padding leaves no output");
    }
  }

  WindowAttributes attributes_;
  std::int64_t group_;
  std::vector<std::int64_t> outputPadding_;
  std::vector<std::int64_t> outputShape_;
};

}  // namespace

void registerConvOperators(OperatorRegistry& registry) {
  registry.add("Conv", [](const NodeInfo& node) { return std::make_unique<ConvKernel>(node); });
  // A Conv followed by a residual Add and/or a Relu (joined by the fusion pass): FusedConv(X, W, B, addend)
  // with the ReLU as its activation.
  registry.addInDomain("tonwick", "FusedConv", [](const NodeInfo& node) {
    const std::string activation = node.getString("activation", "");
    if (!activation.empty() && activation != "Relu")
      throw UnsupportedError("FusedConv activation " + activation);
    return std::make_unique<ConvKernel>(node, activation == "Relu");
  });
  registry.add("ConvTranspose",
               [](const NodeInfo& node) { return std::make_unique<ConvTransposeKernel>(node); });
}

}  // namespace ml::onnx

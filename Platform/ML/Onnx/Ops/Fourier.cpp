// Spectral operators: DFT, STFT, the Hann, Hamming and Blackman windows and the mel weight matrix.
//
// The transforms evaluate the DFT sums against a table of twiddle factors in double precision. The STFT of
// a real signal (the case feature front ends use) is one GEMM: the windowed frames times a [frame, 2 * bins]
// cosine/sine basis, split over the pool.

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// Every read goes through double, so the sums below accumulate in double whatever the stored float
// precision.
double readFloat(const Tensor& t, std::int64_t i) {
  return t.valueAsDouble(i);
}

// Any tensor with exactly one element passes, whatever its rank, so shapes [] and [1] are both
// accepted; the value is read as int64.
std::int64_t scalarInt(const Tensor& t, std::string_view what) {
  if (t.count() != 1) throw KernelError(std::string(what) + " must be a scalar");
  return t.valueAsInt64(0);
}

// Only float16, float32 and float64 pass; any other element type throws UnsupportedError before an
// output is created.
void requireFloatData(const Tensor& t, std::string_view what) {
  if (t.type() != ElementType::float32 && t.type() != ElementType::float64 &&
      t.type() != ElementType::float16)
    throw UnsupportedError(std::string(what) + ": type " + elementTypeName(t.type()));
}

// Writes v into element i of a float tensor of any precision.
void writeFloat(Tensor& t, std::int64_t i, double v) {
  // Integer outputs take the value truncated toward zero by static_cast, so a window value of 0.9
  // stored as int32 becomes 0.
  switch (t.type()) {
    case ElementType::float32:
      t.data<float>()[i] = static_cast<float>(v);
      break;
    case ElementType::float64:
      t.data<double>()[i] = v;
      break;
    case ElementType::float16:
      // float16 is stored as raw 16-bit words, so the value is narrowed to float first and then
      // packed by floatToHalf.
      t.data<std::uint16_t>()[i] = floatToHalf(static_cast<float>(v));
      break;
    case ElementType::int8:
      t.data<std::int8_t>()[i] = static_cast<std::int8_t>(v);
      break;
    case ElementType::uint8:
      t.data<std::uint8_t>()[i] = static_cast<std::uint8_t>(v);
      break;
    case ElementType::int16:
      t.data<std::int16_t>()[i] = static_cast<std::int16_t>(v);
      break;
    case ElementType::uint16:
      t.data<std::uint16_t>()[i] = static_cast<std::uint16_t>(v);
      break;
    case ElementType::int32:
      t.data<std::int32_t>()[i] = static_cast<std::int32_t>(v);
      break;
    case ElementType::uint32:
      t.data<std::uint32_t>()[i] = static_cast<std::uint32_t>(v);
      break;
    case ElementType::int64:
      t.data<std::int64_t>()[i] = static_cast<std::int64_t>(v);
      break;
    case ElementType::uint64:
      t.data<std::uint64_t>()[i] = static_cast<std::uint64_t>(v);
      break;
    default:
      throw UnsupportedError("output_datatype " + elementTypeName(t.type()));
  }
}

// e^{-2 pi i k / n} (or + for the inverse) for k in [0, n).
std::vector<std::complex<double>> twiddles(std::int64_t n, bool inverse) {
  // The table has max(n, 1) entries and the loop fills k < n. For n = 4 forward, k = 1 gives a =
  // -pi/2 and w[1] = (0, -1), so the table is 1, -i, -1, i up to rounding.
  std::vector<std::complex<double>> w(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
  const double sign = inverse ? 1.0 : -1.0;
  for (std::int64_t k = 0; k < n; ++k) {
    const double a = sign * 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    w[k] = {std::cos(a), std::sin(a)};
  }
  return w;
}

// Evaluates each line along the chosen axis directly, with about bins * used multiply-adds per
// line. The input's last dimension holds a real value or a real/imaginary pair; the output's last
// dimension always holds a pair.
class DFTKernel final : public Kernel {
 public:
  // From opset 20 the axis comes from input 2 and the attribute is ignored. A onesided inverse is
  // rejected at construction, so run never sees that case.
  explicit DFTKernel(const NodeInfo& node)
      : axis_(node.getInt("axis", 1)),
        axisInput_(node.opset >= 20),
        inverse_(node.getInt("inverse", 0) != 0),
        onesided_(node.getInt("onesided", 0) != 0) {
    if (inverse_ && onesided_) throw UnsupportedError("onesided inverse DFT");
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    requireFloatData(x, "input");
    if (x.rank() < 2) throw KernelError("input must have at least a signal and a real/imaginary dimension");
    // The innermost dimension is the real/imaginary dimension: 1 means real samples, 2 means
    // complex pairs.
    const std::int64_t last = x.dim(x.rank() - 1);
    if (last != 1 && last != 2)
      throw KernelError("the last dimension of the input must be 1 (real) or 2 (complex)");
    const std::int64_t rank = static_cast<std::int64_t>(x.rank());
    // From opset 20 the axis is an input (default -2, the dimension before the real/imaginary one).
    const std::int64_t given = axisInput_ ? (ctx.hasInput(2) ? scalarInt(ctx.input(2), "axis") : -2) : axis_;
    std::int64_t axis = given < 0 ? given + rank : given;
    // Only signal dimensions are allowed, never the last one. For rank 3, a given axis of -2
    // becomes 1, and the valid axes are 0 and 1.
    if (axis < 0 || axis >= rank - 1) throw KernelError("axis " + std::to_string(given) + " is out of range");
    const std::int64_t signal = x.dim(axis);
    std::int64_t n = signal;
    // Without dft_length, the transform length equals the signal length along the axis.
    if (const Tensor* len = ctx.optionalInput(1)) n = scalarInt(*len, "dft_length");
    if (n <= 0) throw KernelError("dft_length must be positive");
    // A onesided transform keeps bins 0 to n/2: n = 8 gives 5 bins and n = 7 gives 4.
    const std::int64_t bins = onesided_ ? n / 2 + 1 : n;

    // The output has the input's shape except that the axis becomes bins long and the last
    // dimension becomes 2.
    Shape outShape = x.shape();
    outShape[axis] = bins;
    outShape.back() = 2;
    Tensor& y = ctx.output(0, x.type(), outShape);
    // The input is viewed as [outer, signal, inner, last]. For shape [2, 5, 3, 2] with axis 1,
    // outer = 2 and inner = 3, so 6 independent lines are transformed.
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.dim(d);
    for (std::int64_t d = axis + 1; d < rank - 1; ++d) inner *= x.dim(d);
    const auto w = twiddles(n, inverse_);
    // Only the inverse divides by n, so a forward transform followed by an inverse returns the
    // input.
    const double scale = inverse_ ? 1.0 / static_cast<double>(n) : 1.0;
    const std::int64_t used = std::min(signal, n);  // longer signals are cut, shorter ones zero-padded

    // Each task owns whole lines and its own input buffer. Lines write disjoint output elements,
    // so tasks share only read-only data.
    parallelFor(outer * inner, 1, [&](std::int64_t begin, std::int64_t end) {
      std::vector<std::complex<double>> in(static_cast<std::size_t>(used));
      for (std::int64_t line = begin; line < end; ++line) {
        const std::int64_t o = line / inner, i = line % inner;
        for (std::int64_t k = 0; k < used; ++k) {
          // This is the index of element k of line (o, i) in the [outer, signal, inner, last]
          // layout. The real part sits at base and the imaginary part, if any, at base + 1.
          const std::int64_t base = ((o * signal + k) * inner + i) * last;
          in[k] = {readFloat(x, base), last == 2 ? readFloat(x, base + 1) : 0.0};
        }
        for (std::int64_t f = 0; f < bins; ++f) {
          std::complex<double> acc = 0;
          // The twiddle factor depends only on f*k mod n, so the n-entry table serves every bin.
          // For example, n = 4, f = 3 and k = 2 read w[6 % 4] = w[2].
          for (std::int64_t k = 0; k < used; ++k) acc += in[k] * w[(f * k) % n];
          // The output uses the same layout with bins in place of signal and 2 in place of last.
          const std::int64_t base = ((o * bins + f) * inner + i) * 2;
          writeFloat(y, base, acc.real() * scale);
          writeFloat(y, base + 1, acc.imag() * scale);
        }
      }
    });
  }

 private:
  std::int64_t axis_;
  bool axisInput_;
  bool inverse_;
  bool onesided_;
};

// Frames a [batch, length, parts] signal with a hop of frame_step, applies the window and takes a
// DFT of each frame. The output has shape [batch, frames, bins, 2].
class STFTKernel final : public Kernel {
 public:
  // Unlike DFT, onesided defaults to 1 here.
  explicit STFTKernel(const NodeInfo& node) : onesided_(node.getInt("onesided", 1) != 0) {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    requireFloatData(x, "signal");
    if (x.rank() != 3 || (x.dim(2) != 1 && x.dim(2) != 2))
      throw KernelError("signal must have shape [batch, length, 1 or 2], not " + shapeString(x.shape()));
    const std::int64_t batch = x.dim(0), length = x.dim(1), parts = x.dim(2);
    const std::int64_t step = scalarInt(ctx.input(1), "frame_step");
    if (step <= 0) throw KernelError("frame_step must be positive");
    const Tensor* window = ctx.optionalInput(2);
    // The frame length comes from the window's element count or from frame_length. When both are
    // given, they must agree.
    std::int64_t frame = window ? window->count() : 0;
    if (const Tensor* fl = ctx.optionalInput(3)) {
      const std::int64_t given = scalarInt(*fl, "frame_length");
      if (window && given != frame) throw KernelError("frame_length differs from the window's length");
      frame = given;
    }
    if (frame <= 0) throw KernelError("the frame length is unknown: give a window or frame_length");
    if (frame > length) throw KernelError("the frame is longer than the signal");
    if (window) requireFloatData(*window, "window");
    const bool complexInput = parts == 2;
    // The onesided path assumes a real signal, so complex input requires onesided = 0.
    if (complexInput && onesided_) throw UnsupportedError("onesided STFT of a complex signal");
    // Only whole frames are kept. Length 10, frame 4 and step 3 give (10 - 4) / 3 + 1 = 3 frames
    // starting at 0, 3 and 6; the one sample after the last frame is never used.
    const std::int64_t frames = (length - frame) / step + 1;
    const std::int64_t bins = onesided_ ? frame / 2 + 1 : frame;
    Tensor& y = ctx.output(0, x.type(), {batch, frames, bins, 2});
    // With no window every weight is 1, which is a rectangular window.
    std::vector<double> win(static_cast<std::size_t>(frame), 1.0);
    if (window)
      for (std::int64_t k = 0; k < frame; ++k) win[k] = readFloat(*window, k);

    // A real float32 signal takes the GEMM path below. Every other combination (complex input,
    // float16, float64) takes the direct double-precision loop further down.
    if (!complexInput && x.type() == ElementType::float32) {
      // Windowed frames times the cosine/sine basis, as one GEMM per batch entry split over frames.
      Tensor basisTensor = ctx.temporary(ElementType::float32, {frame, 2 * bins});
      float* basis = basisTensor.data<float>();
      for (std::int64_t k = 0; k < frame; ++k)
        for (std::int64_t f = 0; f < bins; ++f) {
          // Reducing f*k modulo frame keeps the angle within one turn before it is converted to
          // double.
          const double a =
              -2.0 * std::numbers::pi * static_cast<double>((f * k) % frame) / static_cast<double>(frame);
          basis[k * 2 * bins + 2 * f] = static_cast<float>(win[k] * std::cos(a));
          basis[k * 2 * bins + 2 * f + 1] = static_cast<float>(win[k] * std::sin(a));
        }
      const float* xd = x.data<float>();
      float* yd = y.data<float>();
      // Each task covers at least 16 frames. A task's range may cross batch entries, so the while
      // loop cuts it at each entry's last frame and issues one GEMM per piece.
      parallelFor(batch * frames, 16, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> rows;
        while (begin < end) {
          const std::int64_t b = begin / frames, f0 = begin % frames;
          // For example, with frames = 5 and a range of [3, 9), the first piece is entry 0, frames
          // 3 to 5, and the next is entry 1, frames 0 to 4.
          const std::int64_t f1 = std::min(frames, f0 + (end - begin));
          // Frames overlap in the signal; lay them out as rows of their own for the GEMM.
          rows.resize(static_cast<std::size_t>((f1 - f0) * frame));
          for (std::int64_t f = f0; f < f1; ++f)
            std::copy_n(xd + b * length + f * step, frame, rows.begin() + (f - f0) * frame);
          // This multiplies the [f1 - f0, frame] rows by the [frame, 2 * bins] basis. Output rows
          // of consecutive frames of one entry are contiguous in [batch, frames, bins, 2], and
          // beta 0 overwrites them.
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(f1 - f0),
                      static_cast<int>(2 * bins), static_cast<int>(frame), 1.0f, rows.data(),
                      static_cast<int>(frame), basis, static_cast<int>(2 * bins), 0.0f,
                      yd + (b * frames + f0) * bins * 2, static_cast<int>(2 * bins));
          begin += f1 - f0;
        }
      });
      return;
    }

    // The direct path reuses the forward twiddle table, as DFT does.
    const auto w = twiddles(frame, false);
    parallelFor(batch * frames, 1, [&](std::int64_t begin, std::int64_t end) {
      std::vector<std::complex<double>> in(static_cast<std::size_t>(frame));
      for (std::int64_t job = begin; job < end; ++job) {
        const std::int64_t b = job / frames, fr = job % frames;
        for (std::int64_t k = 0; k < frame; ++k) {
          // parts is the stride between samples: 1 for real, 2 for real/imaginary pairs.
          const std::int64_t base = (b * length + fr * step + k) * parts;
          in[k] =
              std::complex<double>(readFloat(x, base), complexInput ? readFloat(x, base + 1) : 0.0) * win[k];
        }
        for (std::int64_t f = 0; f < bins; ++f) {
          std::complex<double> acc = 0;
          for (std::int64_t k = 0; k < frame; ++k) acc += in[k] * w[(f * k) % frame];
          const std::int64_t base = ((b * frames + fr) * bins + f) * 2;
          // The forward transform is not scaled.
          writeFloat(y, base, acc.real());
          writeFloat(y, base + 1, acc.imag());
        }
      }
    });
  }

 private:
  bool onesided_;
};

// Selects the cosine-sum formula that run evaluates.
enum class WindowKind { hann, hamming, blackman };

class WindowKernel final : public Kernel {
 public:
  // output_datatype is cast straight to ElementType. Types with no byte size, bool and bfloat16
  // are rejected at load, and every other type is written by writeFloat.
  WindowKernel(const NodeInfo& node, WindowKind kind)
      : kind_(kind),
        periodic_(node.getInt("periodic", 1) != 0),
        outputType_(static_cast<ElementType>(node.getInt("output_datatype", 1))) {
    if (elementByteSize(outputType_) == 0 || outputType_ == ElementType::bool_ ||
        outputType_ == ElementType::bfloat16)
      throw UnsupportedError("output_datatype " + elementTypeName(outputType_));
  }

  void run(KernelContext& ctx) const override {
    const std::int64_t n = scalarInt(ctx.input(0), "size");
    if (n < 0) throw KernelError("size must not be negative");
    Tensor& y = ctx.output(0, outputType_, {n});
    // Periodic windows divide by n and symmetric ones by n - 1. For a Hann window of size 4,
    // periodic gives 0, 0.5, 1, 0.5 and symmetric gives 0, 0.75, 0.75, 0.
    const double denominator = static_cast<double>(periodic_ ? n : n - 1);
    for (std::int64_t k = 0; k < n; ++k) {
      // The denominator is 0 only for a symmetric window of size 1, which then uses a = 0: Hann
      // gives 0, Hamming 4/46 and Blackman 0.42 - 0.5 + 0.08 = 0.
      const double a = denominator > 0 ? 2.0 * std::numbers::pi * static_cast<double>(k) / denominator : 0.0;
      double v = 0;
      switch (kind_) {
        case WindowKind::hann:
          v = 0.5 - 0.5 * std::cos(a);
          break;
        case WindowKind::hamming:
          v = 25.0 / 46.0 - (21.0 / 46.0) * std::cos(a);
          break;
        case WindowKind::blackman:
          v = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
          break;
      }
      // The value is written in the output type chosen at load, so integer types receive the
      // truncated value.
      writeFloat(y, k, v);
    }
  }

 private:
  WindowKind kind_;
  bool periodic_;
  ElementType outputType_;
};

// Triangular filters spaced evenly on the mel scale, over the bins of a one-sided spectrum, with the
// integer bin edges the operator's definition uses.
class MelWeightMatrixKernel final : public Kernel {
 public:
  // The output type is validated here exactly as WindowKernel does.
  explicit MelWeightMatrixKernel(const NodeInfo& node)
      : outputType_(static_cast<ElementType>(node.getInt("output_datatype", 1))) {
    if (elementByteSize(outputType_) == 0 || outputType_ == ElementType::bool_ ||
        outputType_ == ElementType::bfloat16)
      throw UnsupportedError("output_datatype " + elementTypeName(outputType_));
  }

  void run(KernelContext& ctx) const override {
    const std::int64_t mels = scalarInt(ctx.input(0), "num_mel_bins");
    const std::int64_t dftLength = scalarInt(ctx.input(1), "dft_length");
    const std::int64_t sampleRate = scalarInt(ctx.input(2), "sample_rate");
    const double lower = ctx.input(3).valueAsDouble(0);
    const double upper = ctx.input(4).valueAsDouble(0);
    if (mels <= 0 || dftLength <= 0 || sampleRate <= 0)
      throw KernelError("mel bins, DFT length and sample rate must be positive");
    if (lower < 0 || upper <= lower)
      throw KernelError("the edge frequencies must satisfy 0 <= lower < upper");
    // These are the bins of a one-sided spectrum: dft_length 512 gives 257 rows.
    const std::int64_t bins = dftLength / 2 + 1;
    Tensor& y = ctx.output(0, outputType_, {bins, mels});
    // Each filter writes only the bins between its edges, so every other entry must already be
    // zero.
    for (std::int64_t i = 0; i < y.count(); ++i) writeFloat(y, i, 0.0);

    // Both edge frequencies are converted with mel = 2595 · log10(1 + hz / 700), and the inverse
    // below maps mel points back to Hz.
    const double lowMel = 2595.0 * std::log10(1.0 + lower / 700.0);
    const double highMel = 2595.0 * std::log10(1.0 + upper / 700.0);
    // Edge i sits at lowMel + i · stepMel for i from 0 to mels + 1. For mels = 2, the edges lie at
    // 0, 1/4, 2/4 and 3/4 of the mel range.
    const double stepMel = (highMel - lowMel) / static_cast<double>(mels + 2);
    std::vector<std::int64_t> edges(static_cast<std::size_t>(mels + 2));
    for (std::int64_t i = 0; i < mels + 2; ++i) {
      const double hz = 700.0 * (std::pow(10.0, (static_cast<double>(i) * stepMel + lowMel) / 2595.0) - 1.0);
      // Each frequency maps to the bin floor((dftLength + 1) · hz / sampleRate). For example,
      // dftLength 8, sampleRate 16000 and hz 4000 give floor(2.25) = 2.
      edges[i] = static_cast<std::int64_t>(
          std::floor(static_cast<double>(dftLength + 1) * hz / static_cast<double>(sampleRate)));
    }
    // Bins outside [0, bins) are silently dropped, so edges beyond the spectrum only clip the
    // filter.
    auto set = [&](std::int64_t bin, std::int64_t mel, double v) {
      if (bin >= 0 && bin < bins) writeFloat(y, bin * mels + mel, v);
    };
    // Filter m rises from its left edge to its centre and falls to its right edge. With left 2,
    // centre 4 and right 7, bins 2, 3, 4 get 0, 0.5, 1, then bins 5 and 6 get 2/3 and 1/3; the
    // centre is written as 1 both times.
    for (std::int64_t m = 0; m < mels; ++m) {
      const std::int64_t left = edges[m], center = edges[m + 1], right = edges[m + 2];
      // When left and centre coincide, the rise would divide by zero, so the centre bin alone is
      // set to 1.
      if (center == left)
        set(center, m, 1.0);
      else
        for (std::int64_t j = left; j <= center; ++j)
          set(j, m, static_cast<double>(j - left) / static_cast<double>(center - left));
      // When right does not exceed centre, the falling side is skipped and the filter ends at its
      // centre.
      if (right > center)
        for (std::int64_t j = center; j < right; ++j)
          set(j, m, static_cast<double>(right - j) / static_cast<double>(right - center));
    }
  }

 private:
  ElementType outputType_;
};

}  // namespace

// Each factory builds a fresh kernel from its node. The three window operators share WindowKernel
// and differ only in the kind they pass.
void registerFourierOperators(OperatorRegistry& registry) {
  registry.add(
      "DFT", [](const NodeInfo& node) { return std::make_unique<DFTKernel>(node); }, 17);
  registry.add(
      "STFT", [](const NodeInfo& node) { return std::make_unique<STFTKernel>(node); }, 17);
  registry.add(
      "HannWindow",
      [](const NodeInfo& node) { return std::make_unique<WindowKernel>(node, WindowKind::hann); }, 17);
  registry.add(
      "HammingWindow",
      [](const NodeInfo& node) { return std::make_unique<WindowKernel>(node, WindowKind::hamming); }, 17);
  registry.add(
      "BlackmanWindow",
      [](const NodeInfo& node) { return std::make_unique<WindowKernel>(node, WindowKind::blackman); }, 17);
  registry.add(
      "MelWeightMatrix", [](const NodeInfo& node) { return std::make_unique<MelWeightMatrixKernel>(node); },
      17);
}

}  // namespace ml::onnx

// tonwick.TimeUnfold(x): the patches of a one-dimensional convolution laid out time-major, one row per
// output position, so that the convolution becomes one matrix product with its weights (Onnx/Fusion.cpp):
//   y[n, t, j * C + c] = x(n, c, t * stride + j - padBegin)   (0 outside x), j < kernel, c < C
// x is [N, C, T] (channels first, attribute timeMajor = 0) or [N, T, C] (timeMajor = 1); y is
// [N, (T + padBegin + padEnd - kernel) / stride + 1, kernel * C]. The taps of one output position read
// consecutive time steps, so with time-major input each row is one contiguous run of kernel * C values
// (cut where it leaves x); channels-first input is transposed to time-major first.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/ML/Onnx/Kernels/Copy.hpp"
#include "Platform/ML/Onnx/Operator.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx {
namespace {

class TimeUnfoldKernel final : public Kernel {
 public:
  explicit TimeUnfoldKernel(const NodeInfo& node)
      : kernel_(node.getInt("kernel", 1)),
        stride_(node.getInt("stride", 1)),
        padBegin_(node.getInt("padBegin", 0)),
        padEnd_(node.getInt("padEnd", 0)),
        timeMajor_(node.getInt("timeMajor", 0) != 0) {
    if (kernel_ < 1 || stride_ < 1 || padBegin_ < 0 || padEnd_ < 0)
      throw KernelError("kernel and stride must be positive and the pads not negative");
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    requireType(x, ElementType::float32, "the input");
    if (x.rank() != 3) throw KernelError("the input must be [N, C, T] or [N, T, C]");
    const std::int64_t n = x.dim(0), c = timeMajor_ ? x.dim(2) : x.dim(1),
                       t = timeMajor_ ? x.dim(1) : x.dim(2);
    const std::int64_t span = t + padBegin_ + padEnd_ - kernel_;
    const std::int64_t rows = span < 0 ? 0 : span / stride_ + 1, width = kernel_ * c;
    Tensor& y = ctx.output(0, ElementType::float32, {n, rows, width});
    if (y.count() == 0) return;
    // Channels-first input goes time-major first (a transpose in cache-sized tiles).
    Tensor transposed;
    const float* source = x.data<float>();
    if (!timeMajor_) {
      transposed = ctx.temporary(ElementType::float32, {n, t, c});
      kernels::stridedCopy(x.data<float>(), transposed.data<float>(), {n, t, c}, {c * t, 1, t},
                           sizeof(float));
      source = transposed.data<float>();
    }
    float* py = y.data<float>();
    parallelFor(n * rows, std::max<std::int64_t>(1, (1 << 14) / std::max<std::int64_t>(width, 1)),
                [&](std::int64_t begin, std::int64_t end) {
                  for (std::int64_t r = begin; r < end; ++r) {
                    const std::int64_t b = r / rows, first = r % rows * stride_ - padBegin_;
                    // Taps [lo, hi) fall inside x.
                    const std::int64_t lo = std::clamp<std::int64_t>(-first, 0, kernel_),
                                       hi = std::clamp<std::int64_t>(t - first, lo, kernel_);
                    float* out = py + r * width;
                    std::fill(out, out + lo * c, 0.0f);
                    if (hi > lo)
                      std::memcpy(out + lo * c, source + (b * t + first + lo) * c,
                                  static_cast<std::size_t>((hi - lo) * c) * sizeof(float));
                    std::fill(out + hi * c, out + width, 0.0f);
                  }
                });
  }

 private:
  std::int64_t kernel_, stride_, padBegin_, padEnd_;
  bool timeMajor_;
};

}  // namespace

void registerTimeUnfoldOperators(OperatorRegistry& r) {
  r.addInDomain("tonwick", "TimeUnfold",
                [](const NodeInfo& n) { return std::make_unique<TimeUnfoldKernel>(n); });
}

}  // namespace ml::onnx

// BitShift, BitwiseNot, Shrink, Det and LRN (local response normalisation).

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/Broadcast.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"

namespace ml::onnx {
namespace {

using kernels::TypeTag;

// Shifts each element of X by the matching element of Y after broadcasting the two shapes
// together. The direction is fixed when the kernel is built, and only unsigned element types are
// accepted.
class BitShiftKernel final : public Kernel {
 public:
  explicit BitShiftKernel(bool left) : left_(left) {}
  void run(KernelContext& ctx) const override {
    const Tensor& a = ctx.input(0);
    const Tensor& b = ctx.input(1);
    // There is no type promotion, so a uint8 X with a uint32 Y throws before any output is made.
    if (a.type() != b.type()) throw KernelError("X and Y must have the same type");
    const Shape shape = kernels::broadcastShapes(a.shape(), b.shape());
    Tensor& y = ctx.output(0, a.type(), shape);
    auto shift = [&](auto tag) {
      using T = typename decltype(tag)::type;
      // Each callback from the plan covers n consecutive outputs starting at o. Input k is read
      // from off[k], stepping by stride[k].
      const kernels::BroadcastPlan<2> plan(shape, {&a.shape(), &b.shape()});
      const T* pa = a.data<T>();
      const T* pb = b.data<T>();
      T* out = y.data<T>();
      plan.forRuns(0, plan.outerCount(), [&](std::int64_t o, auto off, auto stride, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) {
          // For uint8 and uint16 the shift happens after promotion to int, and the cast then
          // truncates: left-shifting 200 by 1 gives 400, which is stored as 144.
          const T v = pa[off[0] + i * stride[0]];
          const T s = pb[off[1] + i * stride[1]];
          // Shifting by the width or more leaves no bits.
          out[o + i] = s >= static_cast<T>(sizeof(T) * 8) ? T{0}
                       : left_                            ? static_cast<T>(v << s)
                                                          : static_cast<T>(v >> s);
        }
      });
    };
    // Only the four unsigned widths are handled; signed integers and every other type throw
    // UnsupportedError.
    switch (a.type()) {
      case ElementType::uint8:
        return shift(TypeTag<std::uint8_t>{});
      case ElementType::uint16:
        return shift(TypeTag<std::uint16_t>{});
      case ElementType::uint32:
        return shift(TypeTag<std::uint32_t>{});
      case ElementType::uint64:
        return shift(TypeTag<std::uint64_t>{});
      default:
        throw UnsupportedError("X: type " + elementTypeName(a.type()));
    }
  }

 private:
  // True for direction LEFT, false for RIGHT.
  bool left_;
};

// The element types BitwiseNot takes: integers (not bool).
bool integral(ElementType t) {
  // Covers every signed and unsigned width from 8 to 64 bits; floating types and bool fall to
  // false.
  switch (t) {
    case ElementType::int8:
    case ElementType::uint8:
    case ElementType::int16:
    case ElementType::uint16:
    case ElementType::int32:
    case ElementType::uint32:
    case ElementType::int64:
    case ElementType::uint64:
      return true;
    default:
      return false;
  }
}

class BitwiseNotKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    // The type check comes before dispatch, so the dispatcher only ever sees integer types.
    if (!integral(x.type())) throw UnsupportedError("X: type " + elementTypeName(x.type()));
    Tensor& y = ctx.output(0, x.type(), x.shape());
    kernels::dispatchBySize(x.type(), "X", [&](auto tag) {
      using T = typename decltype(tag)::type;
      // The cast is needed because ~ promotes narrow types to int: for uint8 the value 5 gives the
      // int -6, which the cast turns back into 250.
      for (std::int64_t i = 0; i < x.count(); ++i) y.data<T>()[i] = static_cast<T>(~x.data<T>()[i]);
    });
  }
};

// Applies a threshold lambda_ and an offset bias_ to each element, computing in double for any
// numeric type.
class ShrinkKernel final : public Kernel {
 public:
  ShrinkKernel(float lambda, float bias) : lambda_(lambda), bias_(bias) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    Tensor& y = ctx.output(0, x.type(), x.shape());
    kernels::dispatchNumeric(x.type(), "input", [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* in = x.data<T>();
      T* out = y.data<T>();
      for (std::int64_t i = 0; i < x.count(); ++i) {
        const double v = static_cast<double>(in[i]);
        // Values below -lambda_ move up by bias_, values above lambda_ move down by it, and
        // everything in between becomes 0. With lambda_ 1.5 and bias_ 1.5, 2 gives 0.5, -2 gives
        // -0.5 and 1 gives 0. For integer types the cast back truncates toward zero.
        out[i] = static_cast<T>(v < -lambda_ ? v + bias_ : v > lambda_ ? v - bias_ : 0.0);
      }
    });
  }

 private:
  // Held as double so the comparisons and the subtraction run at the precision of the converted
  // input.
  double lambda_, bias_;
};

// Determinants of square matrices (the last two dimensions) by LU decomposition with partial pivoting.
class DetKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    // A rank below two, or a non-square trailing pair, is rejected before any output is made.
    if (x.rank() < 2 || x.dim(x.rank() - 1) != x.dim(x.rank() - 2))
      throw KernelError("the input must hold square matrices in its last two dimensions");
    const std::int64_t n = x.dim(x.rank() - 1);
    // The output keeps only the leading dimensions, e.g. input [4,3,3] gives output [4].
    Tensor& y = ctx.output(0, x.type(), Shape(x.shape().begin(), x.shape().end() - 2));
    kernels::dispatchFloat(x.type(), "X", [&](auto tag) {
      using T = typename decltype(tag)::type;
      // One double scratch matrix is reused for every matrix, since elimination overwrites it in
      // place.
      std::vector<double> m(static_cast<std::size_t>(n * n));
      for (std::int64_t k = 0; k < y.count(); ++k) {
        // The matrices are stored back to back, so matrix k starts k*n*n elements into the flat
        // input.
        const T* in = x.data<T>() + k * n * n;
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<double>(in[i]);
        double det = 1;
        // det starts at 1, so an n of 0 yields 1; the loop also stops early once det has become 0.
        for (std::int64_t c = 0; c < n && det != 0; ++c) {
          std::int64_t pivot = c;
          // Partial pivoting picks the row at or below c with the largest magnitude in column c;
          // ties keep the upper row.
          for (std::int64_t r = c + 1; r < n; ++r)
            if (std::fabs(m[static_cast<std::size_t>(r * n + c)]) >
                std::fabs(m[static_cast<std::size_t>(pivot * n + c)]))
              pivot = r;
          // A zero best pivot means the whole column at and below the diagonal is zero, so the
          // matrix is singular.
          if (m[static_cast<std::size_t>(pivot * n + c)] == 0) {
            det = 0;
            break;
          }
          if (pivot != c) {
            for (std::int64_t j = 0; j < n; ++j)
              std::swap(m[static_cast<std::size_t>(pivot * n + j)], m[static_cast<std::size_t>(c * n + j)]);
            // Each row swap flips the sign of the determinant.
            det = -det;
          }
          const double p = m[static_cast<std::size_t>(c * n + c)];
          // The determinant is the product of the pivots times the swap signs. For [[0,2],[3,4]]
          // the rows swap (det -1), pivot 3 gives -3, the second row stays [0,2], and pivot 2
          // gives -6.
          det *= p;
          for (std::int64_t r = c + 1; r < n; ++r) {
            // Eliminates column c below the pivot; only columns from c onward change, because
            // those to the left are already zero.
            const double f = m[static_cast<std::size_t>(r * n + c)] / p;
            for (std::int64_t j = c; j < n; ++j)
              m[static_cast<std::size_t>(r * n + j)] -= f * m[static_cast<std::size_t>(c * n + j)];
          }
        }
        y.data<T>()[k] = static_cast<T>(det);
      }
    });
  }
};

class LRNKernel final : public Kernel {
 public:
  LRNKernel(std::int64_t size, float alpha, float beta, float bias)
      : size_(size), alpha_(alpha), beta_(beta), bias_(bias) {
    // A size of zero or less is refused when the node is built, not at run time.
    if (size_ <= 0) throw KernelError("size must be positive");
  }
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    requireType(x, ElementType::float32, "X");
    if (x.rank() < 3) throw KernelError("the input must have rank 3 at least");
    const std::int64_t batch = x.dim(0), channels = x.dim(1),
                       spatial = x.count() / std::max<std::int64_t>(batch * channels, 1);
    Tensor& y = ctx.output(0, x.type(), x.shape());
    // Splits the window around a channel: size 5 gives 2 before and 2 after, while an even size 4
    // gives 1 before and 2 after.
    const std::int64_t before = (size_ - 1) / 2, after = size_ - 1 - before;
    const float* in = x.data<float>();
    float* out = y.data<float>();
    // Each unit of work is one (image, channel) plane, split into image n and channel c below.
    parallelFor(batch * channels, 1, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t bc = b; bc < e; ++bc) {
        const std::int64_t n = bc / channels, c = bc % channels;
        // The window is clipped to valid channels; channel 0 with size 5 sums channels 0 to 2
        // only.
        const std::int64_t c0 = std::max<std::int64_t>(0, c - before), c1 = std::min(channels - 1, c + after);
        for (std::int64_t s = 0; s < spatial; ++s) {
          double sum = 0;
          for (std::int64_t k = c0; k <= c1; ++k) {
            // The layout is [N, C, spatial...] flattened, so channel k of the same image at
            // position s sits at (n*channels+k)*spatial+s.
            const double v = in[(n * channels + k) * spatial + s];
            sum += v * v;
          }
          const std::int64_t at = bc * spatial + s;
          // Divides by (bias + alpha/size * sum of squares)^beta; the divisor uses size_ even
          // where the window was clipped at the edges.
          out[at] =
              static_cast<float>(in[at] / std::pow(bias_ + alpha_ / static_cast<double>(size_) * sum, beta_));
        }
      }
    });
  }

 private:
  std::int64_t size_;
  double alpha_, beta_, bias_;
};

}  // namespace

void registerNumericOperators(OperatorRegistry& r) {
  r.add(
      "BitShift",
      [](const NodeInfo& n) {
        // With an empty default, a missing direction fails the check below and throws.
        const std::string direction = n.getString("direction", "");
        if (direction != "LEFT" && direction != "RIGHT")
          throw KernelError("attribute direction must be LEFT or RIGHT");
        return std::make_unique<BitShiftKernel>(direction == "LEFT");
      },
      11);
  r.add(
      "Shrink",
      [](const NodeInfo& n) {
        // lambd defaults to 0.5 and bias to 0.
        return std::make_unique<ShrinkKernel>(n.getFloat("lambd", 0.5f), n.getFloat("bias", 0.0f));
      },
      9);
  r.add(
      "Det", [](const NodeInfo&) { return std::make_unique<DetKernel>(); }, 11);
  r.add(
      "BitwiseNot", [](const NodeInfo&) { return std::make_unique<BitwiseNotKernel>(); }, 18);
  r.add("LRN", [](const NodeInfo& n) {
    // size has no default and must be given; alpha, beta and bias default to 1e-4, 0.75 and 1.
    return std::make_unique<LRNKernel>(n.requireInt("size"), n.getFloat("alpha", 1e-4f),
                                       n.getFloat("beta", 0.75f), n.getFloat("bias", 1.0f));
  });
}

}  // namespace ml::onnx

// Element-wise operators: arithmetic with broadcasting, comparisons, logic, unary math, Where, Clip, Cast.
// float16 operands are computed in float32 and stored back as float16.

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "Platform/ML/Onnx/Kernels/Broadcast.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

using kernels::BroadcastPlan;
using kernels::TypeTag;

// Besides sizing flat chunks, kGrain sets how many broadcast rows go into one chunk: an inner run
// of 4096 elements gives 32768 / 4096 = 8 rows, and any inner run longer than kGrain gives 1 row.
constexpr std::int64_t kGrain = 1 << 15;  // elements per parallel chunk

// Arithmetic members are evaluated by applyArithmetic and keep the operand type. The comparison
// and logical members are evaluated by applyPredicate and produce one byte (0 or 1) per element.
enum class BinaryOp {
  add,
  sub,
  mul,
  div,
  pow,
  prelu,
  mod,
  fmod,
  max,
  min,
  equal,
  less,
  greater,
  lessEqual,
  greaterEqual,
  and_,
  or_,
  xor_,
  bitAnd,
  bitOr,
  bitXor
};

// BinaryKernel uses this, together with isLogical, to decide whether the output is bool rather
// than the operand type.
bool isComparison(BinaryOp op) {
  return op == BinaryOp::equal || op == BinaryOp::less || op == BinaryOp::greater ||
         op == BinaryOp::lessEqual || op == BinaryOp::greaterEqual;
}
bool isLogical(BinaryOp op) {
  return op == BinaryOp::and_ || op == BinaryOp::or_ || op == BinaryOp::xor_;
}

// Evaluates one element of an arithmetic op for any numeric T. Predicate ops are not handled here
// and fall to the default, which returns 0. Integer paths handle division by zero and overflow
// explicitly instead of trapping.
template <class T>
inline T applyArithmetic(BinaryOp op, T a, T b) {
  switch (op) {
    // Integers wrap around as two's complement (in 64-bit unsigned arithmetic: signed overflow is undefined).
    case BinaryOp::add:
      if constexpr (std::is_integral_v<T>)
        return static_cast<T>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
      else
        return static_cast<T>(a + b);
    case BinaryOp::sub:
      if constexpr (std::is_integral_v<T>)
        return static_cast<T>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
      else
        return static_cast<T>(a - b);
    case BinaryOp::mul:
      if constexpr (std::is_integral_v<T>)
        return static_cast<T>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
      else
        return static_cast<T>(a * b);
    case BinaryOp::div:
      if constexpr (std::is_integral_v<T>) {
        if (b == 0) return 0;  // no trap on integer division by zero
        // INT_MIN / -1 would overflow. Its two's-complement result is INT_MIN itself, so `a` is
        // returned; for int32 that is -2147483648 / -1 → -2147483648.
        if constexpr (std::is_signed_v<T>)
          if (a == std::numeric_limits<T>::min() && b == -1) return a;
        return static_cast<T>(a / b);
      } else {
        return a / b;
      }
    case BinaryOp::pow:
      if constexpr (std::is_integral_v<T>) {
        // A negative integer exponent gives 1 only when the base is 1; every other base gives 0.
        if (b < 0) return a == 1 ? 1 : 0;
        T r = 1, base = a;
        // Exponentiation by squaring, wrapping like mul. For example, a=3, b=5: e=5 sets r=3 and
        // base=9; e=2 sets base=81; e=1 sets r=243.
        for (auto e = b; e > 0; e >>= 1) {
          if (e & 1) r = static_cast<T>(static_cast<std::uint64_t>(r) * static_cast<std::uint64_t>(base));
          base = static_cast<T>(static_cast<std::uint64_t>(base) * static_cast<std::uint64_t>(base));
        }
        return r;
      } else {
        return static_cast<T>(std::pow(a, b));
      }
    case BinaryOp::prelu:
      // Unsigned values are never below zero, so the slope b is never applied.
      if constexpr (std::is_unsigned_v<T>)
        return a;
      else
        return a < T(0) ? static_cast<T>(a * b) : a;
    // A C++ remainder that has a different sign from the divisor is shifted by one divisor. For -7
    // mod 3, % gives -1, the signs differ, and the result is -1+3 = 2.
    case BinaryOp::mod:  // sign of the divisor (Python-like)
      if constexpr (std::is_integral_v<T>) {
        if (b == 0) return 0;
        if constexpr (std::is_signed_v<T>) {
          // Any value mod -1 is 0. Returning early also avoids INT_MIN % -1, which overflows.
          if (b == -1) return 0;
          T r = static_cast<T>(a % b);
          if (r != 0 && ((r < 0) != (b < 0))) r = static_cast<T>(r + b);
          return r;
        } else {
          return static_cast<T>(a % b);
        }
      } else {
        // The same shift for floats: fmod(-7.5, 2) = -1.5, and -1.5 + 2 gives 0.5.
        T r = std::fmod(a, b);
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return r;
      }
    // The result takes the sign of the dividend (truncating), so -7 fmod 3 = -1. Division by zero
    // and by -1 are handled as in mod.
    case BinaryOp::fmod:
      if constexpr (std::is_integral_v<T>) {
        if (b == 0) return 0;
        if constexpr (std::is_signed_v<T>)
          if (b == -1) return 0;
        return static_cast<T>(a % b);
      } else {
        return std::fmod(a, b);
      }
    case BinaryOp::max:
      // Without this check, a comparison with NaN is false and the other operand would be
      // returned, so NaN would be lost depending on operand order.
      if constexpr (std::is_floating_point_v<T>)
        if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
      return a > b ? a : b;
    case BinaryOp::min:
      if constexpr (std::is_floating_point_v<T>)
        if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
      return a < b ? a : b;
    // The zero returns only let the template compile for floating T; computeArithmetic throws for
    // bitwise ops on floats before reaching this.
    case BinaryOp::bitAnd:
      if constexpr (std::is_integral_v<T>) return static_cast<T>(a & b);
      return 0;
    case BinaryOp::bitOr:
      if constexpr (std::is_integral_v<T>) return static_cast<T>(a | b);
      return 0;
    case BinaryOp::bitXor:
      if constexpr (std::is_integral_v<T>) return static_cast<T>(a ^ b);
      return 0;
    default:
      return 0;
  }
}

// Returns 0 or 1. The logical ops treat any nonzero value as true.
template <class T>
inline std::uint8_t applyPredicate(BinaryOp op, T a, T b) {
  switch (op) {
    case BinaryOp::equal:
      return a == b;
    case BinaryOp::less:
      return a < b;
    case BinaryOp::greater:
      return a > b;
    case BinaryOp::lessEqual:
      return a <= b;
    case BinaryOp::greaterEqual:
      return a >= b;
    case BinaryOp::and_:
      return (a != 0) && (b != 0);
    case BinaryOp::or_:
      return (a != 0) || (b != 0);
    case BinaryOp::xor_:
      return (a != 0) != (b != 0);
    default:
      return 0;
  }
}

// out = op(a, b) with broadcasting; Out is T or uint8 (predicates).
template <class T, class Out, class Fn>
void runBinary(const Tensor& a, const Tensor& b, Tensor& out, Fn fn) {
  // Raw element pointers; the caller must give a and b the same element type T and give out type
  // Out.
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  Out* po = out.data<Out>();
  const std::int64_t n = out.count();
  // Both operands hold as many elements as the output, so every index maps straight across without
  // a broadcast plan.
  if (a.count() == n && b.count() == n) {
    parallelForElements(n, [&](std::int64_t s, std::int64_t e) {
      for (std::int64_t i = s; i < e; ++i) po[i] = fn(pa[i], pb[i]);
    });
    return;
  }
  // Scalar operand: its one value is read once and reused for every element.
  if (b.count() == 1 && a.count() == n) {
    const T v = pb[0];
    parallelForElements(n, [&](std::int64_t s, std::int64_t e) {
      for (std::int64_t i = s; i < e; ++i) po[i] = fn(pa[i], v);
    });
    return;
  }
  if (a.count() == 1 && b.count() == n) {
    const T v = pa[0];
    parallelForElements(n, [&](std::int64_t s, std::int64_t e) {
      for (std::int64_t i = s; i < e; ++i) po[i] = fn(v, pb[i]);
    });
    return;
  }
  // General broadcasting. The plan walks the output as outer rows of runs. For each run, forRuns
  // hands over the output offset o, each operand's start offset and stride, and the run length.
  BroadcastPlan<2> plan(out.shape(), {&a.shape(), &b.shape()});
  const std::int64_t outer = plan.outerCount();
  // Groups enough rows per parallel chunk to reach about kGrain elements; the inner max guards
  // against an inner size of 0.
  const std::int64_t rowsPerChunk =
      std::max<std::int64_t>(1, kGrain / std::max<std::int64_t>(1, plan.inner()));
  parallelForElements(
      outer,
      [&](std::int64_t s, std::int64_t e) {
        plan.forRuns(s, e,
                     [&](std::int64_t o, const std::array<std::int64_t, 2>& off,
                         const std::array<std::int64_t, 2>& st, std::int64_t len) {
                       const T* x = pa + off[0];
                       const T* y = pb + off[1];
                       Out* z = po + o;
                       // Unit and zero strides get their own loops; a stride of 0 repeats one
                       // element across the run. Any other stride pattern falls to the last,
                       // general indexed loop.
                       if (st[0] == 1 && st[1] == 1)
                         for (std::int64_t i = 0; i < len; ++i) z[i] = fn(x[i], y[i]);
                       else if (st[0] == 1 && st[1] == 0)
                         for (std::int64_t i = 0; i < len; ++i) z[i] = fn(x[i], y[0]);
                       else if (st[0] == 0 && st[1] == 1)
                         for (std::int64_t i = 0; i < len; ++i) z[i] = fn(x[0], y[i]);
                       else
                         for (std::int64_t i = 0; i < len; ++i) z[i] = fn(x[i * st[0]], y[i * st[1]]);
                     });
      },
      rowsPerChunk);
}

// Two operands of one type (else an error), float16 ones widened to float32; returns whether they were
// float16.
bool widenSameTypeOperands(Tensor& a, Tensor& b) {
  // Mixed operand types are rejected rather than promoted; only Pow casts its exponent before
  // reaching here.
  if (a.type() != b.type())
    throw KernelError("operand types differ: " + elementTypeName(a.type()) + " and " +
                      elementTypeName(b.type()));
  const bool half = a.type() == ElementType::float16;
  // Both tensors are replaced through the references, so the caller continues with float32 copies.
  // The returned flag tells the caller to narrow the result back.
  if (half) {
    a = kernels::toFloat32(a);
    b = kernels::toFloat32(b);
  }
  return half;
}

class BinaryKernel final : public Kernel {
 public:
  explicit BinaryKernel(BinaryOp op) : op_(op) {}
  // Reads both inputs, settles a common type, then picks a bool output for predicates or a typed
  // output for arithmetic. float16 arithmetic takes a float32 detour.
  void run(KernelContext& ctx) const override {
    Tensor a = ctx.input(0), b = ctx.input(1);
    // The exponent is cast so that widenSameTypeOperands sees matching types. For a float16 base
    // with an int64 exponent, both operands become float32.
    if (op_ == BinaryOp::pow && a.type() != b.type()) {
      // Pow allows another exponent type: compute in the base's type.
      b = kernels::castTensor(b, a.type() == ElementType::float16 ? ElementType::float32 : a.type());
      if (a.type() == ElementType::float16) a = kernels::toFloat32(a);
    }
    const bool half = widenSameTypeOperands(a, b);
    const Shape shape = kernels::broadcastShapes(a.shape(), b.shape());
    // Comparisons of float16 operands run on the widened float32 values. The output is bool, so
    // the half flag plays no part here.
    if (isComparison(op_) || isLogical(op_)) {
      Tensor& out = ctx.output(0, ElementType::bool_, shape);
      // Bool operands are read as bytes here instead of through dispatchNumeric.
      if (a.type() == ElementType::bool_) {
        runBinary<std::uint8_t, std::uint8_t>(
            a, b, out, [op = op_](std::uint8_t x, std::uint8_t y) { return applyPredicate(op, x, y); });
        return;
      }
      kernels::dispatchNumeric(a.type(), "A", [&](auto tag) {
        using T = typename decltype(tag)::type;
        runBinary<T, std::uint8_t>(a, b, out, [op = op_](T x, T y) { return applyPredicate(op, x, y); });
      });
      return;
    }
    // float16 results are computed into a float32 temporary and narrowed once at the end.
    if (half) {
      Tensor tmp = ctx.temporary(ElementType::float32, shape);
      computeArithmetic(a, b, tmp);
      ctx.setOutput(0, kernels::toFloat16(tmp));
      return;
    }
    // Work in place when an operand of the output's shape dies here.
    Tensor* out = nullptr;
    // reuseInputAsOutput returns null when the input buffer cannot be taken over; the next
    // candidate is then tried. Writing in place works because each output element reads only the
    // operand element at its own index before writing there.
    if (a.shape() == shape) out = ctx.reuseInputAsOutput(0, 0, shape);
    if (!out && b.shape() == shape && b.type() == a.type()) out = ctx.reuseInputAsOutput(1, 0, shape);
    if (!out) out = &ctx.output(0, a.type(), shape);
    computeArithmetic(a, b, *out);
  }

 private:
  // The float32 fast cases use plain lambdas, avoiding applyArithmetic's switch for every element.
  // All other type and op pairs fall through to the generic dispatch below.
  void computeArithmetic(const Tensor& a, const Tensor& b, Tensor& out) const {
    if (a.type() == ElementType::float32) {
      switch (op_) {
        case BinaryOp::add:
          return runBinary<float, float>(a, b, out, [](float x, float y) { return x + y; });
        case BinaryOp::sub:
          return runBinary<float, float>(a, b, out, [](float x, float y) { return x - y; });
        case BinaryOp::mul:
          return runBinary<float, float>(a, b, out, [](float x, float y) { return x * y; });
        case BinaryOp::div:
          return runBinary<float, float>(a, b, out, [](float x, float y) { return x / y; });
        case BinaryOp::pow:
          // Squaring (magnitudes, variances) is a product, not a call to pow per element.
          if (b.count() == 1 && b.data<float>()[0] == 2.0f)
            return runBinary<float, float>(a, b, out, [](float x, float) { return x * x; });
          return runBinary<float, float>(a, b, out, [](float x, float y) { return std::pow(x, y); });
        default:
          break;
      }
    }
    // Bool max/min is computed on the 0/1 bytes, so max acts as OR and min acts as AND.
    if (a.type() == ElementType::bool_ && (op_ == BinaryOp::max || op_ == BinaryOp::min)) {
      return runBinary<std::uint8_t, std::uint8_t>(
          a, b, out, [op = op_](std::uint8_t x, std::uint8_t y) { return applyArithmetic(op, x, y); });
    }
    // This covers every other numeric type, plus float32 ops missing from the fast switch (prelu,
    // mod, fmod, max, min).
    kernels::dispatchNumeric(a.type(), "A", [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_floating_point_v<T>) {
        // float16 operands reach this as float32, so bitwise ops on them also throw here.
        if (op_ == BinaryOp::bitAnd || op_ == BinaryOp::bitOr || op_ == BinaryOp::bitXor)
          throw UnsupportedError("bitwise on floats");
      }
      runBinary<T, T>(a, b, out, [op = op_](T x, T y) { return applyArithmetic(op, x, y); });
    });
  }
  BinaryOp op_;
};

// Variadic Max/Min/Sum/Mean: folded pairwise.
class VariadicKernel final : public Kernel {
 public:
  VariadicKernel(BinaryOp op, bool mean) : op_(op), mean_(mean) {}
  void run(KernelContext& ctx) const override {
    // The accumulator starts as input 0 and is replaced at each step by the result of combining it
    // with the next present input.
    Tensor acc = ctx.input(0);
    const bool half = acc.type() == ElementType::float16;
    if (half) acc = kernels::toFloat32(acc);
    // n counts the inputs actually folded; it becomes Mean's divisor.
    std::size_t n = 1;
    for (std::size_t i = 1; i < ctx.inputCount(); ++i) {
      // Absent optional inputs are skipped and do not count toward the mean.
      if (!ctx.hasInput(i)) continue;
      Tensor b = ctx.input(i);
      if (half) b = kernels::toFloat32(b);
      // A fresh tensor is made each step because the broadcast shape can grow. For example, [3]
      // and [2,1] give [2,3].
      Tensor out(acc.type(), kernels::broadcastShapes(acc.shape(), b.shape()));
      kernels::dispatchNumeric(acc.type(), "data_0", [&](auto tag) {
        using T = typename decltype(tag)::type;
        runBinary<T, T>(acc, b, out, [op = op_](T x, T y) { return applyArithmetic(op, x, y); });
      });
      acc = std::move(out);
      ++n;
    }
    if (mean_) {
      // The division below writes in place. A shared buffer, or acc still being input 0 (Mean of a
      // single input, where n=1), is cloned first so the input is not changed.
      if (acc.bufferUseCount() > 1 || acc.rawData() == ctx.input(0).rawData()) acc = acc.clone();
      kernels::dispatchNumeric(acc.type(), "data_0", [&](auto tag) {
        using T = typename decltype(tag)::type;
        // For integer types this division truncates. For example, a sum of 7 over n=2 gives 3.
        for (auto& v : acc.span<T>()) v = static_cast<T>(v / static_cast<T>(n));
      });
    }
    ctx.setOutput(0, half ? kernels::toFloat16(acc) : acc);
  }

 private:
  BinaryOp op_;
  bool mean_;
};

// tonwick.MulSigmoid(A, B) = A * sigmoid(B): the executor's fusion of a Sigmoid whose only consumer is a Mul
// (SiLU when A and B are one value, the gate of a GLU): one pass over memory instead of two. float16
// operands are computed in float32 without rounding the sigmoid to float16 on the way.
// With a halvesAxis, one input x: the first half of x along that axis times the sigmoid of the second.
class MulSigmoidKernel final : public Kernel {
 public:
  explicit MulSigmoidKernel(std::optional<std::int64_t> halvesAxis) : halvesAxis_(halvesAxis) {}
  // With halvesAxis set, the kernel reads one input and splits it; otherwise it reads two
  // broadcast operands.
  void run(KernelContext& ctx) const override {
    if (halvesAxis_) return halves(ctx);
    Tensor a = ctx.input(0), b = ctx.input(1);
    const bool half = widenSameTypeOperands(a, b);
    const Shape shape = kernels::broadcastShapes(a.shape(), b.shape());
    Tensor* out = nullptr;
    Tensor local;
    // For float16, the output is a float32 temporary that is narrowed at the end. It is held in
    // `local` because a temporary cannot be reused in place.
    if (half) {
      local = ctx.temporary(ElementType::float32, shape);
      out = &local;
    } else {
      if (a.shape() == shape) out = ctx.reuseInputAsOutput(0, 0, shape);
      if (!out && b.shape() == shape) out = ctx.reuseInputAsOutput(1, 0, shape);
      if (!out) out = &ctx.output(0, a.type(), shape);
    }
    // When both operands have the output's element count, the vector routine runs over each
    // parallel chunk at the chunk's offset.
    if (a.type() == ElementType::float32 && a.count() == out->count() && b.count() == out->count()) {
      const float* pa = a.data<float>();
      const float* pb = b.data<float>();
      float* po = out->data<float>();
      parallelForElements(out->count(), [&](std::int64_t s, std::int64_t e) {
        kernels::mulSigmoidArrays(pa + s, pb + s, po + s, static_cast<std::size_t>(e - s));
      });
    } else {
      kernels::dispatchFloat(a.type(), "A", [&](auto tag) {
        using T = typename decltype(tag)::type;
        runBinary<T, T>(a, b, *out, [](T x, T y) {
          // The two-branch sigmoid only ever calls exp on an argument of zero or below, so exp
          // never overflows. For y = -1000, the second branch computes with exp(-1000) ≈ 0 and
          // gives 0.
          return static_cast<T>(y >= 0 ? x / (1 + std::exp(-y)) : x * std::exp(y) / (1 + std::exp(y)));
        });
      });
    }
    if (half) ctx.setOutput(0, kernels::toFloat16(local));
  }

 private:
  // Treats x as outer blocks. In each block, the second half along the axis gates the first half:
  // out = first * sigmoid(second).
  void halves(KernelContext& ctx) const {
    Tensor x = ctx.input(0);
    const ElementType type = x.type();
    // Any type other than float32 is cast (not only float16) and cast back at the end.
    if (type != ElementType::float32) x = kernels::castTensor(x, ElementType::float32);
    const std::int64_t axis = normalizeAxis(*halvesAxis_, static_cast<std::int64_t>(x.rank()));
    const std::int64_t dim = x.dim(static_cast<std::size_t>(axis));
    // An odd size along the axis has no halves and is rejected.
    if (dim % 2) throw KernelError("a dimension of " + std::to_string(dim) + " does not split in halves");
    Shape shape = x.shape();
    shape[static_cast<std::size_t>(axis)] = dim / 2;
    // Per index before the axis: `part` values of the first half, then as many of the second.
    std::int64_t outer = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.dim(static_cast<std::size_t>(d));
    // When a leading dim is 0, outer is 0. Setting part to 0 avoids a division by zero, and no
    // rows run.
    const std::int64_t part = outer ? shapeCount(shape) / outer : 0;
    Tensor local;
    Tensor& out = type == ElementType::float32 ? ctx.output(0, type, shape)
                                               : (local = ctx.temporary(ElementType::float32, shape));
    const float* px = x.data<float>();
    float* po = out.data<float>();
    const auto rows = [&](std::int64_t r0, std::int64_t r1) {
      for (std::int64_t r = r0; r < r1; ++r)
        kernels::mulSigmoidArrays(px + 2 * r * part, px + (2 * r + 1) * part, po + r * part,
                                  static_cast<std::size_t>(part));
    };
    // Only outputs of 65536 elements or more run in parallel. Each chunk takes about 32768
    // elements' worth of rows.
    if (outer * part >= 1 << 16)
      parallelFor(outer, std::max<std::int64_t>(1, (1 << 15) / std::max<std::int64_t>(part, 1)), rows);
    else
      rows(0, outer);
    // The float32 result is cast back to the input's original type.
    if (type != ElementType::float32) ctx.setOutput(0, kernels::castTensor(local, type));
  }

  std::optional<std::int64_t> halvesAxis_;
};

enum class UnaryOp {
  sqrt,
  exp,
  log,
  erf,
  tanh,
  sigmoid,
  relu,
  leakyRelu,
  neg,
  abs,
  reciprocal,
  floor,
  ceil,
  round,
  sin,
  cos,
  tan,
  asin,
  acos,
  atan,
  sinh,
  cosh,
  asinh,
  acosh,
  atanh,
  sign,
  softplus,
  softsign,
  elu,
  selu,
  hardSigmoid,
  hardSwish,
  gelu,
  geluTanh,
  not_,
  identity,
  isNaN,
  isInf,
  celu,
  thresholdedRelu,
  mish
};

// alpha is used by leakyRelu, elu, celu, thresholdedRelu, selu and hardSigmoid. beta is used only
// by hardSigmoid, and gamma only by selu. The detect flags matter only to isInf.
struct UnaryParams {
  float alpha = 0, beta = 0, gamma = 0;
  bool detectPositive = true, detectNegative = true;
};

// Non-floating T is computed in double and cast back, so integer inputs truncate. For example,
// sqrt of int32 10 gives 3.162…, which becomes 3.
template <class T>
inline T applyUnary(UnaryOp op, T x, const UnaryParams& p) {
  using F = std::conditional_t<std::is_floating_point_v<T>, T, double>;
  const F v = static_cast<F>(x);
  switch (op) {
    case UnaryOp::sqrt:
      return static_cast<T>(std::sqrt(v));
    case UnaryOp::exp:
      return static_cast<T>(std::exp(v));
    case UnaryOp::log:
      return static_cast<T>(std::log(v));
    case UnaryOp::erf:
      return static_cast<T>(std::erf(v));
    case UnaryOp::tanh:
      return static_cast<T>(std::tanh(v));
    case UnaryOp::sigmoid:
      // Same stable form as in MulSigmoid: the argument to exp is never positive.
      return static_cast<T>(v >= 0 ? 1 / (1 + std::exp(-v)) : std::exp(v) / (1 + std::exp(v)));
    case UnaryOp::relu:
      return x > T(0) ? x : T(0);
    case UnaryOp::leakyRelu:
      return x >= T(0) ? x : static_cast<T>(v * p.alpha);
    case UnaryOp::neg:
      return static_cast<T>(-x);
    case UnaryOp::abs:
      if constexpr (std::is_unsigned_v<T>)
        return x;
      else
        return x < T(0) ? static_cast<T>(-x) : x;
    case UnaryOp::reciprocal:
      return static_cast<T>(1 / v);
    case UnaryOp::floor:
      return static_cast<T>(std::floor(v));
    case UnaryOp::ceil:
      return static_cast<T>(std::ceil(v));
    case UnaryOp::round:
      // Halves go to even under the default rounding mode, which nearbyint follows: 2.5 rounds to
      // 2 and 3.5 rounds to 4.
      return static_cast<T>(std::nearbyint(v));  // halves to even
    case UnaryOp::sin:
      return static_cast<T>(std::sin(v));
    case UnaryOp::cos:
      return static_cast<T>(std::cos(v));
    case UnaryOp::tan:
      return static_cast<T>(std::tan(v));
    case UnaryOp::asin:
      return static_cast<T>(std::asin(v));
    case UnaryOp::acos:
      return static_cast<T>(std::acos(v));
    case UnaryOp::atan:
      return static_cast<T>(std::atan(v));
    case UnaryOp::sinh:
      return static_cast<T>(std::sinh(v));
    case UnaryOp::cosh:
      return static_cast<T>(std::cosh(v));
    case UnaryOp::asinh:
      return static_cast<T>(std::asinh(v));
    case UnaryOp::acosh:
      return static_cast<T>(std::acosh(v));
    case UnaryOp::atanh:
      return static_cast<T>(std::atanh(v));
    case UnaryOp::sign:
      return static_cast<T>(v > 0 ? 1 : (v < 0 ? -1 : 0));
    case UnaryOp::softplus:
      // For positive v, writing the result as v + log1p(exp(-v)) keeps exp from overflowing. For
      // example, v = 100 would make exp(100) infinite in float32.
      return static_cast<T>(v > 0 ? v + std::log1p(std::exp(-v)) : std::log1p(std::exp(v)));
    case UnaryOp::softsign:
      return static_cast<T>(v / (1 + std::fabs(v)));
    case UnaryOp::elu:
      return static_cast<T>(v >= 0 ? v : p.alpha * (std::exp(v) - 1));
    case UnaryOp::celu:
      return static_cast<T>(std::max<F>(0, v) + std::min<F>(0, p.alpha * (std::exp(v / p.alpha) - 1)));
    case UnaryOp::selu:
      // selu is gamma * v above zero and gamma * alpha * (exp(v) - 1) at or below zero.
      return static_cast<T>(v > 0 ? p.gamma * v : p.gamma * (p.alpha * std::exp(v) - p.alpha));
    case UnaryOp::hardSigmoid:
      // alpha * v + beta, clamped to [0, 1].
      return static_cast<T>(std::max<F>(0, std::min<F>(1, p.alpha * v + p.beta)));
    case UnaryOp::hardSwish:
      return static_cast<T>(v * std::max<F>(0, std::min<F>(1, v / 6 + F(0.5))));
    case UnaryOp::thresholdedRelu:
      return static_cast<T>(v > p.alpha ? v : 0);
    case UnaryOp::mish:
      // Above 20, softplus(v) is taken as v itself. This avoids exp overflowing for large inputs,
      // and tanh is already 1 in double there.
      return static_cast<T>(v * std::tanh(v > 20 ? v : std::log1p(std::exp(v))));
    case UnaryOp::gelu:
      // Exact GELU: the constant is 1/sqrt(2), scaling v for erf.
      return static_cast<T>(0.5 * v * (1 + std::erf(v * 0.70710678118654752)));
    case UnaryOp::geluTanh:
      // Tanh approximation of GELU: the constant is sqrt(2/pi), with the cubic coefficient
      // 0.044715.
      return static_cast<T>(0.5 * v * (1 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v))));
    case UnaryOp::not_:
      // Gives 1 for zero and 0 for anything else.
      return static_cast<T>(x == T(0));
    case UnaryOp::identity:
      return x;
    default:
      return x;
  }
}

class UnaryKernel final : public Kernel {
 public:
  UnaryKernel(UnaryOp op, UnaryParams params) : op_(op), params_(params) {}
  // Special cases are handled first: isNaN/isInf (bool output), Not (bool to bool) and float16
  // (float32 detour). The rest computes in place when the input buffer can be reused.
  void run(KernelContext& ctx) const override {
    Tensor x = ctx.input(0);
    // These run serially and accept only floating types; float16 is widened first.
    if (op_ == UnaryOp::isNaN || op_ == UnaryOp::isInf) {
      if (x.type() == ElementType::float16) x = kernels::toFloat32(x);
      Tensor& out = ctx.output(0, ElementType::bool_, x.shape());
      auto* o = out.data<std::uint8_t>();
      kernels::dispatchFloat(x.type(), "X", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* in = x.data<T>();
        for (std::int64_t i = 0; i < x.count(); ++i) {
          const T v = in[i];
          // For isInf, the detect flags filter the sign. With detect_negative=0, -inf gives 0
          // while +inf gives 1.
          o[i] = op_ == UnaryOp::isNaN ? std::isnan(v)
                                       : (std::isinf(v) && ((v > 0 && params_.detectPositive) ||
                                                            (v < 0 && params_.detectNegative)));
        }
      });
      return;
    }
    if (op_ == UnaryOp::not_) {
      // Not accepts only bool inputs; any other type is rejected.
      requireType(x, ElementType::bool_, "X");
      Tensor& out = ctx.output(0, ElementType::bool_, x.shape());
      const auto* in = x.data<std::uint8_t>();
      auto* o = out.data<std::uint8_t>();
      for (std::int64_t i = 0; i < x.count(); ++i) o[i] = !in[i];
      return;
    }
    const bool half = x.type() == ElementType::float16;
    if (half) {
      Tensor f = kernels::toFloat32(x);
      Tensor out(ElementType::float32, f.shape());
      compute(f, out);
      ctx.setOutput(0, kernels::toFloat16(out));
      return;
    }
    // In-place reuse works because each element is read before it is written at the same index.
    Tensor* out = ctx.reuseInputAsOutput(0, 0, x.shape());
    if (!out) out = &ctx.output(0, x.type(), x.shape());
    compute(x, *out);
  }

 private:
  // float32 goes to a vector array routine when one exists. If not, abs and leakyRelu get
  // dedicated loops, and everything else uses applyUnary in parallel. Other types run serially
  // through dispatchNumeric.
  void compute(const Tensor& x, Tensor& out) const {
    const std::int64_t n = x.count();
    if (x.type() == ElementType::float32) {
      const float* in = x.data<float>();
      float* o = out.data<float>();
      // This is set only for ops that have a whole-array float32 routine; null means falling back
      // to the loops below.
      void (*bulk)(const float*, float*, std::size_t) = nullptr;
      switch (op_) {
        case UnaryOp::exp:
          bulk = kernels::expArray;
          break;
        case UnaryOp::erf:
          bulk = kernels::erfArray;
          break;
        case UnaryOp::tanh:
          bulk = kernels::tanhArray;
          break;
        case UnaryOp::sigmoid:
          bulk = kernels::sigmoidArray;
          break;
        case UnaryOp::relu:
          bulk = kernels::reluArray;
          break;
        case UnaryOp::gelu:
          bulk = kernels::geluArray;
          break;
        case UnaryOp::geluTanh:
          bulk = kernels::geluTanhArray;
          break;
        default:
          break;
      }
      if (bulk) {
        parallelForElements(
            n, [&](std::int64_t s, std::int64_t e) { bulk(in + s, o + s, static_cast<std::size_t>(e - s)); });
        return;
      }
      // Loops of their own for the cheap functions a convolutional front applies to long signals: the
      // compiler keeps them in vector registers, where the general switch costs more than the memory.
      if (op_ == UnaryOp::abs) {
        parallelForElements(n, [&](std::int64_t s, std::int64_t e) {
          for (std::int64_t i = s; i < e; ++i) o[i] = std::fabs(in[i]);
        });
        return;
      }
      if (op_ == UnaryOp::leakyRelu) {
        const float alpha = params_.alpha;
        parallelForElements(n, [&](std::int64_t s, std::int64_t e) {
          for (std::int64_t i = s; i < e; ++i) o[i] = in[i] >= 0.0f ? in[i] : alpha * in[i];
        });
        return;
      }
      const UnaryOp op = op_;
      const UnaryParams p = params_;
      parallelForElements(n, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t i = s; i < e; ++i) o[i] = applyUnary(op, in[i], p);
      });
      return;
    }
    // Identity on bool is a byte copy, taken before the numeric dispatch.
    if (x.type() == ElementType::bool_ && op_ == UnaryOp::identity) {
      std::copy_n(x.data<std::uint8_t>(), n, out.data<std::uint8_t>());
      return;
    }
    // The non-float32 path runs serially, one applyUnary call per element.
    kernels::dispatchNumeric(x.type(), "X", [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* in = x.data<T>();
      T* o = out.data<T>();
      for (std::int64_t i = 0; i < n; ++i) o[i] = applyUnary(op_, in[i], params_);
    });
  }
  UnaryOp op_;
  UnaryParams params_;
};

class IdentityKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override { ctx.setOutput(0, ctx.input(0)); }
};

// Dropout at inference: the input, and an all-true mask when asked for.
class DropoutKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    // Training is rejected only when a non-empty training_mode input is nonzero and a ratio input
    // is present and nonzero. With a ratio of 0, training mode still just passes the input
    // through.
    if (ctx.hasInput(2) && ctx.input(2).count() && ctx.input(2).valueAsDouble(0) != 0 && ctx.hasInput(1) &&
        ctx.input(1).valueAsDouble(0) != 0)
      throw UnsupportedError("training mode");
    ctx.setOutput(0, x);
    if (ctx.wantsOutput(1)) {
      Tensor& mask = ctx.output(1, ElementType::bool_, x.shape());
      // The mask is all ones, with 1 meaning each element was kept.
      std::fill_n(mask.data<std::uint8_t>(), mask.count(), 1);
    }
  }
};

class ClipKernel final : public Kernel {
 public:
  ClipKernel(bool fromAttributes, float min, float max) : attributes_(fromAttributes), min_(min), max_(max) {}
  void run(KernelContext& ctx) const override {
    Tensor x = ctx.input(0);
    const bool half = x.type() == ElementType::float16;
    if (half) x = kernels::toFloat32(x);
    // A fresh output is used, so the input buffer is never written.
    Tensor out(x.type(), x.shape());
    kernels::dispatchNumeric(x.type(), "input", [&](auto tag) {
      using T = typename decltype(tag)::type;
      // Defaults span T's full range, so a missing bound clips nothing.
      T lo = std::numeric_limits<T>::lowest(), hi = std::numeric_limits<T>::max();
      if (attributes_) {
        // Attribute bounds are clamped to T's range before the cast. For int8, the float lowest
        // default becomes -128 rather than an out-of-range conversion.
        lo = static_cast<T>(std::max<double>(min_, static_cast<double>(lo)));
        hi = static_cast<T>(std::min<double>(max_, static_cast<double>(hi)));
      } else {
        // For opset 11 and later, bounds come from inputs 1 and 2. An absent or empty tensor
        // leaves that side unbounded, and only element 0 is read.
        if (ctx.hasInput(1) && ctx.input(1).count()) lo = static_cast<T>(ctx.input(1).valueAsDouble(0));
        if (ctx.hasInput(2) && ctx.input(2).count()) hi = static_cast<T>(ctx.input(2).valueAsDouble(0));
      }
      const T* in = x.data<T>();
      T* o = out.data<T>();
      for (std::int64_t i = 0; i < x.count(); ++i) o[i] = in[i] < lo ? lo : (in[i] > hi ? hi : in[i]);
    });
    ctx.setOutput(0, half ? kernels::toFloat16(out) : out);
  }

 private:
  bool attributes_;
  // These are read only when attributes_ is set, which is the opset-below-11 form.
  float min_, max_;
};

class WhereKernel final : public Kernel {
 public:
  // Selects X or Y per element under the condition, broadcasting all three inputs together.
  void run(KernelContext& ctx) const override {
    const Tensor& c = ctx.input(0);
    const Tensor& x = ctx.input(1);
    const Tensor& y = ctx.input(2);
    requireType(c, ElementType::bool_, "condition");
    // X and Y must share a type; the output takes X's type.
    if (x.type() != y.type()) throw KernelError("X and Y types differ");
    const Shape* shapes[] = {&c.shape(), &x.shape(), &y.shape()};
    Shape shape = kernels::broadcastShapes(std::span<const Shape* const>(shapes, 3));
    Tensor& out = ctx.output(0, x.type(), shape);
    BroadcastPlan<3> plan(shape, {&c.shape(), &x.shape(), &y.shape()});
    // The element values are only copied, never computed on.
    kernels::dispatchBySize(x.type(), "X", [&](auto tag) {
      using T = typename decltype(tag)::type;
      const auto* pc = c.data<std::uint8_t>();
      const T* px = x.data<T>();
      const T* py = y.data<T>();
      T* po = out.data<T>();
      parallelForElements(
          plan.outerCount(),
          [&](std::int64_t s, std::int64_t e) {
            plan.forRuns(s, e,
                         [&](std::int64_t o, const std::array<std::int64_t, 3>& off,
                             const std::array<std::int64_t, 3>& st, std::int64_t len) {
                           for (std::int64_t i = 0; i < len; ++i)
                             po[o + i] =
                                 pc[off[0] + i * st[0]] ? px[off[1] + i * st[1]] : py[off[2] + i * st[2]];
                         });
          },
          std::max<std::int64_t>(1, kGrain / plan.inner()));
    });
  }
};

class CastKernel final : public Kernel {
 public:
  explicit CastKernel(ElementType to) : to_(to) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    // When the input already has the target type, it becomes the output directly and no conversion
    // runs.
    if (x.type() == to_) {
      ctx.setOutput(0, x);
      return;
    }
    Tensor& out = ctx.output(0, to_, x.shape());
    kernels::castInto(x, out);
  }

 private:
  ElementType to_;
};

class CastLikeKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    // Only input 1's element type is used; its values are not read.
    ctx.setOutput(0, kernels::castTensor(ctx.input(0), ctx.input(1).type()));
  }
};

}  // namespace

// Maps each operator name to a factory that reads the node's attributes and builds a kernel.
void registerElementwiseOperators(OperatorRegistry& r) {
  auto binary = [&](const char* name, BinaryOp op) {
    r.add(name, [op](const NodeInfo&) { return std::make_unique<BinaryKernel>(op); });
  };
  binary("Add", BinaryOp::add);
  binary("Sub", BinaryOp::sub);
  binary("Mul", BinaryOp::mul);
  binary("Div", BinaryOp::div);
  binary("Pow", BinaryOp::pow);
  binary("PRelu", BinaryOp::prelu);
  binary("Equal", BinaryOp::equal);
  binary("Less", BinaryOp::less);
  binary("Greater", BinaryOp::greater);
  binary("LessOrEqual", BinaryOp::lessEqual);
  binary("GreaterOrEqual", BinaryOp::greaterEqual);
  binary("And", BinaryOp::and_);
  binary("Or", BinaryOp::or_);
  binary("Xor", BinaryOp::xor_);
  binary("BitwiseAnd", BinaryOp::bitAnd);
  binary("BitwiseOr", BinaryOp::bitOr);
  binary("BitwiseXor", BinaryOp::bitXor);
  // The fmod attribute selects the truncating remainder; without it, or when it is 0, the
  // remainder takes the divisor's sign.
  r.add("Mod", [](const NodeInfo& n) {
    return std::make_unique<BinaryKernel>(n.getInt("fmod", 0) ? BinaryOp::fmod : BinaryOp::mod);
  });
  // Sum and Mean both fold with add; only Mean's flag triggers the final division.
  auto variadic = [&](const char* name, BinaryOp op, bool mean) {
    r.add(name, [op, mean](const NodeInfo&) { return std::make_unique<VariadicKernel>(op, mean); });
  };
  variadic("Max", BinaryOp::max, false);
  variadic("Min", BinaryOp::min, false);
  variadic("Sum", BinaryOp::add, false);
  variadic("Mean", BinaryOp::add, true);

  auto unary = [&](const char* name, UnaryOp op) {
    r.add(name, [op](const NodeInfo&) { return std::make_unique<UnaryKernel>(op, UnaryParams{}); });
  };
  unary("Sqrt", UnaryOp::sqrt);
  unary("Exp", UnaryOp::exp);
  unary("Log", UnaryOp::log);
  unary("Erf", UnaryOp::erf);
  unary("Tanh", UnaryOp::tanh);
  unary("Sigmoid", UnaryOp::sigmoid);
  unary("Relu", UnaryOp::relu);
  unary("Neg", UnaryOp::neg);
  unary("Abs", UnaryOp::abs);
  unary("Reciprocal", UnaryOp::reciprocal);
  unary("Floor", UnaryOp::floor);
  unary("Ceil", UnaryOp::ceil);
  unary("Round", UnaryOp::round);
  unary("Sin", UnaryOp::sin);
  unary("Cos", UnaryOp::cos);
  unary("Tan", UnaryOp::tan);
  unary("Asin", UnaryOp::asin);
  unary("Acos", UnaryOp::acos);
  unary("Atan", UnaryOp::atan);
  unary("Sinh", UnaryOp::sinh);
  unary("Cosh", UnaryOp::cosh);
  unary("Asinh", UnaryOp::asinh);
  unary("Acosh", UnaryOp::acosh);
  unary("Atanh", UnaryOp::atanh);
  unary("Sign", UnaryOp::sign);
  unary("Softplus", UnaryOp::softplus);
  unary("Softsign", UnaryOp::softsign);
  unary("HardSwish", UnaryOp::hardSwish);
  unary("Mish", UnaryOp::mish);
  unary("Not", UnaryOp::not_);
  r.add("IsNaN",
        [](const NodeInfo&) { return std::make_unique<UnaryKernel>(UnaryOp::isNaN, UnaryParams{}); });
  r.add("IsInf", [](const NodeInfo& n) {
    UnaryParams p;
    // Both signs are detected unless an attribute turns one off.
    p.detectPositive = n.getInt("detect_positive", 1) != 0;
    p.detectNegative = n.getInt("detect_negative", 1) != 0;
    return std::make_unique<UnaryKernel>(UnaryOp::isInf, p);
  });
  // The given alpha is the default used when the node has no alpha attribute.
  auto withAlpha = [&](const char* name, UnaryOp op, float alpha) {
    r.add(name, [op, alpha](const NodeInfo& n) {
      UnaryParams p;
      p.alpha = n.getFloat("alpha", alpha);
      return std::make_unique<UnaryKernel>(op, p);
    });
  };
  withAlpha("LeakyRelu", UnaryOp::leakyRelu, 0.01f);
  withAlpha("Elu", UnaryOp::elu, 1.0f);
  withAlpha("Celu", UnaryOp::celu, 1.0f);
  withAlpha("ThresholdedRelu", UnaryOp::thresholdedRelu, 1.0f);
  r.add("Selu", [](const NodeInfo& n) {
    UnaryParams p;
    // These defaults are the standard SELU constants, written at float precision.
    p.alpha = n.getFloat("alpha", 1.67326319217681884765625f);
    p.gamma = n.getFloat("gamma", 1.05070102214813232421875f);
    return std::make_unique<UnaryKernel>(UnaryOp::selu, p);
  });
  r.add("HardSigmoid", [](const NodeInfo& n) {
    UnaryParams p;
    p.alpha = n.getFloat("alpha", 0.2f);
    p.beta = n.getFloat("beta", 0.5f);
    return std::make_unique<UnaryKernel>(UnaryOp::hardSigmoid, p);
  });
  // GELU (a standard operator from opset 20; the executor's fusion produces it for older exports too).
  auto gelu = [](const NodeInfo& n) {
    // Only "none" and "tanh" are accepted; "tanh" selects the approximate form.
    const std::string approximate = n.getString("approximate", "none");
    if (approximate != "none" && approximate != "tanh") throw UnsupportedError("approximate=" + approximate);
    return std::make_unique<UnaryKernel>(approximate == "tanh" ? UnaryOp::geluTanh : UnaryOp::gelu,
                                         UnaryParams{});
  };
  r.add("Gelu", gelu);
  // The same factory also serves the custom-domain Gelu.
  r.addInDomain("tonwick", "Gelu", gelu);
  r.addInDomain("tonwick", "MulSigmoid", [](const NodeInfo& n) {
    // The kernel gets an axis only when the attribute exists; otherwise it takes two inputs.
    return std::make_unique<MulSigmoidKernel>(
        n.has("halvesAxis") ? std::optional<std::int64_t>(n.getInt("halvesAxis", 0)) : std::nullopt);
  });
  r.add("Identity", [](const NodeInfo&) { return std::make_unique<IdentityKernel>(); });
  // The check runs at build time: a training_mode input that is not constant, or is constant but
  // nonzero, is refused. DropoutKernel checks the runtime values again.
  r.add("Dropout", [](const NodeInfo& n) {
    // Inference only: a training_mode input must be a constant false.
    if (n.hasInput(2) && (!n.constantInput(2) || n.constantInput(2)->valueAsDouble(0) != 0))
      throw UnsupportedError("training mode");
    return std::make_unique<DropoutKernel>();
  });
  r.add("Clip", [](const NodeInfo& n) {
    // Before opset 11, bounds are attributes with float-range defaults. Later opsets read them
    // from inputs, and the 0 values passed here are unused.
    if (n.opset < 11)
      return std::make_unique<ClipKernel>(true, n.getFloat("min", std::numeric_limits<float>::lowest()),
                                          n.getFloat("max", std::numeric_limits<float>::max()));
    return std::make_unique<ClipKernel>(false, 0.f, 0.f);
  });
  r.add("Where", [](const NodeInfo&) { return std::make_unique<WhereKernel>(); });
  r.add("Cast", [](const NodeInfo& n) {
    // The integer `to` attribute is taken directly as an ElementType value.
    const auto to = static_cast<ElementType>(n.requireInt("to"));
    // Target types whose element size is reported as 0 are refused at build time.
    if (elementByteSize(to) == 0) throw UnsupportedError("cast to " + elementTypeName(to));
    return std::make_unique<CastKernel>(to);
  });
  r.add("CastLike", [](const NodeInfo&) { return std::make_unique<CastLikeKernel>(); });
}

}  // namespace ml::onnx

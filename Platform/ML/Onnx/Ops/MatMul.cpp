// Matrix products: MatMul (numpy semantics, batched with broadcasting), Gemm, and the executor's fused
// tonwick.FusedMatMul: op(A) x op(B) * alpha (+ bias) (+ activation), where each operand may be a permuted
// view of its input (a Transpose folded into the product: GEMM reads through strides instead of a copy).

#include <algorithm>
#include <cstring>

#include "Platform/ML/Onnx/Kernels/Broadcast.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Kernels/Gemm.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

using kernels::MatrixView;

// The logical view of an operand: shape and element strides after an optional permutation.
struct OperandView {
  Shape shape;
  std::vector<std::int64_t> strides;
};

OperandView viewOf(const Tensor& t, const std::vector<std::int64_t>& perm) {
  OperandView v;
  std::vector<std::int64_t> dense(t.rank(), 1);
  for (std::size_t i = t.rank(); i-- > 1;) dense[i - 1] = dense[i] * t.shape()[i];
  if (perm.empty()) {
    v.shape = t.shape();
    v.strides = dense;
    return v;
  }
  if (perm.size() != t.rank()) throw KernelError("permutation of rank " + std::to_string(perm.size()) + " for an operand of rank " + std::to_string(t.rank()));
  for (auto p : perm) {
    if (p < 0 || p >= static_cast<std::int64_t>(t.rank())) throw KernelError("invalid permutation");
    v.shape.push_back(t.shape()[static_cast<std::size_t>(p)]);
    v.strides.push_back(dense[static_cast<std::size_t>(p)]);
  }
  return v;
}

enum class Activation { none, relu, gelu };

struct ProductSpec {
  std::vector<std::int64_t> permA, permB;
  bool transA = false, transB = false;  // swap the last two (logical) dims of the operand
  float alpha = 1.0f;
  Activation activation = Activation::none;
};

// Batched float32 product with broadcasting over leading dims. bias (may be null) has N elements.
void floatProduct(KernelContext& ctx, const Tensor& a, const Tensor& b, const float* bias, std::int64_t biasCount,
                  const ProductSpec& spec) {
  OperandView va = viewOf(a, spec.permA), vb = viewOf(b, spec.permB);
  const bool aVector = va.shape.size() == 1, bVector = vb.shape.size() == 1;
  if (aVector) {
    va.shape.insert(va.shape.begin(), 1);
    va.strides.insert(va.strides.begin(), 0);
  }
  if (bVector) {
    vb.shape.push_back(1);
    vb.strides.push_back(0);
  }
  if (va.shape.size() < 2 || vb.shape.size() < 2) throw KernelError("MatMul operands must have rank >= 1");
  if (spec.transA) {
    std::swap(va.shape[va.shape.size() - 1], va.shape[va.shape.size() - 2]);
    std::swap(va.strides[va.strides.size() - 1], va.strides[va.strides.size() - 2]);
  }
  if (spec.transB) {
    std::swap(vb.shape[vb.shape.size() - 1], vb.shape[vb.shape.size() - 2]);
    std::swap(vb.strides[vb.strides.size() - 1], vb.strides[vb.strides.size() - 2]);
  }
  const std::int64_t m = va.shape[va.shape.size() - 2], k = va.shape.back();
  const std::int64_t k2 = vb.shape[vb.shape.size() - 2], n = vb.shape.back();
  if (k != k2)
    throw KernelError("operand shapes " + shapeString(a.shape()) + " and " + shapeString(b.shape()) + " do not multiply");
  if (bias && biasCount != n && biasCount != 1) throw KernelError("bias of " + std::to_string(biasCount) + " values for " + std::to_string(n) + " columns");
  Shape batchA(va.shape.begin(), va.shape.end() - 2), batchB(vb.shape.begin(), vb.shape.end() - 2);
  Shape batch = kernels::broadcastShapes(batchA, batchB);
  Shape outShape = batch;
  if (!aVector) outShape.push_back(m);
  if (!bVector) outShape.push_back(n);
  Tensor& out = ctx.output(0, ElementType::float32, outShape);
  float* c = out.data<float>();
  const std::int64_t batches = shapeCount(batch);
  if (batches == 0 || m == 0 || n == 0) return;

  // Per-batch base offsets of A and B (broadcast dims have stride 0).
  auto batchOffsets = [&](const Shape& own, const std::vector<std::int64_t>& strides) {
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(batches), 0);
    const std::size_t rank = batch.size(), ownRank = own.size();
    for (std::int64_t bi = 0; bi < batches; ++bi) {
      std::int64_t rem = bi, off = 0;
      for (std::size_t d = rank; d-- > 0;) {
        const std::int64_t idx = rem % batch[d];
        rem /= batch[d];
        const std::size_t od = d + ownRank - rank;
        if (d + ownRank >= rank && own[od] != 1) off += idx * strides[od];
      }
      offsets[static_cast<std::size_t>(bi)] = off;
    }
    return offsets;
  };
  const auto offA = batchOffsets(batchA, va.strides);
  const auto offB = batchOffsets(batchB, vb.strides);

  MatrixView ma{a.data<float>(), m, k, va.strides[va.strides.size() - 2], va.strides.back()};
  MatrixView mb{b.data<float>(), k, n, vb.strides[vb.strides.size() - 2], vb.strides.back()};
  // Views GEMM cannot read directly are copied once into a dense layout.
  Tensor denseA, denseB;
  auto densify = [&](const Tensor& t, const OperandView& v, MatrixView& mv, Tensor& holder) {
    if (kernels::isBlasCompatible(mv)) return;
    holder = ctx.temporary(ElementType::float32, v.shape);
    float* dst = holder.data<float>();
    const std::int64_t total = holder.count();
    const std::size_t rank = v.shape.size();
    for (std::int64_t i = 0; i < total; ++i) {
      std::int64_t rem = i, off = 0;
      for (std::size_t d = rank; d-- > 0;) {
        off += (rem % v.shape[d]) * v.strides[d];
        rem /= v.shape[d];
      }
      dst[i] = t.data<float>()[off];
    }
    mv.data = dst;
    mv.rowStride = v.shape.back();
    mv.colStride = 1;
    return;
  };
  std::vector<std::int64_t> offA2 = offA, offB2 = offB;
  if (!kernels::isBlasCompatible(ma)) {
    densify(a, va, ma, denseA);
    Shape dense(va.shape);
    std::vector<std::int64_t> ds(dense.size(), 1);
    for (std::size_t i = dense.size(); i-- > 1;) ds[i - 1] = ds[i] * dense[i];
    OperandView dv{dense, ds};
    offA2 = batchOffsets(batchA, dv.strides);
  }
  if (!kernels::isBlasCompatible(mb)) {
    densify(b, vb, mb, denseB);
    Shape dense(vb.shape);
    std::vector<std::int64_t> ds(dense.size(), 1);
    for (std::size_t i = dense.size(); i-- > 1;) ds[i - 1] = ds[i] * dense[i];
    offB2 = batchOffsets(batchB, ds);
  }

  float beta = 0.0f;
  if (bias) {
    beta = 1.0f;
    const std::int64_t rows = batches * m;
    parallelFor(rows, std::max<std::int64_t>(1, 65536 / n), [&](std::int64_t s, std::int64_t e) {
      for (std::int64_t r = s; r < e; ++r) {
        if (biasCount == 1) std::fill_n(c + r * n, n, bias[0]);
        else std::memcpy(c + r * n, bias, static_cast<std::size_t>(n) * sizeof(float));
      }
    });
  }
  const std::size_t threads = ScopedThreadLimit::current() ? std::min(ScopedThreadLimit::current(), ThreadPool::shared().threadCount())
                                                            : ThreadPool::shared().threadCount();
  auto one = [&](std::int64_t bi, bool parallel) {
    MatrixView pa = ma, pb = mb;
    pa.data += offA2[static_cast<std::size_t>(bi)];
    pb.data += offB2[static_cast<std::size_t>(bi)];
    kernels::gemm(pa, pb, c + bi * m * n, n, spec.alpha, beta, parallel);
  };
  if (batches >= static_cast<std::int64_t>(threads) && batches > 1) {
    parallelFor(batches, 1, [&](std::int64_t s, std::int64_t e) {
      for (std::int64_t bi = s; bi < e; ++bi) one(bi, false);
    });
  } else {
    for (std::int64_t bi = 0; bi < batches; ++bi) one(bi, true);
  }
  if (spec.activation != Activation::none) {
    const std::int64_t total = out.count();
    parallelFor(total, 1 << 15, [&](std::int64_t s, std::int64_t e) {
      if (spec.activation == Activation::gelu) {
        kernels::geluArray(c + s, c + s, static_cast<std::size_t>(e - s));
      } else {
        for (std::int64_t i = s; i < e; ++i) c[i] = c[i] > 0 ? c[i] : 0;
      }
    });
  }
}

// Plain loops for the types BLAS does not cover (integers), numpy semantics without permutations.
template <class T>
void naiveProduct(KernelContext& ctx, const Tensor& a, const Tensor& b) {
  Shape sa = a.shape(), sb = b.shape();
  const bool aVector = sa.size() == 1, bVector = sb.size() == 1;
  if (aVector) sa.insert(sa.begin(), 1);
  if (bVector) sb.push_back(1);
  const std::int64_t m = sa[sa.size() - 2], k = sa.back(), n = sb.back();
  if (sb[sb.size() - 2] != k) throw KernelError("operand shapes " + shapeString(a.shape()) + " and " + shapeString(b.shape()) + " do not multiply");
  Shape ba(sa.begin(), sa.end() - 2), bb(sb.begin(), sb.end() - 2);
  Shape batch = kernels::broadcastShapes(ba, bb);
  Shape outShape = batch;
  if (!aVector) outShape.push_back(m);
  if (!bVector) outShape.push_back(n);
  Tensor& out = ctx.output(0, a.type(), outShape);
  Shape fa = ba, fb = bb;
  fa.push_back(m * k);
  fb.push_back(k * n);
  Shape full = batch;
  full.push_back(1);
  kernels::BroadcastPlan<2> plan(batch.empty() ? Shape{1} : batch, {&ba, &bb});
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  T* pc = out.data<T>();
  const std::int64_t batches = shapeCount(batch);
  std::int64_t bi = 0;
  plan.forRuns(0, plan.outerCount(), [&](std::int64_t, const std::array<std::int64_t, 2>& off, const std::array<std::int64_t, 2>& st, std::int64_t len) {
    for (std::int64_t r = 0; r < len && bi < batches; ++r, ++bi) {
      const T* x = pa + (off[0] + r * st[0]) * m * k;
      const T* y = pb + (off[1] + r * st[1]) * k * n;
      T* z = pc + bi * m * n;
      for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
          T s = 0;
          for (std::int64_t q = 0; q < k; ++q) s = static_cast<T>(s + x[i * k + q] * y[q * n + j]);
          z[i * n + j] = s;
        }
    }
  });
}

class MatMulKernel final : public Kernel {
public:
  explicit MatMulKernel(ProductSpec spec, bool fused) : spec_(std::move(spec)), fused_(fused) {}
  void run(KernelContext& ctx) const override {
    Tensor a = ctx.input(0), b = ctx.input(1);
    if (a.type() != b.type()) throw KernelError("operand types differ");
    const Tensor* bias = fused_ ? ctx.optionalInput(2) : nullptr;
    if (a.type() == ElementType::float32) {
      floatProduct(ctx, a, b, bias ? bias->data<float>() : nullptr, bias ? bias->count() : 0, spec_);
      return;
    }
    if (a.type() == ElementType::float16) {
      // Compute in float32; the result goes back to float16.
      Tensor fa = kernels::toFloat32(a), fb = kernels::toFloat32(b);
      Tensor fbias = bias ? kernels::castTensor(*bias, ElementType::float32) : Tensor();
      struct Capture final : KernelContext {
        KernelContext& inner;
        Tensor result;
        explicit Capture(KernelContext& c) : inner(c) {}
        std::size_t inputCount() const override { return inner.inputCount(); }
        bool hasInput(std::size_t i) const override { return inner.hasInput(i); }
        const Tensor& input(std::size_t i) const override { return inner.input(i); }
        std::size_t outputCount() const override { return 1; }
        bool wantsOutput(std::size_t) const override { return true; }
        Tensor& output(std::size_t, ElementType type, Shape shape) override { return result = Tensor(type, std::move(shape)); }
        void setOutput(std::size_t, Tensor t) override { result = std::move(t); }
        Tensor temporary(ElementType type, Shape shape) override { return inner.temporary(type, std::move(shape)); }
        Tensor* reuseInputAsOutput(std::size_t, std::size_t, Shape) override { return nullptr; }
      } capture(ctx);
      floatProduct(capture, fa, fb, bias ? fbias.data<float>() : nullptr, bias ? fbias.count() : 0, spec_);
      ctx.setOutput(0, kernels::toFloat16(capture.result));
      return;
    }
    if (!spec_.permA.empty() || !spec_.permB.empty() || spec_.transA || spec_.transB || bias || spec_.alpha != 1.0f)
      throw UnsupportedError("fused product of type " + elementTypeName(a.type()));
    switch (a.type()) {
      case ElementType::float64: return doubleProduct(ctx, a, b);
      case ElementType::int32: return naiveProduct<std::int32_t>(ctx, a, b);
      case ElementType::int64: return naiveProduct<std::int64_t>(ctx, a, b);
      case ElementType::uint32: return naiveProduct<std::uint32_t>(ctx, a, b);
      case ElementType::uint64: return naiveProduct<std::uint64_t>(ctx, a, b);
      default: throw UnsupportedError("type " + elementTypeName(a.type()));
    }
  }

private:
  static void doubleProduct(KernelContext& ctx, const Tensor& a, const Tensor& b) {
    if (a.rank() == 2 && b.rank() == 2) {
      const std::int64_t m = a.dim(0), k = a.dim(1), n = b.dim(1);
      if (b.dim(0) != k) throw KernelError("operand shapes do not multiply");
      Tensor& out = ctx.output(0, ElementType::float64, {m, n});
      kernels::dgemm(false, false, m, n, k, 1.0, a.data<double>(), k, b.data<double>(), n, 0.0, out.data<double>(), n);
      return;
    }
    naiveProduct<double>(ctx, a, b);
  }
  ProductSpec spec_;
  bool fused_;
};

// Gemm: Y = alpha * op(A) op(B) + beta * C (C broadcast to [M, N]).
class GemmKernel final : public Kernel {
public:
  GemmKernel(bool transA, bool transB, float alpha, float beta) : transA_(transA), transB_(transB), alpha_(alpha), beta_(beta) {}
  void run(KernelContext& ctx) const override {
    Tensor a = ctx.input(0), b = ctx.input(1);
    const Tensor* c = ctx.optionalInput(2);
    const bool half = a.type() == ElementType::float16;
    if (half) {
      a = kernels::toFloat32(a);
      b = kernels::toFloat32(b);
    }
    if (a.rank() != 2 || b.rank() != 2) throw KernelError("Gemm operands must be matrices");
    const std::int64_t m = transA_ ? a.dim(1) : a.dim(0), k = transA_ ? a.dim(0) : a.dim(1);
    const std::int64_t n = transB_ ? b.dim(0) : b.dim(1);
    if ((transB_ ? b.dim(1) : b.dim(0)) != k) throw KernelError("operand shapes do not multiply");
    if (a.type() == ElementType::float64) {
      Tensor& out = ctx.output(0, ElementType::float64, {m, n});
      fillC<double>(c, out, m, n);
      kernels::dgemm(transA_, transB_, m, n, k, alpha_, a.data<double>(), a.dim(1), b.data<double>(), b.dim(1), c ? beta_ : 0.0,
                     out.data<double>(), n);
      return;
    }
    requireType(a, ElementType::float32, "A");
    Tensor result = half ? Tensor(ElementType::float32, {m, n}) : Tensor();
    Tensor& out = half ? result : ctx.output(0, ElementType::float32, {m, n});
    Tensor cf = c && c->type() == ElementType::float16 ? kernels::toFloat32(*c) : (c ? *c : Tensor());
    fillC<float>(c ? &cf : nullptr, out, m, n);
    MatrixView va{a.data<float>(), m, k, transA_ ? 1 : a.dim(1), transA_ ? a.dim(1) : 1};
    MatrixView vb{b.data<float>(), k, n, transB_ ? 1 : b.dim(1), transB_ ? b.dim(1) : 1};
    kernels::gemm(va, vb, out.data<float>(), n, alpha_, c ? beta_ : 0.0f, true);
    if (half) ctx.setOutput(0, kernels::toFloat16(result));
  }

private:
  template <class T>
  static void fillC(const Tensor* c, Tensor& out, std::int64_t m, std::int64_t n) {
    T* o = out.data<T>();
    if (!c) {
      std::fill_n(o, m * n, T(0));
      return;
    }
    Shape target{m, n};
    kernels::broadcastShapes(target, c->shape());
    const Shape& cs = c->shape();
    const std::int64_t rows = cs.size() == 2 ? cs[0] : 1, cols = cs.empty() ? 1 : cs.back();
    const T* pc = c->data<T>();
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < n; ++j) o[i * n + j] = pc[(rows == 1 ? 0 : i) * cols + (cols == 1 ? 0 : j)];
  }
  bool transA_, transB_;
  float alpha_, beta_;
};

}  // namespace

void registerMatMulOperators(OperatorRegistry& r) {
  r.add("MatMul", [](const NodeInfo&) { return std::make_unique<MatMulKernel>(ProductSpec{}, false); });
  r.add("Gemm", [](const NodeInfo& n) {
    return std::make_unique<GemmKernel>(n.getInt("transA", 0) != 0, n.getInt("transB", 0) != 0, n.getFloat("alpha", 1.0f),
                                        n.getFloat("beta", 1.0f));
  });
  // FusedMatMul(A, B [, bias]): attributes permA, permB (operand = Transpose(input, perm)), transA, transB,
  // alpha, activation ("", "relu", "gelu").
  r.addInDomain("tonwick", "FusedMatMul", [](const NodeInfo& n) {
    ProductSpec spec;
    spec.permA = n.getInts("permA");
    spec.permB = n.getInts("permB");
    spec.transA = n.getInt("transA", 0) != 0;
    spec.transB = n.getInt("transB", 0) != 0;
    spec.alpha = n.getFloat("alpha", 1.0f);
    const std::string act = n.getString("activation", "");
    spec.activation = act == "gelu" ? Activation::gelu : act == "relu" ? Activation::relu : Activation::none;
    if (!act.empty() && spec.activation == Activation::none) throw UnsupportedError("activation " + act);
    return std::make_unique<MatMulKernel>(spec, true);
  });
}

}  // namespace ml::onnx

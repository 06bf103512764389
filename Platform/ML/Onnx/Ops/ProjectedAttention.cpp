// tonwick.ProjectedAttention(Q, A, Wk, Wv [, bv]): attention of a few query rows over keys and values that
// are projections of one long sequence A [.., S, D] (a decoder's cross-attention over the encoder output):
//
//   K = A Wk, V = A Wv + bv, split into heads of d = Wk's columns / heads;
//   Y_h = softmax(alpha Q_h K_h^T) V_h for every head h.
//
// K and V are never made. With u_h = Wk_h Q_h^T (a D-vector per head and row), the scores are A u_h, and the
// weighted sum of V is (p_h A) Wv_h + bv_h (the weights p_h sum to one): per row, one pass over A for all
// heads and two small products with the weights, instead of the two S x D x D projections. A is read in
// place, all heads together, position by position.
//
// A may be float16 (an encoder output kept in half precision): it is widened as it is read, with the bits of
// the float32 form. Attributes: heads; alpha; permQ (empty: Q is [B, H, T, d]; {0, 2, 1, 3}: Q is [B, T, H,
// d]); mergeHeads (Y as [B, T, H, d] instead of [B, H, T, d]). A second output, when wanted, is the attention
// weights [B, H, T, S]. The fusion that makes this node is in Onnx/ProjectedAttention.cpp.

#include <algorithm>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/Copy.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Kernels/RowProduct.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx {
namespace {

// A constant weight as float32 values (float16 ones widened once, here), aligned to the cache line.
kernels::PanelVector<float> widened(const Tensor* t, const char* what) {
  if (!t || !t->rawData()) throw UnsupportedError(std::string(what) + " that is not a constant");
  kernels::PanelVector<float> out(static_cast<std::size_t>(t->count()));
  if (t->type() == ElementType::float32)
    std::copy_n(t->data<float>(), out.size(), out.begin());
  else if (t->type() == ElementType::float16)
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = halfToFloat(t->data<std::uint16_t>()[i]);
  else
    throw UnsupportedError(std::string(what) + " of type " + elementTypeName(t->type()));
  return out;
}

// The [cols, rows] transpose of a [rows, cols] matrix.
template <class T>
kernels::PanelVector<T> transposed(const T* m, std::int64_t rows, std::int64_t cols) {
  kernels::PanelVector<T> out(static_cast<std::size_t>(rows * cols));
  kernels::stridedCopy(m, out.data(), {cols, rows}, {1, cols}, sizeof(T));
  return out;
}

class ProjectedAttentionKernel final : public Kernel {
 public:
  explicit ProjectedAttentionKernel(const NodeInfo& n)
      : heads_(n.getInt("heads", 0)),
        alpha_(n.getFloat("alpha", 1.0f)),
        headsFirst_(n.getInts("permQ").empty()),
        merge_(n.getInt("mergeHeads", 0) != 0) {
    const Tensor* wk = n.constantInput(2);
    const Tensor* wv = n.constantInput(3);
    if (!wk || !wv || wk->rank() != 2 || wv->shape() != wk->shape())
      throw UnsupportedError("projection weights that are not two matching constant matrices");
    if (!headsFirst_ && n.getInts("permQ") != std::vector<std::int64_t>{0, 2, 1, 3})
      throw UnsupportedError("permQ other than {0, 2, 1, 3}");
    depth_ = wk->dim(0);
    width_ = wk->dim(1);
    if (heads_ <= 0 || width_ % heads_ != 0) throw UnsupportedError("heads that do not divide the width");
    // Float16 weights stay float16 (half the bytes a step reads), widened in registers as they are read.
    // The key weights are kept transposed ([width, depth]): a head's query then meets its rows of them one
    // after another, whole rows in order, with nothing left to add across lanes.
    if (wk->type() == ElementType::float16 && wv->type() == ElementType::float16 && wk->rawData() &&
        wv->rawData()) {
      wk16_ = transposed(wk->data<std::uint16_t>(), depth_, width_);
      wv16_.assign(wv->data<std::uint16_t>(), wv->data<std::uint16_t>() + wv->count());
    } else {
      wk_ = transposed(widened(wk, "Wk").data(), depth_, width_);
      wv_ = widened(wv, "Wv");
    }
    if (n.inputs.size() > 4 && !n.inputs[4].empty()) {
      bias_ = widened(n.constantInput(4), "bv");
      if (static_cast<std::int64_t>(bias_.size()) != width_) throw UnsupportedError("bias of another width");
    }
  }

  bool holdsConstantInput(std::size_t k) const override { return k >= 2 && k <= 4; }

  void run(KernelContext& ctx) const override {
    // Half-precision operands are computed in float32; the results go out in half precision.
    const bool half = ctx.input(0).type() == ElementType::float16;
    const Tensor q = half ? kernels::toFloat32(ctx.input(0)) : ctx.input(0);
    // A float16 sequence is read as it is, widened in registers (half the bytes of a float32 copy).
    const Tensor& a = ctx.input(1);
    requireType(q, ElementType::float32, "Q");
    if (a.type() != ElementType::float32 && a.type() != ElementType::float16)
      throw KernelError("A of type " + std::string(elementTypeName(a.type())));
    const std::int64_t h = heads_, d = width_ / heads_;
    if (q.rank() != 4 || q.dim(headsFirst_ ? 1 : 2) != h || q.dim(3) != d)
      throw KernelError("Q of shape " + shapeString(q.shape()) + " for " + std::to_string(h) + " heads of " +
                        std::to_string(d));
    if (a.rank() < 2 || a.shape().back() != depth_ || a.count() != a.dim(a.rank() - 2) * depth_)
      throw KernelError("A of shape " + shapeString(a.shape()) + " for weights of " + std::to_string(depth_) +
                        " rows");
    const std::int64_t batch = q.dim(0), t = q.dim(headsFirst_ ? 2 : 1), s = a.dim(a.rank() - 2);
    const Shape outShape = merge_ ? Shape{batch, t, h, d} : Shape{batch, h, t, d};
    Tensor halfY, halfWeights;  // float32 results converted at the end
    float* y = half ? (halfY = ctx.temporary(ElementType::float32, outShape)).data<float>()
                    : ctx.output(0, ElementType::float32, outShape).data<float>();
    float* weightsOut = nullptr;
    if (ctx.wantsOutput(1)) {
      const Shape shape{batch, h, t, s};
      weightsOut = half ? (halfWeights = ctx.temporary(ElementType::float32, shape)).data<float>()
                        : ctx.output(1, ElementType::float32, shape).data<float>();
    }
    auto finish = [&] {
      if (!half) return;
      ctx.setOutput(0, kernels::toFloat16(halfY));
      if (weightsOut) ctx.setOutput(1, kernels::toFloat16(halfWeights));
    };
    if (batch * t == 0 || s == 0) {
      std::fill_n(y, shapeCount(outShape), 0.0f);
      if (weightsOut) std::fill_n(weightsOut, batch * h * t * s, 0.0f);
      return finish();
    }
    // Element offsets of row (b, i) of head j in Q and in Y.
    auto at = [&](bool headsFirst, std::int64_t b, std::int64_t i, std::int64_t j) {
      return headsFirst ? ((b * h + j) * t + i) * d : ((b * t + i) * h + j) * d;
    };
    const float* qd = q.data<float>();
    const bool halfA = a.type() == ElementType::float16;
    const float* ad = halfA ? nullptr : a.data<float>();
    const std::uint16_t* ah = halfA ? a.data<std::uint16_t>() : nullptr;
    const kernels::KernelLevel level = kernels::kernelLevel();
    parallelFor(batch * t, 1, [&](std::int64_t begin, std::int64_t end) {
      thread_local std::vector<float> u, scores, sums, out, maxima, totals, inverse;
      thread_local std::vector<const float*> cq, ck, cw, cv;
      thread_local std::vector<const std::uint16_t*> ck16, cv16;
      thread_local std::vector<float*> cu, cs, cr, co;
      const auto uh = static_cast<std::size_t>(h);
      u.resize(uh * static_cast<std::size_t>(depth_));
      scores.resize(uh * static_cast<std::size_t>(s));
      sums.resize(uh * static_cast<std::size_t>(depth_));
      out.resize(uh * static_cast<std::size_t>(d));
      maxima.resize(uh);
      totals.resize(uh);
      inverse.resize(uh);
      for (auto* v : {&cq, &ck, &cw, &cv}) v->resize(uh);
      for (auto* v : {&ck16, &cv16}) v->resize(uh);
      for (auto* v : {&cu, &cs, &cr, &co}) v->resize(uh);
      for (std::int64_t row = begin; row < end; ++row) {
        const std::int64_t b = row / t, i = row % t;
        for (std::int64_t j = 0; j < h; ++j) {
          const auto uj = static_cast<std::size_t>(j);
          cq[uj] = qd + at(headsFirst_, b, i, j);
          if (wk16_.empty())
            ck[uj] = wk_.data() + j * d * depth_;
          else
            ck16[uj] = wk16_.data() + j * d * depth_;
          cu[uj] = u.data() + j * depth_;
          cs[uj] = scores.data() + j * s;
          cr[uj] = sums.data() + j * depth_;
          co[uj] = out.data() + j * d;
        }
        // u_h[c] = sum_k Wk[c, h d + k] q_h[k]: the head's query carried back through its key projection.
        if (wk16_.empty())
          kernels::headRowsTimesMatrix(level, h, cq.data(), d, ck.data(), depth_, depth_, cu.data());
        else
          kernels::headRowsTimesMatrix(level, h, cq.data(), d, ck16.data(), depth_, depth_, cu.data());
        if (alpha_ != 1.0f)
          for (float& x : u) x *= alpha_;
        // scores_h[p] = <A[p, :], u_h> and sums_h = exp-weights_h A, A read once for every head.
        if (halfA)
          kernels::sequenceAttention(level, h, ah, s, depth_, depth_, u.data(), scores.data(), maxima.data(),
                                     totals.data(), sums.data());
        else
          kernels::sequenceAttention(level, h, ad, s, depth_, depth_, u.data(), scores.data(), maxima.data(),
                                     totals.data(), sums.data());
        for (std::size_t j = 0; j < uh; ++j) {
          inverse[j] = totals[j] > 0 ? 1.0f / totals[j] : 0.0f;
          if (weightsOut) {
            float* w = weightsOut + ((b * h + static_cast<std::int64_t>(j)) * t + i) * s;
            const float sum = kernels::softmaxExpRow(cs[j], nullptr, static_cast<std::size_t>(s));
            const float scale = sum > 0 ? 1.0f / sum : 0.0f;
            for (std::int64_t p = 0; p < s; ++p) w[p] = cs[j][p] * scale;
          }
        }
        // out_h = sums_h Wv_h.
        for (std::int64_t j = 0; j < h; ++j) {
          cw[static_cast<std::size_t>(j)] = cr[static_cast<std::size_t>(j)];
          if (wv16_.empty())
            cv[static_cast<std::size_t>(j)] = wv_.data() + j * d;
          else
            cv16[static_cast<std::size_t>(j)] = wv16_.data() + j * d;
        }
        if (wv16_.empty())
          kernels::headRowsTimesMatrix(level, h, cw.data(), depth_, cv.data(), width_, d, co.data());
        else
          kernels::headRowsTimesMatrix(level, h, cw.data(), depth_, cv16.data(), width_, d, co.data());
        for (std::int64_t j = 0; j < h; ++j) {
          float* dst = y + at(!merge_, b, i, j);
          const float* src = co[static_cast<std::size_t>(j)];
          const float inv = inverse[static_cast<std::size_t>(j)];
          for (std::int64_t k = 0; k < d; ++k)
            dst[k] = src[k] * inv + (bias_.empty() ? 0.0f : bias_[static_cast<std::size_t>(j * d + k)]);
        }
      }
    });
    finish();
  }

 private:
  std::int64_t heads_;
  float alpha_;
  bool headsFirst_, merge_;
  std::int64_t depth_ = 0, width_ = 0;  // Wk and Wv are [depth, width] (Wk kept as its transpose)
  // Aligned to the cache line, as packed weights are.
  kernels::PanelVector<float> wk_, wv_;
  kernels::PanelVector<std::uint16_t> wk16_, wv16_;  // instead of wk_ and wv_ when the weights are float16
  kernels::PanelVector<float> bias_;
};

}  // namespace

void registerProjectedAttentionOperators(OperatorRegistry& r) {
  r.addInDomain("tonwick", "ProjectedAttention",
                [](const NodeInfo& n) { return std::make_unique<ProjectedAttentionKernel>(n); });
}

}  // namespace ml::onnx

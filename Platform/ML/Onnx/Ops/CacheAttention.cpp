// tonwick.CacheAttention(Q, K, Kr, Kc, Kr2, V, Vr, Vc, Vr2 [, mask]): a decoder step's self-attention over
// an external key-value cache whose update is part of the graph. The keys the attention reads are
// K * Kr + Kc * Kr2 (K: the cache [B, H d, L] stored by dimension, Kr and Kr2: rows [B, 1, L], Kc: the new
// column [B, H d, 1]), the values likewise; the fusion that makes this node is in Onnx/Fusion.cpp
// (patchCacheColumns).
//
// The updated caches are never written. Where Kr is 1 and Kr2 is 0 (every position but the one being
// written, for a one-hot update mask) the updated key is the cached one, so the scores and the weighted sums
// read the cache in place (float16 widened in registers); the few other positions are computed from the
// update's terms, each product rounded before the sum as the unfused nodes do. A new column holding an
// infinity or a NaN would leak into every position (times 0): then every position is computed that way.
//
// Attributes: heads; alpha (the scores' scale); permQ (empty: Q is [B, H, T, d]; {0, 2, 1, 3}: Q is
// [B, T, H, d]); mergeHeads (Y as [B, T, H, d] instead of [B, H, T, d]). The mask, when given, is one row of
// L added to every head's scores.

// GCC 12 warns falsely inside its own AVX-512 headers (the "undefined" vectors they start from).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx {
namespace {

inline float widen(float v) {
  return v;
}
inline float widen(std::uint16_t v) {
  return halfToFloat(v);
}

#define TONWICK_CACHE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,fma")))

TONWICK_CACHE_TARGET inline __m512 load16(const float* p, __mmask16 m) {
  return _mm512_maskz_loadu_ps(m, p);
}
TONWICK_CACHE_TARGET inline __m512 load16(const std::uint16_t* p, __mmask16 m) {
  return _mm512_mask_cvtph_ps(_mm512_setzero_ps(), 0xFFFF, _mm256_maskz_loadu_epi16(m, p));
}

// The first n lanes (none for n <= 0).
inline __mmask16 lanesUpTo(std::int64_t n) {
  return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : n <= 0 ? 0u : (1u << static_cast<unsigned>(n)) - 1u);
}

// out[p] = sum_c q[c] * rows[c * ld + p] for p < length, c < depth: 64 positions at a time, every row read
// once along its positions.
template <class T>
TONWICK_CACHE_TARGET void scoresAvx512(const float* q, const T* rows, std::int64_t depth, std::int64_t ld,
                                       std::int64_t length, float* out) {
  for (std::int64_t p = 0; p < length; p += 64) {
    const __mmask16 m[4] = {lanesUpTo(length - p), lanesUpTo(length - p - 16), lanesUpTo(length - p - 32),
                            lanesUpTo(length - p - 48)};
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (std::int64_t c = 0; c < depth; ++c) {
      const __m512 x = _mm512_set1_ps(q[c]);
      const T* row = rows + c * ld + p;
      for (int k = 0; k < 4; ++k)
        if (m[k]) acc[k] = _mm512_fmadd_ps(x, load16(row + 16 * k, m[k]), acc[k]);
    }
    for (int k = 0; k < 4; ++k)
      if (m[k]) _mm512_mask_storeu_ps(out + p + 16 * k, m[k], acc[k]);
  }
}

// out[j] = sum_p w[p] * rows[j * ld + p] for j < count, p < length: four rows at a time against the weights.
template <class T>
TONWICK_CACHE_TARGET void weightedAvx512(const float* w, const T* rows, std::int64_t count, std::int64_t ld,
                                         std::int64_t length, float* out) {
  std::int64_t j = 0;
  for (; j + 4 <= count; j += 4) {
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (std::int64_t p = 0; p < length; p += 16) {
      const __mmask16 m = lanesUpTo(length - p);
      const __m512 x = _mm512_maskz_loadu_ps(m, w + p);
      for (int r = 0; r < 4; ++r) acc[r] = _mm512_fmadd_ps(x, load16(rows + (j + r) * ld + p, m), acc[r]);
    }
    for (int r = 0; r < 4; ++r) out[j + r] = _mm512_reduce_add_ps(acc[r]);
  }
  for (; j < count; ++j) {
    __m512 acc = _mm512_setzero_ps();
    for (std::int64_t p = 0; p < length; p += 16) {
      const __mmask16 m = lanesUpTo(length - p);
      acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, w + p), load16(rows + j * ld + p, m), acc);
    }
    out[j] = _mm512_reduce_add_ps(acc);
  }
}

template <class T>
void scoresPlain(const float* q, const T* rows, std::int64_t depth, std::int64_t ld, std::int64_t length,
                 float* out) {
  std::fill(out, out + length, 0.0f);
  for (std::int64_t c = 0; c < depth; ++c)
    for (std::int64_t p = 0; p < length; ++p) out[p] += q[c] * widen(rows[c * ld + p]);
}

template <class T>
void weightedPlain(const float* w, const T* rows, std::int64_t count, std::int64_t ld, std::int64_t length,
                   float* out) {
  for (std::int64_t j = 0; j < count; ++j) {
    float s = 0;
    for (std::int64_t p = 0; p < length; ++p) s += w[p] * widen(rows[j * ld + p]);
    out[j] = s;
  }
}

// The updated cache's element: the two products rounded, then their sum (no fused multiply-add), as the
// unfused Mul, Mul and Add give it.
inline float updated(float cached, float row, float column, float row2) {
  volatile float kept = cached * row, put = column * row2;
  return kept + put;
}

class CacheAttentionKernel final : public Kernel {
 public:
  explicit CacheAttentionKernel(const NodeInfo& n)
      : heads_(n.getInt("heads", 0)),
        alpha_(n.getFloat("alpha", 1.0f)),
        headsFirst_(n.getInts("permQ").empty()),
        merge_(n.getInt("mergeHeads", 0) != 0) {
    if (heads_ <= 0) throw UnsupportedError("heads");
    if (!headsFirst_ && n.getInts("permQ") != std::vector<std::int64_t>{0, 2, 1, 3})
      throw UnsupportedError("permQ other than {0, 2, 1, 3}");
  }

  void run(KernelContext& ctx) const override {
    const bool half = ctx.input(0).type() == ElementType::float16;
    const Tensor q = half ? kernels::toFloat32(ctx.input(0)) : ctx.input(0);
    requireType(q, ElementType::float32, "Q");
    const Tensor& keys = ctx.input(1);
    const Tensor& values = ctx.input(5);
    auto wide = [&](std::size_t k) {
      const Tensor& t = ctx.input(k);
      return t.type() == ElementType::float32 ? t : kernels::castTensor(t, ElementType::float32);
    };
    const Tensor kr = wide(2), kc = wide(3), kr2 = wide(4), vr = wide(6), vc = wide(7), vr2 = wide(8);
    const Tensor mask = ctx.hasInput(9) ? wide(9) : Tensor();
    for (const Tensor* t : {&keys, &values})
      if ((t->type() != ElementType::float32 && t->type() != ElementType::float16) || t->rank() < 2)
        throw KernelError("a cache of type " + std::string(elementTypeName(t->type())) + " and shape " +
                          shapeString(t->shape()));
    const std::int64_t length = keys.shape().back(), width = keys.dim(keys.rank() - 2),
                       batch = keys.count() / std::max<std::int64_t>(1, width * length);
    const std::int64_t h = heads_, d = width / std::max<std::int64_t>(1, heads_);
    if (values.shape() != keys.shape() || width % h != 0 || kr.count() != batch * length ||
        kr2.count() != batch * length || vr.count() != batch * length || vr2.count() != batch * length ||
        kc.count() != batch * width || vc.count() != batch * width ||
        (!mask.isNull() && mask.count() != length))
      throw KernelError("cache update operands of shapes " + shapeString(keys.shape()) + ", " +
                        shapeString(kr.shape()) + ", " + shapeString(kc.shape()) + ", " +
                        shapeString(values.shape()));
    if (q.rank() != 4 || q.dim(0) != batch || q.dim(headsFirst_ ? 1 : 2) != h || q.dim(3) != d)
      throw KernelError("Q of shape " + shapeString(q.shape()) + " for " + std::to_string(h) + " heads of " +
                        std::to_string(d));
    const std::int64_t t = q.dim(headsFirst_ ? 2 : 1);
    const Shape outShape = merge_ ? Shape{batch, t, h, d} : Shape{batch, h, t, d};
    Tensor result = half ? Tensor(ElementType::float32, outShape) : Tensor();
    Tensor& out = half ? result : ctx.output(0, ElementType::float32, outShape);
    float* y = out.data<float>();
    if (batch * t * length == 0) {
      std::fill_n(y, out.count(), 0.0f);
      if (half) ctx.setOutput(0, kernels::toFloat16(result));
      return;
    }
    // Per batch entry, the positions whose updated key (value) is not the cached one.
    std::vector<std::vector<std::int64_t>> patchK(static_cast<std::size_t>(batch)),
        patchV(static_cast<std::size_t>(batch));
    auto patched = [&](const float* row, const float* row2, const float* column,
                       std::vector<std::int64_t>& list) {
      const bool finite = std::all_of(column, column + width, [](float x) { return std::isfinite(x); });
      for (std::int64_t p = 0; p < length; ++p)
        if (!finite || row[p] != 1.0f || row2[p] != 0.0f) list.push_back(p);
    };
    for (std::int64_t b = 0; b < batch; ++b) {
      patched(kr.data<float>() + b * length, kr2.data<float>() + b * length, kc.data<float>() + b * width,
              patchK[static_cast<std::size_t>(b)]);
      patched(vr.data<float>() + b * length, vr2.data<float>() + b * length, vc.data<float>() + b * width,
              patchV[static_cast<std::size_t>(b)]);
    }
    const bool avx512 = kernels::kernelLevel() == kernels::KernelLevel::avx512 &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    const float* maskData = mask.isNull() ? nullptr : mask.data<float>();
    const float* qd = q.data<float>();
    // A step's few rows run on the calling thread: waking others costs more than the work.
    const double flops = 4.0 * static_cast<double>(batch * h * t * length * d);
    ScopedThreadLimit serial(flops < 4e6 ? 1 : 0);
    auto runOn = [&](auto* kd, auto* vd) {
      parallelFor(batch * h, 1, [&](std::int64_t begin, std::int64_t end) {
        // The caches of this piece asked for at once, line by line: they come in at the memory's rate rather
        // than at the rate the reads below would find them missing (a caller's arrays lie on small pages,
        // where the core's own fetching ahead stops at every page).
        for (const auto* base : {static_cast<const void*>(kd), static_cast<const void*>(vd)}) {
          const std::size_t element = base == static_cast<const void*>(kd) ? sizeof(*kd) : sizeof(*vd);
          const char* from =
              static_cast<const char*>(base) + static_cast<std::size_t>(begin * d * length) * element;
          const char* to =
              static_cast<const char*>(base) + static_cast<std::size_t>(end * d * length) * element;
          for (const char* line = from; line < to; line += 64) _mm_prefetch(line, _MM_HINT_T1);
        }
        thread_local std::vector<float> scores, weights, sums;
        scores.resize(static_cast<std::size_t>(length));
        weights.resize(static_cast<std::size_t>(length));
        sums.resize(static_cast<std::size_t>(d));
        for (std::int64_t bh = begin; bh < end; ++bh) {
          const std::int64_t b = bh / h, j = bh % h;
          const auto* kRows = kd + (b * width + j * d) * length;
          const auto* vRows = vd + (b * width + j * d) * length;
          const float *kRow = kr.data<float>() + b * length, *kRow2 = kr2.data<float>() + b * length,
                      *kCol = kc.data<float>() + b * width + j * d;
          const float *vRow = vr.data<float>() + b * length, *vRow2 = vr2.data<float>() + b * length,
                      *vCol = vc.data<float>() + b * width + j * d;
          const auto& pk = patchK[static_cast<std::size_t>(b)];
          const auto& pv = patchV[static_cast<std::size_t>(b)];
          for (std::int64_t i = 0; i < t; ++i) {
            const float* qi = qd + (headsFirst_ ? ((b * h + j) * t + i) * d : ((b * t + i) * h + j) * d);
            if (avx512)
              scoresAvx512(qi, kRows, d, length, length, scores.data());
            else
              scoresPlain(qi, kRows, d, length, length, scores.data());
            for (std::int64_t p : pk) {
              float s = 0;
              for (std::int64_t c = 0; c < d; ++c)
                s += qi[c] * updated(widen(kRows[c * length + p]), kRow[p], kCol[c], kRow2[p]);
              scores[static_cast<std::size_t>(p)] = s;
            }
            if (alpha_ != 1.0f)
              for (float& s : scores) s *= alpha_;
            const float total =
                kernels::softmaxExpRow(scores.data(), maskData, static_cast<std::size_t>(length));
            const float inv = total > 0 ? 1.0f / total : 0.0f;
            // The cached values where they stand, the patched positions' weights set aside.
            std::copy(scores.begin(), scores.end(), weights.begin());
            for (std::int64_t p : pv) weights[static_cast<std::size_t>(p)] = 0.0f;
            if (avx512)
              weightedAvx512(weights.data(), vRows, d, length, length, sums.data());
            else
              weightedPlain(weights.data(), vRows, d, length, length, sums.data());
            for (std::int64_t p : pv) {
              const float w = scores[static_cast<std::size_t>(p)];
              for (std::int64_t c = 0; c < d; ++c)
                sums[static_cast<std::size_t>(c)] +=
                    w * updated(widen(vRows[c * length + p]), vRow[p], vCol[c], vRow2[p]);
            }
            float* dst = y + (merge_ ? ((b * t + i) * h + j) * d : ((b * h + j) * t + i) * d);
            for (std::int64_t c = 0; c < d; ++c) dst[c] = sums[static_cast<std::size_t>(c)] * inv;
          }
        }
      });
    };
    const bool halfK = keys.type() == ElementType::float16, halfV = values.type() == ElementType::float16;
    if (halfK && halfV)
      runOn(keys.data<std::uint16_t>(), values.data<std::uint16_t>());
    else if (halfK)
      runOn(keys.data<std::uint16_t>(), values.data<float>());
    else if (halfV)
      runOn(keys.data<float>(), values.data<std::uint16_t>());
    else
      runOn(keys.data<float>(), values.data<float>());
    if (half) ctx.setOutput(0, kernels::toFloat16(result));
  }

 private:
  std::int64_t heads_;
  float alpha_;
  bool headsFirst_, merge_;
};

}  // namespace

void registerCacheAttentionOperators(OperatorRegistry& r) {
  r.addInDomain("tonwick", "CacheAttention",
                [](const NodeInfo& n) { return std::make_unique<CacheAttentionKernel>(n); });
}

}  // namespace ml::onnx

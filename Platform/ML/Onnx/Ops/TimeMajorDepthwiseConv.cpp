// tonwick.TimeMajorDepthwiseConv(x [N, T, C], W [C, 1, K], B [C]): a depthwise convolution along time read
// and written time-major, with an optional SiLU (attribute "activation" = "silu"):
//   y[n, t, c] = act(B[c] + sum_k W[c, 0, k] * x[n, t + k - padBegin, c])   (positions outside x read 0)
// A conformer's convolution module spells it Transpose -> Conv(group = C) -> SiLU -> Transpose; here each
// output row is a sum of K input rows scaled channel by channel, so no transposes are needed and the loops
// run along the channels in vector registers. Rows are split over threads; each row's bits do not depend on
// the split.

#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// out[c] = bias[c] (or 0), then out[c] += taps[k][c] * rows[k][c] for the k whose row exists (rows[k] null
// otherwise), in order of k.
__attribute__((target("avx512f"))) void weightedRows512(const float* const* rows, const float* taps,
                                                        std::int64_t k, std::int64_t c, const float* bias,
                                                        float* out) {
  std::int64_t j = 0;
  for (; j + 16 <= c; j += 16) {
    __m512 acc = bias ? _mm512_loadu_ps(bias + j) : _mm512_setzero_ps();
    for (std::int64_t t = 0; t < k; ++t)
      if (rows[t])
        acc = _mm512_fmadd_ps(_mm512_loadu_ps(taps + t * c + j), _mm512_loadu_ps(rows[t] + j), acc);
    _mm512_storeu_ps(out + j, acc);
  }
  if (j < c) {
    const __mmask16 m = static_cast<__mmask16>((1u << (c - j)) - 1);
    __m512 acc = bias ? _mm512_maskz_loadu_ps(m, bias + j) : _mm512_setzero_ps();
    for (std::int64_t t = 0; t < k; ++t)
      if (rows[t])
        acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, taps + t * c + j),
                              _mm512_maskz_loadu_ps(m, rows[t] + j), acc);
    _mm512_mask_storeu_ps(out + j, m, acc);
  }
}

__attribute__((target("avx2,fma"))) void weightedRows256(const float* const* rows, const float* taps,
                                                         std::int64_t k, std::int64_t c, const float* bias,
                                                         float* out) {
  std::int64_t j = 0;
  for (; j + 8 <= c; j += 8) {
    __m256 acc = bias ? _mm256_loadu_ps(bias + j) : _mm256_setzero_ps();
    for (std::int64_t t = 0; t < k; ++t)
      if (rows[t])
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(taps + t * c + j), _mm256_loadu_ps(rows[t] + j), acc);
    _mm256_storeu_ps(out + j, acc);
  }
  for (; j < c; ++j) {
    float acc = bias ? bias[j] : 0.0f;
    for (std::int64_t t = 0; t < k; ++t)
      if (rows[t]) acc = __builtin_fmaf(taps[t * c + j], rows[t][j], acc);
    out[j] = acc;
  }
}

void weightedRowsPortable(const float* const* rows, const float* taps, std::int64_t k, std::int64_t c,
                          const float* bias, float* out) {
  for (std::int64_t j = 0; j < c; ++j) out[j] = bias ? bias[j] : 0.0f;
  for (std::int64_t t = 0; t < k; ++t) {
    if (!rows[t]) continue;
    const float* w = taps + t * c;
    const float* x = rows[t];
    for (std::int64_t j = 0; j < c; ++j) out[j] += w[j] * x[j];
  }
}

class TimeMajorDepthwiseConvKernel final : public Kernel {
 public:
  explicit TimeMajorDepthwiseConvKernel(const NodeInfo& node)
      : padBegin_(node.getInt("padBegin", 0)), silu_(node.getString("activation", "") == "silu") {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& w = ctx.input(1);
    const Tensor* b = ctx.optionalInput(2);
    if (x.type() != ElementType::float32 || w.type() != ElementType::float32 ||
        (b && b->type() != ElementType::float32))
      throw UnsupportedError("time-major depthwise convolution of other than float32 values");
    if (x.rank() != 3 || w.rank() != 3 || w.dim(1) != 1 || w.dim(0) != x.dim(2) ||
        (b && b->count() != x.dim(2)))
      throw KernelError("time-major depthwise convolution of x " + shapeString(x.shape()) + " by W " +
                        shapeString(w.shape()));
    const std::int64_t n = x.dim(0), t = x.dim(1), c = x.dim(2), k = w.dim(2);
    Tensor& y = ctx.output(0, ElementType::float32, x.shape());
    if (y.count() == 0) return;
    // The taps laid out [K, C]: tap k of every channel in one row.
    Tensor taps = ctx.temporary(ElementType::float32, {k, c});
    for (std::int64_t ch = 0; ch < c; ++ch)
      for (std::int64_t tap = 0; tap < k; ++tap)
        taps.data<float>()[tap * c + ch] = w.data<float>()[ch * k + tap];
    const float* px = x.data<float>();
    const float* pt = taps.data<float>();
    const float* pb = b ? b->data<float>() : nullptr;
    float* py = y.data<float>();
    const kernels::KernelLevel level = kernels::kernelLevel();
    const auto weighted = level == kernels::KernelLevel::avx512 ? weightedRows512
                          : level == kernels::KernelLevel::avx2 ? weightedRows256
                                                                : weightedRowsPortable;
    parallelFor(n * t, std::max<std::int64_t>(1, (1 << 15) / std::max<std::int64_t>(c * k, 1)),
                [&](std::int64_t begin, std::int64_t end) {
                  std::vector<const float*> rows(static_cast<std::size_t>(k));
                  for (std::int64_t row = begin; row < end; ++row) {
                    const std::int64_t batch = row / t, at = row % t;
                    for (std::int64_t tap = 0; tap < k; ++tap) {
                      const std::int64_t from = at + tap - padBegin_;
                      rows[static_cast<std::size_t>(tap)] =
                          from >= 0 && from < t ? px + (batch * t + from) * c : nullptr;
                    }
                    float* out = py + row * c;
                    weighted(rows.data(), pt, k, c, pb, out);
                    if (silu_) kernels::mulSigmoidArrays(out, out, out, static_cast<std::size_t>(c));
                  }
                });
  }

 private:
  static std::string shapeString(const Shape& s) {
    std::string text = "[";
    for (std::size_t i = 0; i < s.size(); ++i) text += (i ? ", " : "") + std::to_string(s[i]);
    return text + "]";
  }

  std::int64_t padBegin_;
  bool silu_;
};

}  // namespace

void registerTimeMajorDepthwiseConvOperators(OperatorRegistry& r) {
  r.addInDomain("tonwick", "TimeMajorDepthwiseConv",
                [](const NodeInfo& n) { return std::make_unique<TimeMajorDepthwiseConvKernel>(n); });
}

}  // namespace ml::onnx

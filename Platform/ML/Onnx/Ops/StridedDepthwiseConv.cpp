// tonwick.StridedDepthwiseConv(x [N, C, H, W], W [C, 1, 3, 3], B [C]): a depthwise 3x3 convolution at
// stride 2 with one row and column of zeros around (a speech encoder's subsampling), with the Conv node's
// own attributes. With AVX-512 each output row is built from the three input rows it reads: a row is copied
// once between zeros, and its even and odd columns are pulled apart by permutes sixteen outputs at a time,
// so the taps are plain vector multiply-adds. Channels are split over threads. Other instruction sets run
// the Conv operator's own kernel.

#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// One channel: out [ho, wo] from in [h, w] (taps w9 row by row, bias b). `row` is scratch of w + 48 floats.
__attribute__((target("avx512f"))) void channel512(const float* in, std::int64_t h, std::int64_t w,
                                                   const float* w9, float b, float* out, std::int64_t ho,
                                                   std::int64_t wo, float* row) {
  // Padded row i of the input at rows[i % 3]: row[1 + x] = in[x], zeros around.
  const std::int64_t stride = w + 48;
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  for (std::int64_t y = 0; y < ho; ++y) {
    float* dst = out + y * wo;
    const __m512 bias = _mm512_set1_ps(b);
    for (std::int64_t x = 0; x < wo; x += 16) _mm512_storeu_ps(row + 3 * stride + x, bias);
    for (std::int64_t ky = 0; ky < 3; ++ky) {
      const std::int64_t r = 2 * y + ky - 1;
      if (r < 0 || r >= h) continue;
      float* padded = row + ky * stride;
      padded[0] = 0.0f;
      std::copy(in + r * w, in + (r + 1) * w, padded + 1);
      std::fill(padded + 1 + w, padded + stride, 0.0f);
      const __m512 t0 = _mm512_set1_ps(w9[ky * 3]), t1 = _mm512_set1_ps(w9[ky * 3 + 1]),
                   t2 = _mm512_set1_ps(w9[ky * 3 + 2]);
      // Output x reads padded columns 2x, 2x + 1, 2x + 2.
      for (std::int64_t x = 0; x < wo; x += 16) {
        const float* p = padded + 2 * x;
        const __m512 a = _mm512_loadu_ps(p), bHigh = _mm512_loadu_ps(p + 16);
        const __m512 c = _mm512_loadu_ps(p + 1), dHigh = _mm512_loadu_ps(p + 17);
        __m512 acc = _mm512_loadu_ps(row + 3 * stride + x);
        acc = _mm512_fmadd_ps(t0, _mm512_permutex2var_ps(a, even, bHigh), acc);
        acc = _mm512_fmadd_ps(t1, _mm512_permutex2var_ps(a, odd, bHigh), acc);
        acc = _mm512_fmadd_ps(t2, _mm512_permutex2var_ps(c, odd, dHigh), acc);
        _mm512_storeu_ps(row + 3 * stride + x, acc);
      }
    }
    std::copy(row + 3 * stride, row + 3 * stride + wo, dst);
  }
}

class StridedDepthwiseConvKernel final : public Kernel {
 public:
  explicit StridedDepthwiseConvKernel(const NodeInfo& node) {
    NodeInfo conv = node;
    conv.opType = "Conv";
    conv.domain.clear();
    const KernelFactory* factory = OperatorRegistry::shared().find("", "Conv", node.opset);
    if (!factory) throw KernelError("no Conv at opset " + std::to_string(node.opset));
    general_ = (*factory)(conv);
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& w = ctx.input(1);
    const Tensor* b = ctx.optionalInput(2);
    const bool fits = kernels::kernelLevel() == kernels::KernelLevel::avx512 &&
                      x.type() == ElementType::float32 && w.type() == ElementType::float32 &&
                      (!b || b->type() == ElementType::float32) && x.rank() == 4 && w.rank() == 4 &&
                      w.dim(0) == x.dim(1) && w.dim(1) == 1 && w.dim(2) == 3 && w.dim(3) == 3 &&
                      (!b || b->count() == x.dim(1)) && x.dim(2) > 0 && x.dim(3) > 0;
    if (!fits) return general_->run(ctx);
    const std::int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2), wd = x.dim(3);
    const std::int64_t ho = (h - 1) / 2 + 1, wo = (wd - 1) / 2 + 1;
    Tensor& y = ctx.output(0, ElementType::float32, {n, c, ho, wo});
    const float* px = x.data<float>();
    const float* pw = w.data<float>();
    const float* pb = b ? b->data<float>() : nullptr;
    float* py = y.data<float>();
    // Scratch per piece: three padded rows and the accumulated output row (rounded up to 16 outputs).
    const std::int64_t scratch = 3 * (wd + 48) + (wo + 15) / 16 * 16;
    parallelFor(n * c, 1, [&](std::int64_t begin, std::int64_t end) {
      std::vector<float> row(static_cast<std::size_t>(scratch));
      for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t ch = i % c;
        channel512(px + i * h * wd, h, wd, pw + ch * 9, pb ? pb[ch] : 0.0f, py + i * ho * wo, ho, wo,
                   row.data());
      }
    });
  }

 private:
  std::unique_ptr<Kernel> general_;
};

}  // namespace

void registerStridedDepthwiseConvOperators(OperatorRegistry& r) {
  r.addInDomain("tonwick", "StridedDepthwiseConv",
                [](const NodeInfo& n) { return std::make_unique<StridedDepthwiseConvKernel>(n); });
}

}  // namespace ml::onnx

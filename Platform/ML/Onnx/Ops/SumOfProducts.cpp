// tonwick.SumOfProducts(A, B, C, D) = A * B + C * D, all four broadcast together (float32): the fusion of
// Add(Mul(A, B), Mul(C, D)) (Onnx/Fusion.cpp). A decoder's key-value cache update is one:
// cache * (1 - mask) + new * mask, the new column spread over the cache's positions by the mask. One pass
// writes the result instead of three passes writing two products and their sum. Each product is rounded
// before the sum, as the unfused nodes do, so the results have the same bits. An operand may be float16 (a
// cache fed in half precision whose widening was left to this node, Onnx/Fusion.cpp): it is widened run by
// run as it is read.

#include <immintrin.h>

#include <array>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/Broadcast.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx {
namespace {

// One run of `len` outputs; operand k advances by one along the run when bit k of Steps is set, else
// stays on its one value (a broadcast dimension).
template <int Steps>
void sumRun(const float* a, const float* b, const float* c, const float* d, float* out, std::int64_t len) {
  constexpr bool sa = Steps & 1, sb = Steps & 2, sc = Steps & 4, sd = Steps & 8;
  for (std::int64_t i = 0; i < len; ++i) {
    const float ab = a[sa ? i : 0] * b[sb ? i : 0];
    const float cd = c[sc ? i : 0] * d[sd ? i : 0];
    out[i] = ab + cd;
  }
}

// Sixteen elements of a run (the lanes of m), widened in registers when Half (float16 bits).
template <bool Half>
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 loadRun16(const void* p, std::int64_t i,
                                                                             __mmask16 m) {
  if constexpr (Half)
    return _mm512_mask_cvtph_ps(_mm512_setzero_ps(), 0xFFFF,
                                _mm256_maskz_loadu_epi16(m, static_cast<const std::uint16_t*>(p) + i));
  else
    return _mm512_maskz_loadu_ps(m, static_cast<const float*>(p) + i);
}

// The same sixteen at a time: separate multiplications and an addition, each rounded as above (no fused
// multiply-add), so the bits are those of the plain loop. Bit k of Halves: operand k holds float16 bits
// (a cache fed in half precision), widened exactly in registers as it is read.
template <int Steps, int Halves>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void sumRunAvx512(const void* a, const void* b,
                                                                       const void* c, const void* d,
                                                                       float* out, std::int64_t len) {
  constexpr bool sa = Steps & 1, sb = Steps & 2, sc = Steps & 4, sd = Steps & 8;
  constexpr bool ha = Halves & 1, hb = Halves & 2, hc = Halves & 4, hd = Halves & 8;
  const auto first = [](const void* p, bool half) {
    return half ? halfToFloat(*static_cast<const std::uint16_t*>(p)) : *static_cast<const float*>(p);
  };
  const __m512 va = _mm512_set1_ps(first(a, ha)), vb = _mm512_set1_ps(first(b, hb)),
               vc = _mm512_set1_ps(first(c, hc)), vd = _mm512_set1_ps(first(d, hd));
  for (std::int64_t i = 0; i < len; i += 16) {
    const auto m =
        static_cast<__mmask16>(len - i >= 16 ? 0xFFFFu : (1u << static_cast<unsigned>(len - i)) - 1u);
    __m512 ab = _mm512_mul_ps(sa ? loadRun16<ha>(a, i, m) : va, sb ? loadRun16<hb>(b, i, m) : vb);
    __m512 cd = _mm512_mul_ps(sc ? loadRun16<hc>(c, i, m) : vc, sd ? loadRun16<hd>(d, i, m) : vd);
    // Opaque to the compiler, which would otherwise contract a product and the addition into one FMA.
    asm("" : "+v"(ab), "+v"(cd));
    _mm512_mask_storeu_ps(out + i, m, _mm512_add_ps(ab, cd));
  }
}

using SumRun = void (*)(const float*, const float*, const float*, const float*, float*, std::int64_t);
using WideRun = void (*)(const void*, const void*, const void*, const void*, float*, std::int64_t);

template <int... Steps>
constexpr std::array<SumRun, sizeof...(Steps)> sumRuns(std::integer_sequence<int, Steps...>) {
  return {&sumRun<Steps>...};
}
// By Steps + 16 * Halves, for the operands in float16 the wide runs read in place: none, the first (a cache
// times its mask) or the third (the same sum written the other way round).
template <int... Steps>
constexpr std::array<WideRun, 3 * sizeof...(Steps)> sumRunsAvx512(std::integer_sequence<int, Steps...>) {
  return {&sumRunAvx512<Steps, 0>..., &sumRunAvx512<Steps, 1>..., &sumRunAvx512<Steps, 4>...};
}

class SumOfProductsKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    std::array<Tensor, 4> in;
    std::array<bool, 4> half{};
    for (std::size_t k = 0; k < 4; ++k) {
      in[k] = ctx.input(k);
      half[k] = in[k].type() == ElementType::float16;
      if (!half[k]) requireType(in[k], ElementType::float32, "each operand");
    }
    const std::array<const Shape*, 4> shapes{&in[0].shape(), &in[1].shape(), &in[2].shape(), &in[3].shape()};
    const Shape shape = kernels::broadcastShapes(std::span<const Shape* const>(shapes));
    // Every output element reads only the same element of an operand of the output's shape: it may be
    // written in place (into a float32 operand only).
    Tensor* out = nullptr;
    for (std::size_t k : {0u, 2u, 1u, 3u})
      if (!out && !half[k] && in[k].shape() == shape) out = ctx.reuseInputAsOutput(k, 0, shape);
    if (!out) out = &ctx.output(0, ElementType::float32, shape);
    float* po = out->data<float>();
    std::array<const void*, 4> p;
    for (std::size_t k = 0; k < 4; ++k) p[k] = in[k].rawData();
    const bool wideLevel = kernels::kernelLevel() == kernels::KernelLevel::avx512 &&
                           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    kernels::BroadcastPlan<4> plan(shape, shapes);
    static constexpr auto plainRuns = sumRuns(std::make_integer_sequence<int, 16>{});
    static constexpr auto wideRuns = sumRunsAvx512(std::make_integer_sequence<int, 16>{});
    // AVX-512 with the byte and word instructions reads a float16 operand in place when it is the only one,
    // is the first or the third, and steps by one or not at all.
    const int halves = (half[0] ? 1 : 0) | (half[1] ? 2 : 0) | (half[2] ? 4 : 0) | (half[3] ? 8 : 0);
    const int halvesIndex = halves == 0 ? 0 : halves == 1 ? 1 : halves == 4 ? 2 : -1;
    const std::int64_t rowsPerChunk =
        std::max<std::int64_t>(1, (1 << 15) / std::max<std::int64_t>(1, plan.inner()));
    parallelForElements(
        plan.outerCount(),
        [&](std::int64_t s, std::int64_t e) {
          plan.forRuns(s, e,
                       [&](std::int64_t o, const std::array<std::int64_t, 4>& off,
                           const std::array<std::int64_t, 4>& strides, std::int64_t len) {
                         if (wideLevel && halvesIndex >= 0) {
                           int steps = 0;
                           bool unit = true;
                           for (std::size_t k = 0; k < 4; ++k) {
                             steps |= strides[k] != 0 ? 1 << k : 0;
                             unit = unit && strides[k] <= 1;
                           }
                           if (unit) {
                             std::array<const void*, 4> at;
                             for (std::size_t k = 0; k < 4; ++k)
                               at[k] = static_cast<const char*>(p[k]) +
                                       off[k] * static_cast<std::int64_t>(half[k] ? 2 : 4);
                             return wideRuns[static_cast<std::size_t>(steps + 16 * halvesIndex)](
                                 at[0], at[1], at[2], at[3], po + o, len);
                           }
                         }
                         // A float16 operand's run widened first (exactly), then read with a unit step.
                         thread_local std::array<std::vector<float>, 4> wide;
                         std::array<const float*, 4> f;
                         std::array<std::int64_t, 4> st = strides;
                         for (std::size_t k = 0; k < 4; ++k) {
                           if (!half[k]) {
                             f[k] = static_cast<const float*>(p[k]) + off[k];
                             continue;
                           }
                           const std::uint16_t* h = static_cast<const std::uint16_t*>(p[k]) + off[k];
                           const std::int64_t n = st[k] == 0 ? 1 : len;
                           wide[k].resize(static_cast<std::size_t>(n));
                           if (st[k] <= 1)
                             halfToFloat(h, wide[k].data(), static_cast<std::size_t>(n));
                           else
                             for (std::int64_t i = 0; i < n; ++i)
                               wide[k][static_cast<std::size_t>(i)] = halfToFloat(h[i * st[k]]);
                           f[k] = wide[k].data();
                           st[k] = st[k] == 0 ? 0 : 1;
                         }
                         const float *a = f[0], *b = f[1], *c = f[2], *d = f[3];
                         int steps = 0;
                         bool unit = true;
                         for (std::size_t k = 0; k < 4; ++k) {
                           steps |= st[k] != 0 ? 1 << k : 0;
                           unit = unit && st[k] <= 1;
                         }
                         if (unit) {
                           if (wideLevel)
                             return wideRuns[static_cast<std::size_t>(steps)](a, b, c, d, po + o, len);
                           return plainRuns[static_cast<std::size_t>(steps)](a, b, c, d, po + o, len);
                         }
                         for (std::int64_t i = 0; i < len; ++i) {
                           const float ab = a[i * st[0]] * b[i * st[1]];
                           const float cd = c[i * st[2]] * d[i * st[3]];
                           po[o + i] = ab + cd;
                         }
                       });
        },
        rowsPerChunk);
  }
};

}  // namespace

void registerSumOfProductsOperators(OperatorRegistry& r) {
  r.addInDomain("tonwick", "SumOfProducts",
                [](const NodeInfo&) { return std::make_unique<SumOfProductsKernel>(); });
}

}  // namespace ml::onnx

// LSTM: forward, reverse and bidirectional, with sequence lengths, initial states, peepholes, clipping,
// coupled input/forget gates, both layouts and the activation functions ONNX names (float32).
//
// The input projections of every time step are one GEMM per direction (split over the pool); the
// recurrence then runs step by step, one small GEMM of the hidden states against R per step, with the gate
// non-linearities applied to whole gate rows by the vector kernels. With constant weights and the usual
// gate functions, a batch's entries recur together: each step's product with R (laid out once at load) is
// added onto the step's input projections in place, then each entry's gates, cell and hidden state are
// computed whole vectors at a time. The two directions of a bidirectional
// layer run side by side. With constant weights, a single sequence (batch 1) takes both products through
// Kernels/SmallProduct instead (weights laid out once at load): GEMM and GEMV calls of one row spend more on
// dispatch and packing than on the arithmetic. Its input projections are one product over all steps (each
// weight read once per block of eight steps), and with the usual gate functions a step's gates, cell and
// hidden state are computed together, whole vectors at a time.

#include <cblas.h>

// GCC 12 warns falsely inside its own AVX-512 headers (the "undefined" vectors they start from).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/Recurrent.hpp"
#include "Platform/ML/Onnx/Kernels/SmallProduct.hpp"
#include "Platform/ML/Onnx/Kernels/VectorExp.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

using kernels::Activation;
using kernels::parseActivations;
using kernels::usableThreads;

#define TONWICK_LSTM_AVX2 __attribute__((target("avx2,fma")))
#define TONWICK_LSTM_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

// The gate functions of one step, whole vectors at a time. tanh(x) = 1 - 2 / (exp(2|x|) + 1) with the sign
// put back (exp from Kernels/VectorExp), and the odd series near 0: within about 2e-7
// of the exact value. sigmoid(x) = (1 + tanh(x / 2)) / 2.
TONWICK_LSTM_AVX512 inline __m512 tanh512(__m512 x) {
  const __m512 sign = _mm512_set1_ps(-0.0f);
  const __m512 a = _mm512_min_ps(_mm512_andnot_ps(sign, x), _mm512_set1_ps(9.0f));
  const __m512 t = _mm512_add_ps(a, a);
  const __m512 e = kernels::exp16(t);
  const __m512 far = _mm512_sub_ps(
      _mm512_set1_ps(1.0f), _mm512_div_ps(_mm512_set1_ps(2.0f), _mm512_add_ps(e, _mm512_set1_ps(1.0f))));
  const __m512 a2 = _mm512_mul_ps(a, a);
  const __m512 near = _mm512_mul_ps(
      a, _mm512_fmadd_ps(a2, _mm512_fmadd_ps(a2, _mm512_set1_ps(0.133333333f), _mm512_set1_ps(-0.333333333f)),
                         _mm512_set1_ps(1.0f)));
  const __mmask16 small = _mm512_cmp_ps_mask(a, _mm512_set1_ps(0.0625f), _CMP_LT_OQ);
  return _mm512_or_ps(_mm512_mask_blend_ps(small, far, near), _mm512_and_ps(x, sign));
}

TONWICK_LSTM_AVX2 inline __m256 tanh256(__m256 x) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 a = _mm256_min_ps(_mm256_andnot_ps(sign, x), _mm256_set1_ps(9.0f));
  const __m256 t = _mm256_add_ps(a, a);
  const __m256 e = kernels::exp8(t);
  const __m256 far = _mm256_sub_ps(
      _mm256_set1_ps(1.0f), _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f))));
  const __m256 a2 = _mm256_mul_ps(a, a);
  const __m256 near = _mm256_mul_ps(
      a, _mm256_fmadd_ps(a2, _mm256_fmadd_ps(a2, _mm256_set1_ps(0.133333333f), _mm256_set1_ps(-0.333333333f)),
                         _mm256_set1_ps(1.0f)));
  const __m256 small = _mm256_cmp_ps(a, _mm256_set1_ps(0.0625f), _CMP_LT_OQ);
  return _mm256_or_ps(_mm256_blendv_ps(far, near, small), _mm256_and_ps(x, sign));
}

// One step of one sequence with the usual gate functions (sigmoid; tanh; tanh) and neither clipping nor
// peepholes: `gates` holds the step's pre-activations (input, output, forget, cell); c and h are updated.
// Units from `k` on take the plain path (the tail of the vector paths, or all of them).
void standardStepTail(const float* gates, float* c, float* h, std::int64_t H, std::int64_t k) {
  const auto sigmoid = [](float x) { return 0.5f + 0.5f * std::tanh(0.5f * x); };
  for (; k < H; ++k) {
    c[k] = sigmoid(gates[2 * H + k]) * c[k] + sigmoid(gates[k]) * std::tanh(gates[3 * H + k]);
    h[k] = sigmoid(gates[H + k]) * std::tanh(c[k]);
  }
}

TONWICK_LSTM_AVX512 inline __m512 sigmoid512(__m512 x) {
  const __m512 half = _mm512_set1_ps(0.5f);
  return _mm512_fmadd_ps(half, tanh512(_mm512_mul_ps(x, half)), half);
}

TONWICK_LSTM_AVX2 inline __m256 sigmoid256(__m256 x) {
  const __m256 half = _mm256_set1_ps(0.5f);
  return _mm256_fmadd_ps(half, tanh256(_mm256_mul_ps(x, half)), half);
}

TONWICK_LSTM_AVX512 void standardStep512(const float* gates, float* c, float* h, std::int64_t H) {
  std::int64_t k = 0;
  for (; k + 16 <= H; k += 16) {
    const __m512 i = sigmoid512(_mm512_loadu_ps(gates + k));
    const __m512 o = sigmoid512(_mm512_loadu_ps(gates + H + k));
    const __m512 f = sigmoid512(_mm512_loadu_ps(gates + 2 * H + k));
    const __m512 g = tanh512(_mm512_loadu_ps(gates + 3 * H + k));
    const __m512 cell = _mm512_fmadd_ps(f, _mm512_loadu_ps(c + k), _mm512_mul_ps(i, g));
    _mm512_storeu_ps(c + k, cell);
    _mm512_storeu_ps(h + k, _mm512_mul_ps(o, tanh512(cell)));
  }
  standardStepTail(gates, c, h, H, k);
}

TONWICK_LSTM_AVX2 void standardStep256(const float* gates, float* c, float* h, std::int64_t H) {
  std::int64_t k = 0;
  for (; k + 8 <= H; k += 8) {
    const __m256 i = sigmoid256(_mm256_loadu_ps(gates + k));
    const __m256 o = sigmoid256(_mm256_loadu_ps(gates + H + k));
    const __m256 f = sigmoid256(_mm256_loadu_ps(gates + 2 * H + k));
    const __m256 g = tanh256(_mm256_loadu_ps(gates + 3 * H + k));
    const __m256 cell = _mm256_fmadd_ps(f, _mm256_loadu_ps(c + k), _mm256_mul_ps(i, g));
    _mm256_storeu_ps(c + k, cell);
    _mm256_storeu_ps(h + k, _mm256_mul_ps(o, tanh256(cell)));
  }
  standardStepTail(gates, c, h, H, k);
}

void standardStep(const float* gates, float* c, float* h, std::int64_t H) {
  switch (kernels::kernelLevel()) {
    case kernels::KernelLevel::avx512:
      return standardStep512(gates, c, h, H);
    case kernels::KernelLevel::avx2:
      return standardStep256(gates, c, h, H);
    default:
      return standardStepTail(gates, c, h, H, 0);
  }
}

class LSTMKernel final : public Kernel {
 public:
  explicit LSTMKernel(const NodeInfo& node)
      : hidden_(node.getInt("hidden_size", 0)),
        clip_(node.getFloat("clip", 0.0f)),
        hasClip_(node.has("clip")),
        inputForget_(node.getInt("input_forget", 0) != 0) {
    const auto shape = kernels::parseRecurrentLayout(node);
    directions_ = shape.directions;
    reverseOnly_ = shape.reverseOnly;
    layout_ = shape.layout;
    activations_ = parseActivations(node, directions_, {"Sigmoid", "Tanh", "Tanh"});
    standardGates_ = !hasClip_ && !inputForget_;
    for (std::size_t i = 0; i < activations_.size(); ++i)
      standardGates_ = standardGates_ && activations_[i].kind == (i % 3 == 0 ? Activation::Kind::sigmoid
                                                                             : Activation::Kind::tanh);
    const Tensor* w = node.constantInput(1);
    const Tensor* r = node.constantInput(2);
    if (w && r && w->type() == ElementType::float32 && r->type() == ElementType::float32 && w->rank() == 3 &&
        r->rank() == 3 && w->dim(0) == directions_ && r->dim(0) == directions_ && w->dim(1) == r->dim(1) &&
        w->count() > 0 && r->count() > 0) {
      weights_ = *w;
      recurrence_ = *r;
      for (std::int64_t d = 0; d < directions_; ++d) {
        const std::int64_t rows = w->dim(1);
        smallW_.push_back(std::make_shared<kernels::SmallProductWeights>(
            w->data<float>() + d * rows * w->dim(2), rows, w->dim(2)));
        smallR_.push_back(std::make_shared<kernels::SmallProductWeights>(
            r->data<float>() + d * rows * r->dim(2), rows, r->dim(2)));
      }
    }
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& w = ctx.input(1);
    const Tensor& r = ctx.input(2);
    requireType(x, ElementType::float32, "X");
    requireType(w, ElementType::float32, "W");
    requireType(r, ElementType::float32, "R");
    if (x.rank() != 3 || w.rank() != 3 || r.rank() != 3) throw KernelError("X, W and R must have rank 3");
    const std::int64_t seq = layout_ == 0 ? x.dim(0) : x.dim(1);
    const std::int64_t batch = layout_ == 0 ? x.dim(1) : x.dim(0);
    const std::int64_t inputSize = x.dim(2);
    const std::int64_t H = hidden_ > 0 ? hidden_ : r.dim(2);
    const std::int64_t D = directions_;
    if (w.dim(0) != D || w.dim(1) != 4 * H || w.dim(2) != inputSize)
      throw KernelError("W must have shape " + shapeString(Shape{D, 4 * H, inputSize}) + ", not " +
                        shapeString(w.shape()));
    if (r.dim(0) != D || r.dim(1) != 4 * H || r.dim(2) != H)
      throw KernelError("R must have shape " + shapeString(Shape{D, 4 * H, H}) + ", not " +
                        shapeString(r.shape()));

    const Tensor* bias = ctx.optionalInput(3);
    const Tensor* lengths = ctx.optionalInput(4);
    const Tensor* h0 = ctx.optionalInput(5);
    const Tensor* c0 = ctx.optionalInput(6);
    const Tensor* peep = ctx.optionalInput(7);
    if (bias) {
      requireType(*bias, ElementType::float32, "B");
      if (bias->count() != D * 8 * H) throw KernelError("B must have shape " + shapeString(Shape{D, 8 * H}));
    }
    if (peep) {
      requireType(*peep, ElementType::float32, "P");
      if (peep->count() != D * 3 * H) throw KernelError("P must have shape " + shapeString(Shape{D, 3 * H}));
    }
    const Shape stateShape = layout_ == 0 ? Shape{D, batch, H} : Shape{batch, D, H};
    for (const Tensor* s : {h0, c0}) {
      if (!s) continue;
      requireType(*s, ElementType::float32, "initial state");
      if (s->shape() != stateShape)
        throw KernelError("initial states must have shape " + shapeString(stateShape));
    }
    const std::vector<std::int64_t> len = kernels::sequenceLengths(lengths, batch, seq);

    // X as [seq, batch, input] rows.
    Tensor xt = x;
    if (layout_ == 1) {
      xt = ctx.temporary(ElementType::float32, {seq, batch, inputSize});
      for (std::int64_t b = 0; b < batch; ++b)
        for (std::int64_t t = 0; t < seq; ++t)
          std::memcpy(xt.data<float>() + (t * batch + b) * inputSize,
                      x.data<float>() + (b * seq + t) * inputSize,
                      static_cast<std::size_t>(inputSize) * sizeof(float));
    }
    // Input projections of all steps: [D][seq * batch, 4H], biases (W's and R's) folded in.
    const std::int64_t rows = seq * batch, G = 4 * H;
    Tensor projections = ctx.temporary(ElementType::float32, {D, rows, G});
    float* proj = projections.data<float>();
    for (std::int64_t d = 0; d < D; ++d) {
      float* pd = proj + d * rows * G;
      const float* bd = bias ? bias->data<float>() + d * 8 * H : nullptr;
      for (std::int64_t row = 0; row < rows; ++row)
        for (std::int64_t j = 0; j < G; ++j) pd[row * G + j] = bd ? bd[j] + bd[G + j] : 0.0f;
    }
    const bool small = !smallW_.empty() && w.rawData() == weights_.rawData() &&
                       w.shape() == weights_.shape() && r.rawData() == recurrence_.rawData() &&
                       r.shape() == recurrence_.shape();
    if (small && batch == 1) {
      // Every step's input is known: one product over all of them, each weight read once per block of steps.
      std::vector<std::int64_t> xColumns(static_cast<std::size_t>(rows)), yColumns(xColumns.size());
      for (std::int64_t row = 0; row < rows; ++row) {
        xColumns[static_cast<std::size_t>(row)] = row * inputSize;
        yColumns[static_cast<std::size_t>(row)] = row * G;
      }
      for (std::int64_t d = 0; d < D; ++d)
        smallW_[static_cast<std::size_t>(d)]->multiplyColumns(xt.data<float>(), 1, xColumns.data(), rows,
                                                              nullptr, proj + d * rows * G, 1,
                                                              yColumns.data(), true);
    } else
      parallelFor(D * rows, 64, [&](std::int64_t begin, std::int64_t end) {
        while (begin < end) {
          const std::int64_t d = begin / rows, r0 = begin % rows;
          const std::int64_t r1 = std::min(rows, r0 + (end - begin));
          if (inputSize > 0)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(r1 - r0),
                        static_cast<int>(G), static_cast<int>(inputSize), 1.0f,
                        xt.data<float>() + r0 * inputSize, static_cast<int>(inputSize),
                        w.data<float>() + d * G * inputSize, static_cast<int>(inputSize), 1.0f,
                        proj + (d * rows + r0) * G, static_cast<int>(G));
          begin += r1 - r0;
        }
      });

    const Shape yShape = layout_ == 0 ? Shape{seq, D, batch, H} : Shape{batch, seq, D, H};
    float* y = ctx.wantsOutput(0) ? ctx.output(0, ElementType::float32, yShape).data<float>() : nullptr;
    float* yh = ctx.outputCount() > 1 && ctx.wantsOutput(1)
                    ? ctx.output(1, ElementType::float32, stateShape).data<float>()
                    : nullptr;
    float* yc = ctx.outputCount() > 2 && ctx.wantsOutput(2)
                    ? ctx.output(2, ElementType::float32, stateShape).data<float>()
                    : nullptr;
    if (y) std::fill(y, y + seq * D * batch * H, 0.0f);
    auto yAt = [&](std::int64_t t, std::int64_t d, std::int64_t b) {
      return y + (layout_ == 0 ? ((t * D + d) * batch + b) : ((b * seq + t) * D + d)) * H;
    };
    auto stateAt = [&](float* base, std::int64_t d, std::int64_t b) {
      return base + (layout_ == 0 ? (d * batch + b) : (b * D + d)) * H;
    };

    Tensor scratch = ctx.temporary(ElementType::float32, {D, 2 * batch * H + batch * G});
    // Directions and groups of batch entries recur independently: each (direction, group) is one task.
    const std::int64_t threads = usableThreads();
    const std::int64_t groups = std::clamp<std::int64_t>(threads / D, 1, std::max<std::int64_t>(batch, 1));
    const std::int64_t groupSize = (batch + groups - 1) / std::max<std::int64_t>(groups, 1);
    parallelFor(D * groups, 1, [&](std::int64_t jobBegin, std::int64_t jobEnd) {
      for (std::int64_t job = jobBegin; job < jobEnd; ++job) {
        const std::int64_t d = job / groups;
        const std::int64_t b0 = (job % groups) * groupSize, b1 = std::min(batch, b0 + groupSize);
        if (b0 >= b1) continue;
        const bool reverse = reverseOnly_ || d == 1;
        float* h = scratch.data<float>() + d * (2 * batch * H + batch * G);
        float* c = h + batch * H;
        float* gates = c + batch * H;
        for (std::int64_t b = b0; b < b1; ++b) {
          if (h0)
            std::memcpy(h + b * H, stateAt(h0->data<float>(), d, b),
                        static_cast<std::size_t>(H) * sizeof(float));
          else
            std::fill(h + b * H, h + (b + 1) * H, 0.0f);
          if (c0)
            std::memcpy(c + b * H, stateAt(c0->data<float>(), d, b),
                        static_cast<std::size_t>(H) * sizeof(float));
          else
            std::fill(c + b * H, c + (b + 1) * H, 0.0f);
        }
        const float* rd = r.data<float>() + d * G * H;
        const float* pi = peep ? peep->data<float>() + d * 3 * H : nullptr;
        const float* po = pi ? pi + H : nullptr;
        const float* pf = pi ? pi + 2 * H : nullptr;
        const Activation& f = activations_[static_cast<std::size_t>(3 * d)];
        const Activation& g = activations_[static_cast<std::size_t>(3 * d + 1)];
        const Activation& hAct = activations_[static_cast<std::size_t>(3 * d + 2)];
        float* pd = proj + d * rows * G;
        const std::int64_t steps = *std::max_element(len.begin() + b0, len.begin() + b1);
        if (small && standardGates_ && !pi) {  // the usual cell with its weights laid out at load
          // Each step's recurrent product lands on the step's input projections in place (R laid out once,
          // read once per block of entries), then each entry's gates, cell and hidden state are computed
          // together.
          std::vector<std::int64_t> hColumns(static_cast<std::size_t>(b1 - b0));
          std::vector<std::int64_t> gateColumns(hColumns.size()), entries(hColumns.size());
          for (std::int64_t s = 0; s < steps; ++s) {
            std::size_t n = 0;
            for (std::int64_t b = b0; b < b1; ++b) {
              if (s >= len[b]) continue;
              const std::int64_t t = reverse ? len[b] - 1 - s : s;
              hColumns[n] = b * H;
              gateColumns[n] = (t * batch + b) * G;
              entries[n++] = b;
            }
            smallR_[static_cast<std::size_t>(d)]->multiplyColumns(h, 1, hColumns.data(),
                                                                  static_cast<std::int64_t>(n), nullptr, pd,
                                                                  1, gateColumns.data(), true);
            for (std::size_t i = 0; i < n; ++i) {
              const std::int64_t b = entries[i];
              standardStep(pd + gateColumns[i], c + b * H, h + b * H, H);
              if (y) {
                const std::int64_t t = reverse ? len[b] - 1 - s : s;
                std::memcpy(yAt(t, d, b), h + b * H, static_cast<std::size_t>(H) * sizeof(float));
              }
            }
          }
        } else
          for (std::int64_t s = 0; s < steps; ++s) {
            // gates = projections of each entry's step + h * R^T (all entries at once).
            for (std::int64_t b = b0; b < b1; ++b) {
              if (s >= len[b]) continue;
              const std::int64_t t = reverse ? len[b] - 1 - s : s;
              std::memcpy(gates + b * G, pd + (t * batch + b) * G,
                          static_cast<std::size_t>(G) * sizeof(float));
            }
            if (b1 - b0 == 1 && small)
              smallR_[static_cast<std::size_t>(d)]->multiply(h + b0 * H, 1, nullptr, gates + b0 * G, 1, true);
            else if (b1 - b0 == 1)  // a matrix-vector product: GEMM would repack R on every step
              cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(G), static_cast<int>(H), 1.0f, rd,
                          static_cast<int>(H), h + b0 * H, 1, 1.0f, gates + b0 * G, 1);
            else
              cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(b1 - b0),
                          static_cast<int>(G), static_cast<int>(H), 1.0f, h + b0 * H, static_cast<int>(H), rd,
                          static_cast<int>(H), 1.0f, gates + b0 * G, static_cast<int>(G));
            if (b1 - b0 == 1 && standardGates_ && !pi) {
              const std::int64_t t = reverse ? len[b0] - 1 - s : s;
              standardStep(gates + b0 * G, c + b0 * H, h + b0 * H, H);
              if (y) std::memcpy(yAt(t, d, b0), h + b0 * H, static_cast<std::size_t>(H) * sizeof(float));
              continue;
            }
            for (std::int64_t b = b0; b < b1; ++b) {
              if (s >= len[b]) continue;
              const std::int64_t t = reverse ? len[b] - 1 - s : s;
              float* gi = gates + b * G;  // gate order: input, output, forget, cell
              float* go = gi + H;
              float* gf = gi + 2 * H;
              float* gc = gi + 3 * H;
              float* cb = c + b * H;
              float* hb = h + b * H;
              if (pi)
                for (std::int64_t k = 0; k < H; ++k) {
                  gi[k] += pi[k] * cb[k];
                  gf[k] += pf[k] * cb[k];
                }
              if (hasClip_)
                for (float* gate : {gi, gf, gc})
                  for (std::int64_t k = 0; k < H; ++k) gate[k] = std::clamp(gate[k], -clip_, clip_);
              f.apply(gi, static_cast<std::size_t>(H));
              if (inputForget_)
                for (std::int64_t k = 0; k < H; ++k) gf[k] = 1.0f - gi[k];
              else
                f.apply(gf, static_cast<std::size_t>(H));
              g.apply(gc, static_cast<std::size_t>(H));
              for (std::int64_t k = 0; k < H; ++k) cb[k] = gf[k] * cb[k] + gi[k] * gc[k];
              if (po)
                for (std::int64_t k = 0; k < H; ++k) go[k] += po[k] * cb[k];
              if (hasClip_)
                for (std::int64_t k = 0; k < H; ++k) go[k] = std::clamp(go[k], -clip_, clip_);
              f.apply(go, static_cast<std::size_t>(H));
              std::memcpy(hb, cb, static_cast<std::size_t>(H) * sizeof(float));
              hAct.apply(hb, static_cast<std::size_t>(H));
              for (std::int64_t k = 0; k < H; ++k) hb[k] *= go[k];
              if (y) std::memcpy(yAt(t, d, b), hb, static_cast<std::size_t>(H) * sizeof(float));
            }
          }
        for (std::int64_t b = b0; b < b1; ++b) {
          if (yh) std::memcpy(stateAt(yh, d, b), h + b * H, static_cast<std::size_t>(H) * sizeof(float));
          if (yc) std::memcpy(stateAt(yc, d, b), c + b * H, static_cast<std::size_t>(H) * sizeof(float));
        }
      }
    });
  }

 private:
  std::int64_t hidden_;
  float clip_;
  bool hasClip_;
  bool inputForget_;
  bool standardGates_ = false;  // sigmoid, tanh, tanh in every direction, no clipping, input and forget apart
  std::int64_t layout_ = 0;
  std::int64_t directions_ = 1;
  bool reverseOnly_ = false;
  std::vector<Activation> activations_;
  // The constant W and R and, per direction, their layouts for the small product (empty otherwise).
  Tensor weights_, recurrence_;
  std::vector<std::shared_ptr<const kernels::SmallProductWeights>> smallW_, smallR_;
};

}  // namespace

void registerLSTMOperators(OperatorRegistry& registry) {
  registry.add("LSTM", [](const NodeInfo& node) { return std::make_unique<LSTMKernel>(node); });
}

}  // namespace ml::onnx

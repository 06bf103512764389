// GRU and RNN: forward, reverse and bidirectional, with sequence lengths, initial states, clipping, both
// layouts and the activation functions ONNX names (float32). As in LSTM.cpp, the input projections of all
// steps are one GEMM per direction; the recurrence runs step by step against R.

#include "Platform/ML/Onnx/Kernels/Recurrent.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ml::onnx {
namespace {

using kernels::Activation;

enum class Cell { gru, rnn };

// One kernel serves both cells: GRU has three gate blocks of H rows in W and R (z, r, candidate),
// and RNN has one.
class RecurrentKernel final : public Kernel {
 public:
  // hidden_size 0 means H is taken from R in run; hasClip_ tells an absent clip from an explicit
  // one.
  RecurrentKernel(const NodeInfo& node, Cell cell)
      : cell_(cell),
        gates_(cell == Cell::gru ? 3 : 1),
        hidden_(node.getInt("hidden_size", 0)),
        clip_(node.getFloat("clip", 0.0f)),
        hasClip_(node.has("clip")),
        linearBeforeReset_(node.getInt("linear_before_reset", 0) != 0) {
    const auto shape = kernels::parseRecurrentLayout(node);
    directions_ = static_cast<std::size_t>(shape.directions);
    reverseOnly_ = shape.reverseOnly;
    layout_ = shape.layout;
    // Per direction, GRU takes two activations (f for z and r, g for the candidate) and RNN takes
    // one; the defaults are Sigmoid and Tanh, and Tanh.
    activations_ = kernels::parseActivations(
        node, directions_,
        cell == Cell::gru ? std::vector<std::string>{"Sigmoid", "Tanh"} : std::vector<std::string>{"Tanh"});
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& w = ctx.input(1);
    const Tensor& r = ctx.input(2);
    requireType(x, ElementType::float32, "X");
    requireType(w, ElementType::float32, "W");
    requireType(r, ElementType::float32, "R");
    if (x.rank() != 3 || w.rank() != 3 || r.rank() != 3) throw KernelError("X, W and R must have rank 3");
    // layout 0 is [seq, batch, input], otherwise [batch, seq, input]; Y and the states follow the
    // same choice.
    const std::int64_t seq = layout_ == 0 ? x.dim(0) : x.dim(1);
    const std::int64_t batch = layout_ == 0 ? x.dim(1) : x.dim(0);
    const std::int64_t inputSize = x.dim(2);
    const std::int64_t H = hidden_ > 0 ? hidden_ : r.dim(2);
    const std::int64_t D = directions_, G = gates_ * H;
    if (w.shape() != Shape{D, G, inputSize})
      throw KernelError("W must have shape " + shapeString(Shape{D, G, inputSize}) + ", not " +
                        shapeString(w.shape()));
    if (r.shape() != Shape{D, G, H})
      throw KernelError("R must have shape " + shapeString(Shape{D, G, H}) + ", not " +
                        shapeString(r.shape()));
    const Tensor* bias = ctx.optionalInput(3);
    const Tensor* lengths = ctx.optionalInput(4);
    const Tensor* h0 = ctx.optionalInput(5);
    if (bias) {
      requireType(*bias, ElementType::float32, "B");
      // B holds the W biases and then the R biases for each direction, 2 * G values per direction.
      if (bias->count() != D * 2 * G) throw KernelError("B must have shape " + shapeString(Shape{D, 2 * G}));
    }
    const Shape stateShape = layout_ == 0 ? Shape{D, batch, H} : Shape{batch, D, H};
    if (h0) {
      requireType(*h0, ElementType::float32, "initial_h");
      if (h0->shape() != stateShape)
        throw KernelError("initial_h must have shape " + shapeString(stateShape));
    }
    const std::vector<std::int64_t> len = kernels::sequenceLengths(lengths, batch, seq);
    // Row (t, b) of X whatever the layout.
    auto xRow = [&](std::int64_t t, std::int64_t b) {
      return x.data<float>() + (layout_ == 0 ? t * batch + b : b * seq + t) * inputSize;
    };
    const Shape yShape = layout_ == 0 ? Shape{seq, D, batch, H} : Shape{batch, seq, D, H};
    // Y and Y_h are allocated only when requested, and Y_h only when the node has a second output;
    // a null pointer skips their writes below.
    float* y = ctx.wantsOutput(0) ? ctx.output(0, ElementType::float32, yShape).data<float>() : nullptr;
    float* yh = ctx.outputCount() > 1 && ctx.wantsOutput(1)
                    ? ctx.output(1, ElementType::float32, stateShape).data<float>()
                    : nullptr;
    // Zeroing Y leaves steps past a batch entry's length at zero, since the loop writes only valid
    // steps.
    if (y) std::fill(y, y + seq * D * batch * H, 0.0f);
    auto yAt = [&](std::int64_t t, std::int64_t d, std::int64_t b) {
      return y + (layout_ == 0 ? ((t * D + d) * batch + b) : ((b * seq + t) * D + d)) * H;
    };
    auto stateOffset = [&](std::int64_t d, std::int64_t b) {
      return (layout_ == 0 ? (d * batch + b) : (b * D + d)) * H;
    };

    // Directions run in parallel, each with its own scratch buffers, and they write disjoint parts
    // of Y and Y_h.
    parallelFor(D, 1, [&](std::int64_t dBegin, std::int64_t dEnd) {
      std::vector<float> xw(static_cast<std::size_t>(G)), hr(static_cast<std::size_t>(G)),
          h(static_cast<std::size_t>(H)), gated(static_cast<std::size_t>(H));
      for (std::int64_t d = dBegin; d < dEnd; ++d) {
        // In a bidirectional run, direction 1 goes backwards; a reverse-only node runs its single
        // direction backwards.
        const bool reverse = reverseOnly_ || d == 1;
        const float* wd = w.data<float>() + d * G * inputSize;
        const float* rd = r.data<float>() + d * G * H;
        const float* wb = bias ? bias->data<float>() + d * 2 * G : nullptr;
        const float* rb = wb ? wb + G : nullptr;
        // GRU activations sit at 2d and 2d+1, and RNN's at d.
        const Activation& f = activations_[static_cast<std::size_t>(d) * (cell_ == Cell::gru ? 2 : 1)];
        const Activation& g = cell_ == Cell::gru ? activations_[static_cast<std::size_t>(2 * d + 1)] : f;
        for (std::int64_t b = 0; b < batch; ++b) {
          if (h0)
            std::memcpy(h.data(), h0->data<float>() + stateOffset(d, b),
                        static_cast<std::size_t>(H) * sizeof(float));
          else
            std::fill(h.begin(), h.end(), 0.0f);
          // Backward runs start at the entry's last valid step, not at seq - 1: a length of 3 out
          // of 5 visits t = 2, 1, 0.
          const std::int64_t steps = len[static_cast<std::size_t>(b)];
          for (std::int64_t s = 0; s < steps; ++s) {
            const std::int64_t t = reverse ? steps - 1 - s : s;
            // xw = W x_t + Wb; hr = R h + Rb (gate rows in order z, r, h for GRU).
            for (std::int64_t j = 0; j < G; ++j) {
              xw[static_cast<std::size_t>(j)] = wb ? wb[j] : 0.0f;
              hr[static_cast<std::size_t>(j)] = rb ? rb[j] : 0.0f;
            }
            // With no input features, xw keeps just the bias.
            if (inputSize > 0)
              cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(G), static_cast<int>(inputSize), 1.0f,
                          wd, static_cast<int>(inputSize), xRow(t, b), 1, 1.0f, xw.data(), 1);
            // Without linear_before_reset the candidate needs r before its R product, so only the
            // z and r rows are multiplied here. Otherwise all three blocks are multiplied, and
            // hr's third block holds Rh h + Rbh.
            const std::int64_t recurrentRows = cell_ == Cell::gru && !linearBeforeReset_ ? 2 * H : G;
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(recurrentRows), static_cast<int>(H),
                        1.0f, rd, static_cast<int>(H), h.data(), 1, 1.0f, hr.data(), 1);
            auto clip = [&](float* v, std::int64_t n) {
              if (hasClip_)
                for (std::int64_t k = 0; k < n; ++k) v[k] = std::clamp(v[k], -clip_, clip_);
            };
            if (cell_ == Cell::rnn) {
              // RNN: h = f(clip(W x + Wb + R h + Rb)).
              for (std::int64_t k = 0; k < H; ++k) h[static_cast<std::size_t>(k)] = xw[k] + hr[k];
              clip(h.data(), H);
              f.apply(h.data(), static_cast<std::size_t>(H));
            } else {
              float* z = xw.data();
              float* rg = xw.data() + H;
              float* hc = xw.data() + 2 * H;
              // z and r are contiguous in xw, so one pass adds, clips and activates both.
              for (std::int64_t k = 0; k < 2 * H; ++k) z[k] += hr[static_cast<std::size_t>(k)];
              clip(z, 2 * H);
              f.apply(z, static_cast<std::size_t>(2 * H));
              if (linearBeforeReset_) {
                // Candidate pre-activation: W x + Wbh + r ⊙ (Rh h + Rbh).
                for (std::int64_t k = 0; k < H; ++k) hc[k] += rg[k] * hr[static_cast<std::size_t>(2 * H + k)];
              } else {
                // (r ⊙ h) Rh + Rbh
                for (std::int64_t k = 0; k < H; ++k)
                  gated[static_cast<std::size_t>(k)] = rg[k] * h[static_cast<std::size_t>(k)];
                // Here Rbh is added outside the product, and then Rh (r ⊙ h) accumulates into hc.
                if (rb)
                  for (std::int64_t k = 0; k < H; ++k) hc[k] += rb[2 * H + k];
                cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(H), static_cast<int>(H), 1.0f,
                            rd + 2 * H * H, static_cast<int>(H), gated.data(), 1, 1.0f, hc, 1);
              }
              clip(hc, H);
              g.apply(hc, static_cast<std::size_t>(H));
              for (std::int64_t k = 0; k < H; ++k) {
                auto& hk = h[static_cast<std::size_t>(k)];
                // h = (1 - z) ⊙ candidate + z ⊙ h.
                hk = (1.0f - z[k]) * hc[k] + z[k] * hk;
              }
            }
            if (y) std::memcpy(yAt(t, d, b), h.data(), static_cast<std::size_t>(H) * sizeof(float));
          }
          // An entry of length 0 reports its initial state (h0 or zeros) as Y_h.
          if (yh) std::memcpy(yh + stateOffset(d, b), h.data(), static_cast<std::size_t>(H) * sizeof(float));
        }
      }
    });
  }

 private:
  Cell cell_;
  std::int64_t gates_;
  std::int64_t hidden_;
  float clip_;
  bool hasClip_;
  bool linearBeforeReset_;
  std::int64_t layout_ = 0;
  std::size_t directions_ = 1;
  bool reverseOnly_ = false;
  std::vector<Activation> activations_;
};

}  // namespace

void registerRecurrentOperators(OperatorRegistry& registry) {
  registry.add("GRU",
               [](const NodeInfo& node) { return std::make_unique<RecurrentKernel>(node, Cell::gru); });
  registry.add("RNN",
               [](const NodeInfo& node) { return std::make_unique<RecurrentKernel>(node, Cell::rnn); });
}

}  // namespace ml::onnx

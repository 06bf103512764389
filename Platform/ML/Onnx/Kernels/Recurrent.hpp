/*
 * Gives the recurrent operators their shared parsing and gate arithmetic. parseRecurrentLayout
 * reads direction and layout into a RecurrentLayout, and sequenceLengths yields one checked step
 * count per batch entry. parseActivations turns the named functions into Activation values whose
 * apply rewrites a gate row in place. Activations come out in the order named, defaults.size() per
 * direction, so direction d's functions start at index d * defaults.size(). usableThreads reads
 * the shared pool and any thread limit in force at the moment it is called.
 */
#pragma once
// What the recurrent operators (LSTM, GRU, RNN) share: their direction and layout attributes, their
// sequence lengths, and the activation functions they name, applied to whole gate rows.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx::kernels {

// Threads this call may use: the pool's, or fewer under a ScopedThreadLimit.
inline std::int64_t usableThreads() {
  const std::size_t pool = ThreadPool::shared().threadCount();
  const std::size_t limit = ScopedThreadLimit::current();
  // A limit of zero means none is set, so the pool's count stands; otherwise the smaller of the
  // two wins, e.g. a limit of 2 with an 8-thread pool gives 2, and a limit of 16 gives 8.
  return static_cast<std::int64_t>(limit ? std::min(limit, pool) : pool);
}

// One activation function with its parameters; kind starts as sigmoid, and alpha and beta stay 0
// except for the kinds parseActivations gives them to.
struct Activation {
  enum class Kind {
    sigmoid,
    tanh,
    relu,
    hardSigmoid,
    affine,
    leakyRelu,
    thresholdedRelu,
    scaledTanh,
    elu,
    softsign,
    softplus
  };
  Kind kind = Kind::sigmoid;
  float alpha = 0;
  float beta = 0;

  // Rewrites v[0, n) in place, so input and output are the same row; n of zero leaves v untouched.
  // Only sigmoid and tanh use the vector tanhArray, the other kinds are scalar loops.
  void apply(float* v, std::size_t n) const {
    switch (kind) {
      case Kind::sigmoid:
        // sigmoid(x) = (1 + tanh(x / 2)) / 2: the vector tanh is several times faster than the vector sigmoid
        // on gate rows, and as accurate.
        for (std::size_t i = 0; i < n; ++i) v[i] *= 0.5f;
        kernels::tanhArray(v, v, n);
        for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f + 0.5f * v[i];
        return;
      case Kind::tanh:
        kernels::tanhArray(v, v, n);
        return;
      case Kind::relu:
        for (std::size_t i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0f);
        return;
      case Kind::hardSigmoid:
        // Example with the defaults alpha 0.2 and beta 0.5: x = 1 gives 0.7, x = 3 gives 1.1,
        // which is clamped to 1.
        for (std::size_t i = 0; i < n; ++i) v[i] = std::clamp(alpha * v[i] + beta, 0.0f, 1.0f);
        return;
      case Kind::affine:
        for (std::size_t i = 0; i < n; ++i) v[i] = alpha * v[i] + beta;
        return;
      case Kind::leakyRelu:
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] >= 0 ? v[i] : alpha * v[i];
        return;
      case Kind::thresholdedRelu:
        // The test is strict: a value equal to alpha becomes 0.
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] > alpha ? v[i] : 0.0f;
        return;
      case Kind::scaledTanh:
        for (std::size_t i = 0; i < n; ++i) v[i] = alpha * std::tanh(beta * v[i]);
        return;
      case Kind::elu:
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] >= 0 ? v[i] : alpha * (std::exp(v[i]) - 1.0f);
        return;
      case Kind::softsign:
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] / (1.0f + std::fabs(v[i]));
        return;
      case Kind::softplus:
        // Above 20, log1p(exp(x)) exceeds x by less than exp(-20), far below a float's spacing
        // near 20, so x itself is returned and exp is never called on large inputs.
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] > 20.0f ? v[i] : std::log1p(std::exp(v[i]));
        return;
    }
  }
};

// Parses the activations attribute (names, compared case-insensitively) with their alpha/beta values,
// consumed in order by the functions that take them.
// `defaults` are one direction's functions when the node names none.
inline std::vector<Activation> parseActivations(const NodeInfo& node, std::size_t directions,
                                                const std::vector<std::string>& defaults) {
  std::vector<std::string> names =
      node.has("activations") ? node.attribute("activations")->strings : std::vector<std::string>{};
  // An absent or empty attribute becomes the defaults repeated once per direction, which always
  // passes the size check below.
  if (names.empty())
    for (std::size_t d = 0; d < directions; ++d) names.insert(names.end(), defaults.begin(), defaults.end());
  // A named list must hold exactly defaults.size() names per direction: with 3 defaults and 2
  // directions, 6 names pass and 5 throw.
  if (names.size() != defaults.size() * directions)
    throw KernelError("activations must name " + std::to_string(defaults.size()) +
                      " functions per direction, not " + std::to_string(names.size()));
  const std::vector<float> alphas = node.getFloats("activation_alpha");
  const std::vector<float> betas = node.getFloats("activation_beta");
  // The two cursors run across the whole list, and only the functions that take a parameter
  // advance them: with names {hardsigmoid, leakyrelu} and alphas {0.1}, hardsigmoid takes 0.1 and
  // leakyrelu falls back to 0.01.
  std::size_t ai = 0, bi = 0;
  std::vector<Activation> result;
  for (std::string name : names) {
    // Each char goes through unsigned char so tolower never receives a negative value.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    Activation a;
    auto alpha = [&](float fallback) { return ai < alphas.size() ? alphas[ai++] : fallback; };
    auto beta = [&](float fallback) { return bi < betas.size() ? betas[bi++] : fallback; };
    using K = Activation::Kind;
    if (name == "sigmoid")
      a.kind = K::sigmoid;
    else if (name == "tanh")
      a.kind = K::tanh;
    else if (name == "relu")
      a.kind = K::relu;
    else if (name == "hardsigmoid") {
      a.kind = K::hardSigmoid;
      a.alpha = alpha(0.2f);
      a.beta = beta(0.5f);
    } else if (name == "affine") {
      a.kind = K::affine;
      a.alpha = alpha(1.0f);
      a.beta = beta(0.0f);
    } else if (name == "leakyrelu") {
      a.kind = K::leakyRelu;
      a.alpha = alpha(0.01f);
    } else if (name == "thresholdedrelu") {
      a.kind = K::thresholdedRelu;
      a.alpha = alpha(1.0f);
    } else if (name == "scaledtanh") {
      a.kind = K::scaledTanh;
      a.alpha = alpha(1.0f);
      a.beta = beta(1.0f);
    } else if (name == "elu") {
      a.kind = K::elu;
      a.alpha = alpha(1.0f);
    } else if (name == "softsign")
      a.kind = K::softsign;
    else if (name == "softplus")
      a.kind = K::softplus;
    else
      throw UnsupportedError("activation " + name);
    result.push_back(a);
  }
  return result;
}

// directions is 2 only for bidirectional; reverseOnly is set only with one direction.
struct RecurrentLayout {
  std::int64_t directions = 1;
  bool reverseOnly = false;  // one direction, run backwards
  std::int64_t layout = 0;   // 0: [seq, batch, ...]; 1: [batch, seq, ...]
};

inline RecurrentLayout parseRecurrentLayout(const NodeInfo& node) {
  RecurrentLayout r;
  const std::string direction = node.getString("direction", "forward");
  if (direction == "reverse")
    r.reverseOnly = true;
  else if (direction == "bidirectional")
    r.directions = 2;
  else if (direction != "forward")
    throw UnsupportedError("attribute direction=" + direction);
  // Any layout other than 0 or 1 throws below.
  r.layout = node.getInt("layout", 0);
  if (r.layout != 0 && r.layout != 1) throw UnsupportedError("attribute layout=" + std::to_string(r.layout));
  return r;
}

// Each batch entry's length: all `seq` steps, or what sequence_lens (may be null) says, checked.
inline std::vector<std::int64_t> sequenceLengths(const Tensor* lengths, std::int64_t batch,
                                                 std::int64_t seq) {
  // Without sequence_lens every batch entry runs all seq steps.
  std::vector<std::int64_t> len(static_cast<std::size_t>(batch), seq);
  if (!lengths) return len;
  if (lengths->count() != batch) throw KernelError("sequence_lens must hold one length per batch entry");
  for (std::int64_t b = 0; b < batch; ++b) {
    len[static_cast<std::size_t>(b)] = lengths->valueAsInt64(b);
    // A length of zero is accepted; with seq 5, lengths 0 to 5 pass while -1 or 6 throw.
    if (len[static_cast<std::size_t>(b)] < 0 || len[static_cast<std::size_t>(b)] > seq)
      throw KernelError("sequence_lens holds a length outside 0.." + std::to_string(seq));
  }
  return len;
}

}  // namespace ml::onnx::kernels

/*
 * Holds the activation functions the recurrent operators name and a helper for their thread count.
 * parseActivations lowers each name and pairs it with alpha and beta values taken in order, giving
 * Activation values whose apply rewrites a gate row in place. The list comes out direction by
 * direction, defaults.size() functions per direction. usableThreads caps the shared pool by any
 * ScopedThreadLimit in force when it is called.
 */
#pragma once
// The activation functions recurrent operators (LSTM, GRU, RNN) name in their attributes, applied to whole
// gate rows.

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
  // A zero limit means no cap: a limit of 4 on a 12-thread pool gives 4, a limit of 0 gives 12.
  return static_cast<std::int64_t>(limit ? std::min(limit, pool) : pool);
}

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

  // Works in place on n floats; with n of zero nothing changes.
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
        // The result always lies in [0, 1]: with alpha 0.2 and beta 0.5, x = -5 gives -0.5,
        // clamped to 0.
        for (std::size_t i = 0; i < n; ++i) v[i] = std::clamp(alpha * v[i] + beta, 0.0f, 1.0f);
        return;
      case Kind::affine:
        for (std::size_t i = 0; i < n; ++i) v[i] = alpha * v[i] + beta;
        return;
      case Kind::leakyRelu:
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] >= 0 ? v[i] : alpha * v[i];
        return;
      case Kind::thresholdedRelu:
        // Values equal to alpha are zeroed, since the comparison is strict.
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
        // Past 20 the input is returned as it is, since the difference is smaller than a float can
        // show there and exp is kept from growing large.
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
  // No names means the defaults once per direction.
  if (names.empty())
    for (std::size_t d = 0; d < directions; ++d) names.insert(names.end(), defaults.begin(), defaults.end());
  // A wrong count throws, e.g. 4 names where 2 directions of 3 defaults need 6.
  if (names.size() != defaults.size() * directions)
    throw KernelError("activations must name " + std::to_string(defaults.size()) +
                      " functions per direction, not " + std::to_string(names.size()));
  const std::vector<float> alphas = node.getFloats("activation_alpha");
  const std::vector<float> betas = node.getFloats("activation_beta");
  // Alphas and betas are shared across all functions and consumed only by the kinds that take
  // them; once a list runs out, the fixed fallback of each kind applies.
  std::size_t ai = 0, bi = 0;
  std::vector<Activation> result;
  for (std::string name : names) {
    // Names match case-insensitively, so HardSigmoid and hardsigmoid select the same kind.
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

}  // namespace ml::onnx::kernels

/*
 * Chooses the next token from a logits array, either the top score or a seeded random draw among
 * the top-K, and appends it with its full-softmax log-probability to copies of the sequence.
 * update runs one sample per step, and finalize ends a sequence with the end-of-text token.
 */
#include "Parlatrix/Core/Text/GreedyTokenSampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "Parlatrix/Core/Text/LogitsArray.hpp"
#include "Parlatrix/Core/Text/LogitsMath.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Platform/ML/Half.hpp"

namespace Parlatrix {
namespace {

// Carries the value at 16-bit float precision.
float roundToHalf(float value) {
  return ml::halfToFloat(ml::floatToHalf(value));
}

std::uint64_t freshSeed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

WhisperError nothingToSample() {
  return WhisperError::decodingFailed("Unable to sample a token: every token is suppressed");
}

}  // namespace

// Without a seed, each sampler draws from a fresh device seed.
GreedyTokenSampler::GreedyTokenSampler(float temperature, int eotToken, DecodingOptions decodingOptions,
                                       std::optional<std::uint64_t> seed)
    : temperature_(roundToHalf(temperature)),
      eotToken_(eotToken),
      decodingOptions_(std::move(decodingOptions)),
      random_(seed ? *seed : freshSeed()) {}

// For example, values {0.5, 0.3, 0.2} with r = 0.6 give running sums 0.5 then 0.8, so position 1;
// the fallback 0 covers an r at or above the float sum.
std::size_t GreedyTokenSampler::pickPosition(std::span<const float> values, float r) {
  float running = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    running += values[i];
    if (r < running) return i;
  }
  return 0;
}

std::pair<int, float> GreedyTokenSampler::sample(const ml::MultiArray& logits) {
  LogitsArray::read(logits, scratch_);
  std::vector<float>& v = scratch_;
  const std::size_t n = v.size();

  if (temperature_ != 0.0f) {
    // Scores divided by the temperature, at the 16-bit precision of the scores themselves.
    const float factor = roundToHalf(1.0f / temperature_);
    for (float& x : v) x = roundToHalf(x * factor);
  }

  // The first of equal maxima wins (lowest id).
  const std::size_t best = LogitsMath::argMax(v.data(), n);
  const float maxValue = v[best];
  // A maximum of minus infinity means every logit is suppressed; the negated comparison also
  // rejects NaN.
  if (!(maxValue > -std::numeric_limits<float>::infinity())) throw nothingToSample();  // also NaN
  // Taken around the maximum, so each log-probability is the full-softmax value over all n logits,
  // even after top-K.
  const double logNormaliser = LogitsMath::logSumExp(v.data(), n, maxValue);
  auto logProbOf = [&](std::size_t i) {
    return static_cast<float>(static_cast<double>(v[i]) - logNormaliser);
  };

  if (temperature_ == 0.0f) return {static_cast<int>(best), logProbOf(best)};

  // Top-K of the probabilities: largest first, ties in id order.
  const std::size_t k =
      std::clamp<std::size_t>(static_cast<std::size_t>(std::max(decodingOptions_.topK, 1)), 1, n);
  order_.resize(n);
  std::iota(order_.begin(), order_.end(), 0);
  auto larger = [&](int a, int b) { return v[a] > v[b] || (v[a] == v[b] && a < b); };
  std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(k), order_.end(), larger);
  std::vector<float> probabilities(k);
  float total = 0;
  for (std::size_t i = 0; i < k; ++i) {
    // These are not renormalised; drawing r uniformly in [0, total) scales them to the top-K.
    probabilities[i] = static_cast<float>(std::exp(static_cast<double>(logProbOf(order_[i]))));
    total += probabilities[i];
  }
  if (!(total > 0)) throw nothingToSample();
  const float r = std::uniform_real_distribution<float>(0.0f, total)(random_);
  const int token = order_[pickPosition(probabilities, r)];
  return {token, logProbOf(static_cast<std::size_t>(token))};
}

SamplingResult GreedyTokenSampler::update(const std::vector<int>& tokens, const ml::MultiArray& logits,
                                          const std::vector<float>& logProbs) {
  const auto [token, logProb] = sample(logits);
  // Completed exactly when the drawn token is end-of-text.
  SamplingResult result{tokens, logProbs, token == eotToken_};
  result.tokens.push_back(token);
  result.logProbs.push_back(logProb);
  return result;
}

SamplingResult GreedyTokenSampler::finalize(const std::vector<int>& tokens,
                                            const std::vector<float>& logProbs) {
  SamplingResult result{tokens, logProbs, true};
  // End-of-text is appended only when it is not already last, with log-probability 0.
  if (result.tokens.empty() || result.tokens.back() != eotToken_) {
    result.tokens.push_back(eotToken_);
    result.logProbs.push_back(0);
  }
  return result;
}

}  // namespace Parlatrix

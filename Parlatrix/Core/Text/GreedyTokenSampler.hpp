#pragma once
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "Parlatrix/Core/DecodingOptions.hpp"
#include "Parlatrix/Core/Text/TokenSampling.hpp"

namespace Parlatrix {

// Temperature 0: the most likely token. Any other temperature: a draw among the options' topK most likely
// tokens in proportion to their (full-softmax) probabilities. The reported log-probability is always the
// chosen token's full-softmax one. A seed makes the draws repeatable.
class GreedyTokenSampler : public TokenSampling {
 public:
  GreedyTokenSampler(float temperature, int eotToken, DecodingOptions decodingOptions,
                     std::optional<std::uint64_t> seed = std::nullopt);

  // The temperature as held: rounded to a 16-bit float.
  float temperature() const { return temperature_; }
  int eotToken() const { return eotToken_; }
  const DecodingOptions& decodingOptions() const { return decodingOptions_; }

  SamplingResult update(const std::vector<int>& tokens, const ml::MultiArray& logits,
                        const std::vector<float>& logProbs) override;
  SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) override;

  // One sampling step over the logits: (token, log-probability). Throws WhisperError when no token can be
  // chosen (every logit minus infinity, or logits that are not (1, 1, N)).
  std::pair<int, float> sample(const ml::MultiArray& logits);

  // The draw over the top-K values (in their order): the first position whose running sum exceeds r
  // strictly; position 0 when none does.
  static std::size_t pickPosition(std::span<const float> values, float r);

 private:
  float temperature_;
  int eotToken_;
  DecodingOptions decodingOptions_;
  std::mt19937_64 random_;
  std::vector<float> scratch_;
  std::vector<int> order_;
};

}  // namespace Parlatrix

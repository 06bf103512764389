#pragma once
#include <vector>

#include "Parlatrix/Core/Text/SamplingResult.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

// Chooses the next token from a step's (filtered) logits and appends it to the sequence.
class TokenSampling {
 public:
  virtual ~TokenSampling() = default;
  // The given lists followed by the chosen token and its log-probability; the inputs are not changed.
  virtual SamplingResult update(const std::vector<int>& tokens, const ml::MultiArray& logits,
                                const std::vector<float>& logProbs) = 0;
  // Ends the sequence (appending the end token when it is missing).
  virtual SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) = 0;
};

}  // namespace Parlatrix

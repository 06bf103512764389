/*
 * Declares a filter that keeps its own copy of a token-id list and suppresses those ids on every
 * decoding step.
 */
#pragma once
#include <vector>

#include "Parlatrix/Core/Text/LogitsFiltering.hpp"

namespace Parlatrix {

// Always forbids a fixed list of tokens.
class SuppressTokensFilter : public LogitsFiltering {
 public:
  explicit SuppressTokensFilter(std::vector<int> suppressTokens);

  const std::vector<int>& suppressTokens() const { return suppressTokens_; }
  ml::MultiArray filterLogits(const ml::MultiArray& logits, std::span<const int> tokens) const override;

 private:
  // Duplicate ids are harmless; each one just writes minus infinity again.
  std::vector<int> suppressTokens_;
};

}  // namespace Parlatrix

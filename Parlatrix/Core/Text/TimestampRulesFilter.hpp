#pragma once
#include <optional>
#include <vector>

#include "Parlatrix/Core/Text/LogitsFiltering.hpp"
#include "Parlatrix/Core/Text/WhisperSpecialTokens.hpp"

namespace Parlatrix {

// The grammar of timestamp tokens: they come in pairs (except the one before the end token), never
// decrease, and are forced when timestamps together are likelier than any single text token.
class TimestampRulesFilter : public LogitsFiltering {
 public:
  TimestampRulesFilter(SpecialTokens specialTokens, int sampleBegin,
                       std::optional<int> maxInitialTimestampIndex, bool isModelMultilingual);

  const SpecialTokens& specialTokens() const { return specialTokens_; }
  int sampleBegin() const { return sampleBegin_; }
  std::optional<int> maxInitialTimestampIndex() const { return maxInitialTimestampIndex_; }
  bool isModelMultilingual() const { return isModelMultilingual_; }

  ml::MultiArray filterLogits(const ml::MultiArray& logits, std::span<const int> tokens) const override;

  // Where the sampled tokens begin, or nothing while the rules do not apply. For a multilingual model the
  // task token must follow the start-of-transcript token within its language/task slots; a previous-text
  // prompt before the start-of-transcript token does not hide it.
  std::optional<std::size_t> sampleBeginIndex(std::span<const int> tokens) const;
  // True when the summed probability of all timestamp tokens beats the likeliest text token.
  bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const ml::MultiArray& logits) const;

 private:
  SpecialTokens specialTokens_;
  int sampleBegin_;
  std::optional<int> maxInitialTimestampIndex_;
  bool isModelMultilingual_;
};

}  // namespace Parlatrix

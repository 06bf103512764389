#pragma once
#include "Parlatrix/Core/Text/LogitsFiltering.hpp"
#include "Parlatrix/Core/Text/WhisperSpecialTokens.hpp"

namespace Parlatrix {

// At the first sampled position (exactly `sampleBegin` tokens so far) forbids the blank token and the
// end token, so a window neither starts with a space nor ends at once.
class SuppressBlankFilter : public LogitsFiltering {
 public:
  SuppressBlankFilter(SpecialTokens specialTokens, int sampleBegin);

  const SpecialTokens& specialTokens() const { return specialTokens_; }
  int sampleBegin() const { return sampleBegin_; }
  ml::MultiArray filterLogits(const ml::MultiArray& logits, std::span<const int> tokens) const override;

 private:
  SpecialTokens specialTokens_;
  int sampleBegin_;
};

}  // namespace Parlatrix

#pragma once
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "Parlatrix/Core/Text/LogitsFiltering.hpp"

namespace Parlatrix {

// For language detection: from `sampleBegin` tokens on, forbids every token that is not a language token.
class LanguageLogitsFilter : public LogitsFiltering {
 public:
  LanguageLogitsFilter(std::set<int> allLanguageTokens, int logitsDim, int sampleBegin);

  const std::set<int>& allLanguageTokens() const { return allLanguageTokens_; }
  int logitsDim() const { return logitsDim_; }
  int sampleBegin() const { return sampleBegin_; }
  ml::MultiArray filterLogits(const ml::MultiArray& logits, std::span<const int> tokens) const override;

 private:
  std::set<int> allLanguageTokens_;
  int logitsDim_;
  int sampleBegin_;
  // The non-language ids of [0, logitsDim) as half-open runs: the language tokens are a few contiguous
  // ids, so a handful of runs replaces a list of almost N single indexes.
  std::vector<std::pair<std::int64_t, std::int64_t>> nonLanguageRuns_;
};

}  // namespace Parlatrix

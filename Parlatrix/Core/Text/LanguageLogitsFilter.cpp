/*
 * Restricts sampling to language tokens once the sequence reaches sampleBegin, by suppressing
 * every id outside the language set.
 */
#include "Parlatrix/Core/Text/LanguageLogitsFilter.hpp"

#include "Parlatrix/Core/Text/LogitsArray.hpp"

namespace Parlatrix {

LanguageLogitsFilter::LanguageLogitsFilter(std::set<int> allLanguageTokens, int logitsDim, int sampleBegin)
    : allLanguageTokens_(std::move(allLanguageTokens)), logitsDim_(logitsDim), sampleBegin_(sampleBegin) {
  // The set iterates in ascending order, so the gaps between ids become runs, and ids outside [0,
  // logitsDim) are skipped; for example, {3, 4, 7} with logitsDim 10 gives [0,3), [5,7) and
  // [8,10).
  std::int64_t runStart = 0;
  for (int id : allLanguageTokens_) {
    if (id < 0 || id >= logitsDim_) continue;
    if (id > runStart) nonLanguageRuns_.emplace_back(runStart, id);
    runStart = id + 1;
  }
  if (runStart < logitsDim_) nonLanguageRuns_.emplace_back(runStart, logitsDim_);
}

ml::MultiArray LanguageLogitsFilter::filterLogits(const ml::MultiArray& logits,
                                                  std::span<const int> tokens) const {
  const std::int64_t n = LogitsArray::vocabularySize(logits);
  // Shorter sequences pass through unfiltered.
  if (static_cast<std::int64_t>(tokens.size()) < sampleBegin_) return logits;
  for (const auto& [begin, end] : nonLanguageRuns_) LogitsArray::suppressRange(logits, begin, end);
  // A model wider than the vocabulary the filter was built for: its extra entries are no language either.
  if (n > logitsDim_) LogitsArray::suppressRange(logits, logitsDim_, n);
  return logits;
}

}  // namespace Parlatrix

/*
 * Enforces the timestamp grammar on each step's logits. filterLogits first locates the sampled
 * part of the token list through sampleBeginIndex, then suppresses the no-timestamps token. Next
 * it applies the pairing and non-decreasing rules from the tail of the sampled tokens. Last, it
 * forbids all text when sumOfProbabilityOverTimestampsIsAboveAnyOtherToken finds the timestamps
 * together likelier than the best text token. All writes go into the same logits storage, so that
 * final check sees the suppressions made before it.
 */
#include "Parlatrix/Core/Text/TimestampRulesFilter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Parlatrix/Core/Text/LogitsArray.hpp"
#include "Parlatrix/Core/Text/LogitsMath.hpp"
#include "Platform/ML/Half.hpp"

namespace Parlatrix {
namespace {

// Rounds through a 16-bit float, as the comparison of the two log-probabilities is done at that precision.
float roundToHalf(float value) {
  return ml::halfToFloat(ml::floatToHalf(value));
}

}  // namespace

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, int sampleBegin,
                                           std::optional<int> maxInitialTimestampIndex,
                                           bool isModelMultilingual)
    : specialTokens_(specialTokens),
      sampleBegin_(sampleBegin),
      maxInitialTimestampIndex_(maxInitialTimestampIndex),
      isModelMultilingual_(isModelMultilingual) {}

std::optional<std::size_t> TimestampRulesFilter::sampleBeginIndex(std::span<const int> tokens) const {
  // A negative sampleBegin counts as 0. Models that are not multilingual use it directly, without
  // looking at the tokens.
  const std::size_t floor = static_cast<std::size_t>(std::max(sampleBegin_, 0));
  if (!isModelMultilingual_) return floor;
  if (tokens.empty()) return std::nullopt;
  // The transcript starts at the first start-of-transcript token (the start, without a previous-text
  // prompt); its task token is one of the three tokens from there.
  const auto sot = std::find(tokens.begin(), tokens.end(), specialTokens_.startOfTranscriptToken);
  // Without a start-of-transcript token, the search for the task token starts at index 0.
  const std::size_t first = sot == tokens.end() ? 0 : static_cast<std::size_t>(sot - tokens.begin());
  const std::size_t last = std::min(tokens.size(), first + 3);
  for (std::size_t i = first; i < last; ++i) {
    if (tokens[i] == specialTokens_.transcribeToken || tokens[i] == specialTokens_.translateToken) {
      // The sampled part starts right after the task token, but never before sampleBegin. For
      // example, sot at 3 and transcribe at 5 with sampleBegin 4 give max(6, 4) = 6.
      return std::max(i + 1, floor);
    }
  }
  // No task token in the three slots means the rules are left off for this step.
  return std::nullopt;
}

ml::MultiArray TimestampRulesFilter::filterLogits(const ml::MultiArray& logits,
                                                  std::span<const int> tokens) const {
  const std::int64_t n = LogitsArray::vocabularySize(logits);
  const auto begin = sampleBeginIndex(tokens);
  // The rules are also off while the token list is shorter than the sampled part's start, which
  // keeps the subspan below in range.
  if (!begin || tokens.size() < *begin) return logits;

  const int noTimestamps[] = {specialTokens_.noTimestampsToken};
  LogitsArray::suppress(logits, noTimestamps);

  const std::int64_t timeBegin = specialTokens_.timeTokenBegin;
  const std::int64_t endToken = specialTokens_.endToken;
  const auto sampled = tokens.subspan(*begin);
  if (!sampled.empty()) {
    const std::size_t count = sampled.size();
    // Any id at or above timeBegin counts as a timestamp. With one sampled token, the missing
    // penultimate counts as a timestamp, so a lone first timestamp takes the pair branch.
    const bool lastWasTimestamp = sampled[count - 1] >= timeBegin;
    const bool penultimateWasTimestamp = count < 2 || sampled[count - 2] >= timeBegin;
    if (lastWasTimestamp) {
      if (penultimateWasTimestamp) {
        // Two timestamps in a row close a pair, so the next token cannot be a timestamp.
        LogitsArray::suppressRange(logits, timeBegin, n);
      } else {
        // A single timestamp after text must be followed by a timestamp or a special token, so
        // every id below endToken is forbidden.
        LogitsArray::suppressRange(logits, 0, endToken);
      }
    }
    const auto lastTimestamp =
        std::find_if(sampled.rbegin(), sampled.rend(), [&](int t) { return t >= timeBegin; });
    if (lastTimestamp != sampled.rend()) {
      const std::int64_t last = *lastTimestamp;
      // A closing timestamp may repeat the opening one; any other timestamp must move forward.
      const std::int64_t upTo = (lastWasTimestamp && !penultimateWasTimestamp) ? last : last + 1;
      LogitsArray::suppressRange(logits, timeBegin, upTo);
    }
  }

  // Runs after the rules above, so the probabilities it compares already exclude the tokens those
  // rules forbade.
  if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(logits)) {
    LogitsArray::suppressRange(logits, 0, timeBegin);
  }
  return logits;
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(
    const ml::MultiArray& logits) const {
  // Reused by each thread to avoid a vocabulary-sized allocation every step. read resizes and
  // overwrites it completely.
  thread_local std::vector<float> values;
  LogitsArray::read(logits, values);
  const std::size_t start = static_cast<std::size_t>(
      std::clamp<std::int64_t>(specialTokens_.timeTokenBegin, 0, static_cast<std::int64_t>(values.size())));
  // With no text ids or no timestamp ids inside the vocabulary, there is nothing to compare.
  if (start == 0 || start == values.size()) return false;

  const float maxText = LogitsMath::max(values.data(), start);
  const float maxAll = std::max(maxText, LogitsMath::max(values.data() + start, values.size() - start));
  if (!std::isfinite(maxAll)) return false;  // everything forbidden (or a broken model): force nothing
  // The log of the softmax denominator over the whole vocabulary, shifted by the overall maximum
  // to keep the exponentials in range.
  const float logNormaliser = static_cast<float>(LogitsMath::logSumExp(values.data(), values.size(), maxAll));

  // Log-probabilities as a 16-bit log-softmax would hold them.
  const float bestTextLogProb = roundToHalf(maxText - logNormaliser);

  float maxTimestampLogProb = -std::numeric_limits<float>::infinity();
  for (std::size_t i = start; i < values.size(); ++i) {
    // Only the scratch copy is overwritten; the logits array is left as the filter rules set it.
    values[i] = roundToHalf(values[i] - logNormaliser);
    maxTimestampLogProb = std::max(maxTimestampLogProb, values[i]);
  }
  if (!std::isfinite(maxTimestampLogProb)) return false;
  double timestampSum = 0;
  for (std::size_t i = start; i < values.size(); ++i) {
    // Shifting by the largest timestamp log-probability keeps each term at most 1 and the sum at
    // least 1, so the log below never sees zero.
    timestampSum += std::exp(static_cast<double>(values[i] - maxTimestampLogProb));
  }
  const float timestampLogProb =
      roundToHalf(maxTimestampLogProb + static_cast<float>(std::log(timestampSum)));
  // The comparison is strict, so a tie leaves text tokens allowed.
  return timestampLogProb > bestTextLogProb;
}

}  // namespace Parlatrix

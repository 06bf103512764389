/*
 * Forbids the whitespace and end tokens on exactly one step: the step where the token list length
 * equals sampleBegin, which is the first sampled position.
 */
#include "Parlatrix/Core/Text/SuppressBlankFilter.hpp"

#include <array>

#include "Parlatrix/Core/Text/LogitsArray.hpp"

namespace Parlatrix {

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens specialTokens, int sampleBegin)
    : specialTokens_(specialTokens), sampleBegin_(sampleBegin) {}

ml::MultiArray SuppressBlankFilter::filterLogits(const ml::MultiArray& logits,
                                                 std::span<const int> tokens) const {
  // Called only for its shape check, so invalid logits throw even on steps where nothing is
  // suppressed.
  LogitsArray::vocabularySize(logits);
  if (static_cast<std::int64_t>(tokens.size()) == sampleBegin_) {
    const std::array<int, 2> ids{specialTokens_.whitespaceToken, specialTokens_.endToken};
    LogitsArray::suppress(logits, ids);
  }
  return logits;
}

}  // namespace Parlatrix

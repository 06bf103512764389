/*
 * Writes minus infinity at the fixed token list on every step and ignores the token history.
 * Out-of-range ids are skipped by LogitsArray::suppress.
 */
#include "Parlatrix/Core/Text/SuppressTokensFilter.hpp"

#include "Parlatrix/Core/Text/LogitsArray.hpp"

namespace Parlatrix {

SuppressTokensFilter::SuppressTokensFilter(std::vector<int> suppressTokens)
    : suppressTokens_(std::move(suppressTokens)) {}

ml::MultiArray SuppressTokensFilter::filterLogits(const ml::MultiArray& logits, std::span<const int>) const {
  LogitsArray::suppress(logits, suppressTokens_);
  return logits;
}

}  // namespace Parlatrix

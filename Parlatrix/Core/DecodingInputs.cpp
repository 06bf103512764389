/*
 * Holds the decoder's arrays and rewinds its cache bookkeeping between decodings; the constructor
 * only takes ownership of the prompt and arrays by moving them in.
 */
#include "Parlatrix/Core/DecodingInputs.hpp"

#include <algorithm>

namespace Parlatrix {

DecodingInputs::DecodingInputs(std::vector<int> initialPrompt, ml::MultiArray inputIds,
                               ml::MultiArray cacheLength, ml::MultiArray keyCache, ml::MultiArray valueCache,
                               ml::MultiArray alignmentWeights, ml::MultiArray kvCacheUpdateMask,
                               ml::MultiArray decoderKeyPaddingMask, ml::MultiArray prefillKeyCache,
                               ml::MultiArray prefillValueCache)
    : initialPrompt_(std::move(initialPrompt)),
      inputIds_(std::move(inputIds)),
      cacheLength_(std::move(cacheLength)),
      keyCache_(std::move(keyCache)),
      valueCache_(std::move(valueCache)),
      alignmentWeights_(std::move(alignmentWeights)),
      kvCacheUpdateMask_(std::move(kvCacheUpdateMask)),
      decoderKeyPaddingMask_(std::move(decoderKeyPaddingMask)),
      prefillKeyCache_(std::move(prefillKeyCache)),
      prefillValueCache_(std::move(prefillValueCache)) {}

void DecodingInputs::reset(int prefilledCacheSize, int maxTokenContext) {
  const int p = prefilledCacheSize;
  cacheLength_.setLinear(0, p);
  // Never write past the masks, whatever the caller's context length.
  const std::int64_t m = std::min<std::int64_t>(
      std::max(maxTokenContext, 0), std::min(kvCacheUpdateMask_.count(), decoderKeyPaddingMask_.count()));
  // Worked example, p = 2 and m = 5: the padding mask becomes 0, 0, 0, -10000, -10000, and each i
  // up to p moves the update mask's single 1 forward, so it ends at index 2. With a negative p no
  // position passes i <= p, so every padding entry is -10000 and the update mask is all 0.
  for (std::int64_t i = 0; i < m; ++i) {
    if (i <= p) {
      decoderKeyPaddingMask_.setLinear(i, 0);
      if (i >= 1) kvCacheUpdateMask_.setLinear(i - 1, 0);
      kvCacheUpdateMask_.setLinear(i, 1);
    } else {
      decoderKeyPaddingMask_.setLinear(i, -10000);
      kvCacheUpdateMask_.setLinear(i, 0);
    }
  }
}

}  // namespace Parlatrix

#pragma once
// What one decoder prediction takes and gives.

#include <optional>

#include "Parlatrix/Core/DecodingCache.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

// The seven arrays of one decoder step.
struct TextDecoderMultiArrayInputType {
  ml::MultiArray inputIds;
  ml::MultiArray cacheLength;
  ml::MultiArray keyCache;
  ml::MultiArray valueCache;
  ml::MultiArray kvCacheUpdateMask;
  ml::MultiArray encoderOutputEmbeds;
  ml::MultiArray decoderKeyPaddingMask;
};

// The next token's scores ([1, 1, vocabulary]) and the step's keys and values (plus its alignment weights
// when the model has them). Both absent when there is no model.
struct TextDecoderMultiArrayOutputType {
  std::optional<ml::MultiArray> logits;
  std::optional<DecodingCache> cache;
};

}  // namespace Parlatrix

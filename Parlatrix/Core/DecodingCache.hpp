#pragma once
#include <optional>

#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

// What a decoder or prefill prediction returns besides the logits.
struct DecodingCache {
  std::optional<ml::MultiArray> keyCache;
  std::optional<ml::MultiArray> valueCache;
  std::optional<ml::MultiArray> alignmentWeights;
};

}  // namespace Parlatrix

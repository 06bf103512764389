#pragma once
#include <optional>
#include <string>

#include "Parlatrix/Core/DecodingOptions.hpp"

namespace Parlatrix {

// The verdict on one decoding: decode the window again at the next temperature, or accept it.
struct DecodingFallback {
  bool needsFallback = false;
  std::string fallbackReason;

  // The first rule that applies decides: a too-unlikely first token, silence, a too-high compression
  // ratio, a too-low average log-probability. Absent thresholds never fire; no rule gives nothing.
  static std::optional<DecodingFallback> make(const DecodingOptions& options, bool isFirstTokenLogProbTooLow,
                                              float noSpeechProb, float compressionRatio, float avgLogProb);

  friend bool operator==(const DecodingFallback&, const DecodingFallback&) = default;
};

}  // namespace Parlatrix

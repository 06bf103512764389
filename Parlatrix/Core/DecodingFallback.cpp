/*
 * Turns one window's decoding figures and the options' thresholds into a fallback verdict,
 * checking the rules in a fixed order.
 */
#include "Parlatrix/Core/DecodingFallback.hpp"

namespace Parlatrix {

std::optional<DecodingFallback> DecodingFallback::make(const DecodingOptions& options,
                                                       bool isFirstTokenLogProbTooLow, float noSpeechProb,
                                                       float compressionRatio, float avgLogProb) {
  // Checked before any threshold and regardless of them, so a window with a too-low first token
  // falls back even with noSpeechProb 0.9, instead of being taken as silence.
  if (isFirstTokenLogProbTooLow) return DecodingFallback{true, "firstTokenLogProbThreshold"};
  // Comparisons with NaN are false, so an undefined figure fires nothing.
  if (options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold)
    return DecodingFallback{false, "silence"};
  if (options.compressionRatioThreshold && compressionRatio > *options.compressionRatioThreshold)
    return DecodingFallback{true, "compressionRatioThreshold"};
  if (options.logProbThreshold && avgLogProb < *options.logProbThreshold)
    return DecodingFallback{true, "logProbThreshold"};
  return std::nullopt;
}

}  // namespace Parlatrix

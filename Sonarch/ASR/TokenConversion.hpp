#pragma once
// Token ids to text and timed tokens, and the removal of tokens a window repeats from the one before it.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Sonarch/ASR/AsrTypes.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

using Vocabulary = std::unordered_map<int, std::string>;

struct ConvertedTokens {
  std::string text;
  std::vector<TokenTiming> timings;
};

// Text of the ids the vocabulary has a non-empty piece for ("▁" as a blank, blanks and tabs trimmed at both
// ends); the timing at the same index of each counted token, with its own piece and id.
ConvertedTokens convertTokensWithExistingTimings(const Vocabulary& vocabulary,
                                                 const std::vector<int>& tokenIds,
                                                 const std::vector<TokenTiming>& timings);

// Timed tokens from encoder frames (80 ms each), sorted by frame. Empty when the frame or confidence list
// does not match the tokens in length. Without a duration a token lasts until the next one starts (at least
// one frame).
std::vector<TokenTiming> createTokenTimings(const Vocabulary& vocabulary, const std::vector<int>& tokenIds,
                                            const std::vector<int>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations);

// Overall confidence of a result: 0.1 for an empty text, else the mean token confidence within 0.1...1.0,
// 0.5 (with a warning) when the confidences do not match the tokens.
float resultConfidence(const std::string& text, const std::vector<float>& tokenConfidences,
                       std::size_t tokenCount, const AppLogger& logger);

struct DeduplicatedTokens {
  std::vector<int> deduped;
  int removedCount = 0;
};

// Removes from the front of `current` the tokens that repeat the end of `previous`: a seam punctuation
// token repeated across the seam, then the longest run of 2...maxOverlap tokens (from the last 15 previous
// ones) found first as an exact suffix/prefix and then anywhere in the first `boundarySearchFrames` start
// positions of `current`; everything before such a match goes too.
// `currentTokensInOverlap` is how many leading tokens of `current` were decided inside the time span the
// two windows share. When given, a match shorter than 3 tokens counts only if it ends within those tokens:
// a short run of common words later in the window is real speech, not a repeat.
DeduplicatedTokens removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                const std::vector<int>& current, int maxOverlap,
                                                int boundarySearchFrames, const AppLogger& logger,
                                                std::optional<int> currentTokensInOverlap = std::nullopt);

}  // namespace Sonarch

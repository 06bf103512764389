/*
 * Turns decoded token ids into text and timed tokens, and removes the tokens a window repeats from
 * the one before it. Text comes from vocabulary pieces passed through Tokenizer::replaceWordMarks.
 * Timings come either from timings already paired with the ids or from encoder frame numbers,
 * confidences and durations. Duplicate removal works on ids alone and returns the remaining tokens
 * with the count it dropped from the front.
 */
#include "Sonarch/ASR/TokenConversion.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Sonarch/ASR/Streaming/Tokenizer.hpp"
#include "Sonarch/ASR/TDT/TdtDecoderV3.hpp"

namespace Sonarch {

namespace {
// Frame numbers become seconds by this factor: frame 10 starts at 0.8 s.
constexpr double secondsPerFrame = 0.08;
constexpr double minimumTokenSeconds = 0.001;
// Only the last 15 previous tokens are searched, which also caps the length of a match.
constexpr int searchedPreviousTokens = 15;
// Matches of at least this many tokens count wherever they fall; shorter ones must pass the
// overlap check.
constexpr int shortMatch = 3;

std::string trimBlanksAndTabs(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  // A text of only blanks and tabs trims to empty.
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Formats tokens[start, start + length) as "[a, b]" for debug logs; the caller keeps the range
// inside the vector.
std::string tokenList(const std::vector<int>& tokens, std::size_t start, std::size_t length) {
  std::string text = "[";
  for (std::size_t i = 0; i < length; ++i) {
    if (i) text += ", ";
    text += std::to_string(tokens[start + i]);
  }
  return text + "]";
}
}  // namespace

ConvertedTokens convertTokensWithExistingTimings(const Vocabulary& vocabulary,
                                                 const std::vector<int>& tokenIds,
                                                 const std::vector<TokenTiming>& timings) {
  ConvertedTokens converted;
  std::string joined;
  // Index i pairs each id with timings[i], so a skipped id also skips its own timing instead of
  // shifting later timings onto it.
  for (std::size_t i = 0; i < tokenIds.size(); ++i) {
    const auto it = vocabulary.find(tokenIds[i]);
    if (it == vocabulary.end() || it->second.empty()) continue;
    joined += it->second;
    // Ids past the end of timings still add text but get no timing.
    if (i < timings.size()) {
      TokenTiming timing = timings[i];
      timing.token = Tokenizer::replaceWordMarks(it->second);
      timing.tokenId = tokenIds[i];
      converted.timings.push_back(std::move(timing));
    }
  }
  converted.text = trimBlanksAndTabs(Tokenizer::replaceWordMarks(joined));
  return converted;
}

std::vector<TokenTiming> createTokenTimings(const Vocabulary& vocabulary, const std::vector<int>& tokenIds,
                                            const std::vector<int>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations) {
  std::vector<TokenTiming> timings;
  // Any length mismatch among ids, frames and confidences yields no timings at all.
  if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) {
    return timings;
  }
  const bool durationsSupplied = !tokenDurations.empty();
  // Without durations every token gets zero, which sends it down the next-token branch below.
  const std::vector<int> durations =
      durationsSupplied ? tokenDurations : std::vector<int>(tokenIds.size(), 0);
  // Supplied durations shorter than the ids cut the output to their length.
  const std::size_t count = std::min(tokenIds.size(), durations.size());
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  // Stable sort: tokens on the same frame keep their input order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return timestamps[a] < timestamps[b]; });
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = order[k];
    const double start = timestamps[i] * secondsPerFrame;
    double end = 0;
    // Example: frame 10 with duration 3 gives 0.8 to 1.04 s.
    if (durationsSupplied && durations[i] > 0) {
      end = start + std::max(durations[i] * secondsPerFrame, secondsPerFrame);
    } else {
      end = start + secondsPerFrame;
      if (k + 1 < count) end = std::max(end, timestamps[order[k + 1]] * secondsPerFrame);
    }
    end = std::max(end, start + minimumTokenSeconds);
    const auto it = vocabulary.find(tokenIds[i]);
    // An id missing from the vocabulary still gets a timing, named token_<id>.
    const std::string piece = it != vocabulary.end() ? it->second : "token_" + std::to_string(tokenIds[i]);
    timings.push_back({Tokenizer::replaceWordMarks(piece), tokenIds[i], start, end, confidences[i]});
  }
  return timings;
}

float resultConfidence(const std::string& text, const std::vector<float>& tokenConfidences,
                       std::size_t tokenCount, const AppLogger& logger) {
  // Text of only whitespace gets the floor 0.1 whatever the token scores.
  if (text.find_first_not_of(" \t\n\r\v\f") == std::string::npos) return 0.1f;
  if (!tokenConfidences.empty() && tokenConfidences.size() == tokenCount) {
    const float mean = std::accumulate(tokenConfidences.begin(), tokenConfidences.end(), 0.0f) /
                       static_cast<float>(tokenConfidences.size());
    // Example: scores 0.05 and 0.09 average 0.07, raised to 0.1.
    return std::isnan(mean) ? 1.0f : std::max(std::min(mean, 1.0f), 0.1f);
  }
  logger.warning("Expected token confidences but got none - this should not happen");
  return 0.5f;
}

DeduplicatedTokens removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                const std::vector<int>& current, int maxOverlap,
                                                int boundarySearchFrames, const AppLogger& logger,
                                                std::optional<int> currentTokensInOverlap) {
  std::vector<int> working = current;
  int removed = 0;
  // A seam punctuation token ending previous and starting current is dropped first and counted in
  // removedCount.
  if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
      TdtDecoderV3::isSeamPunctuation(current.front())) {
    working.erase(working.begin());
    removed = 1;
  }
  const int available = std::min(maxOverlap, static_cast<int>(working.size()));
  const int previousCount = static_cast<int>(previous.size());
  // Fewer than 2 tokens on either side leaves current as the punctuation step left it.
  if (previousCount < 2 || available < 2) return {working, removed};
  const int searched = std::min(previousCount, searchedPreviousTokens);
  const int longest = std::min(available, searched);
  // A short match must end among the tokens decided inside the shared time span (when that is known).
  const auto acceptable = [&](int length, int endInCurrent) {
    return length >= shortMatch || !currentTokensInOverlap || endInCurrent <= *currentTokensInOverlap;
  };
  // drop(n) returns the tokens after the first n, with a total that includes the punctuation
  // token.
  const auto drop = [&](int count) {
    return DeduplicatedTokens{std::vector<int>(working.begin() + count, working.end()), removed + count};
  };

  for (int length = longest; length >= 2; --length) {
    if (std::equal(previous.end() - length, previous.end(), working.begin()) && acceptable(length, length)) {
      logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(length) + ": " +
                   tokenList(working, 0, static_cast<std::size_t>(length)));
      return drop(length);
    }
  }
  // General pass: longest length first, then the earliest run in the searched previous tokens,
  // then the earliest start in working; a boundarySearchFrames of zero or less gives no start
  // positions.
  const int firstPrevious = previousCount - searched;
  const int workingCount = static_cast<int>(working.size());
  for (int length = longest; length >= 2; --length) {
    for (int k = firstPrevious; k <= previousCount - length; ++k) {
      const int starts = std::min(workingCount - length + 1, boundarySearchFrames);
      for (int l = 0; l < starts; ++l) {
        if (std::equal(previous.begin() + k, previous.begin() + k + length, working.begin() + l) &&
            acceptable(length, l + length)) {
          logger.debug("Found duplicate sequence length=" + std::to_string(length) +
                       " at currStart=" + std::to_string(l) + ": " +
                       tokenList(working, static_cast<std::size_t>(l), static_cast<std::size_t>(length)) +
                       " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
          // Everything before the match goes too. Example: previous 4, 5, 6, 7 and working 9, 6,
          // 7, 8 match 6, 7 at start 1, leaving 8 with 3 removed; with currentTokensInOverlap 2
          // that match ends at 3 and is rejected.
          return drop(l + length);
        }
      }
    }
  }
  return {working, removed};
}

}  // namespace Sonarch

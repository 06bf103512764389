#pragma once
// Moving chunk results onto the whole audio's timeline, and combining and presenting results.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlatrix/Core/AudioChunk.hpp"
#include "Parlatrix/Core/Outcome.hpp"
#include "Parlatrix/Core/TranscriptionResult.hpp"

namespace Parlatrix {

class TranscriptionUtilities {
 public:
  // A copy moved by `seekTime` seconds: start, end and word times + seekTime; seek + the offset in
  // samples (`seekOffsetSamples` when the exact count is known, else seekTime x 16000 rounded).
  static TranscriptionSegment updateSegmentTimings(
      const TranscriptionSegment& segment, float seekTime,
      std::optional<std::int64_t> seekOffsetSamples = std::nullopt);

  // "[0.00 --> 2.50] text" with timestamps, else the bare texts.
  static std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                                 bool withTimestamps = false);

  // The leading words of `b` whose normalised text equals that of `a` at the same position.
  static std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& a,
                                                         const std::vector<WordTiming>& b);
  // `b` without its common prefix with `a`.
  static std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& a,
                                                            const std::vector<WordTiming>& b);

  // One new result from several (null entries allowed): texts joined with one space (or the
  // confirmed words back to back), segments renumbered 0, 1, 2, ... across all results, the first
  // result's language ("en" for none), timings combined, no seek time.
  static std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
      const TranscriptionResultList& results,
      const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);
};

// The results of the successful chunks, each shifted in place by its chunk's start, in chunk order.
// A failed chunk is logged (debug) and skipped; so is a successful entry that has no chunk.
TranscriptionResultList updateSeekOffsetsForResults(
    const std::vector<Outcome<TranscriptionResultList>>& chunkedResults,
    const std::vector<AudioChunk>& audioChunks);

inline TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime) {
  return TranscriptionUtilities::updateSegmentTimings(segment, seekTime);
}
inline std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                               bool withTimestamps = false) {
  return TranscriptionUtilities::formatSegments(segments, withTimestamps);
}
inline std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& a,
                                                       const std::vector<WordTiming>& b) {
  return TranscriptionUtilities::findLongestCommonPrefix(a, b);
}
inline std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& a,
                                                          const std::vector<WordTiming>& b) {
  return TranscriptionUtilities::findLongestDifferentSuffix(a, b);
}
inline std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
    const TranscriptionResultList& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt) {
  return TranscriptionUtilities::mergeTranscriptionResults(results, confirmedWords);
}

}  // namespace Parlatrix

#pragma once
// Segments and seek of a decoded window, and word timings by dynamic time warping over the decoder's
// cross-attention (alignment) weights. Stateless: one object serves any number of calls at once.

#include <span>

#include "Parlatrix/Core/SegmentSeeking.hpp"
#include "Parlatrix/Core/WordTiming.hpp"

namespace Parlatrix {

// A monotonic path through a tokens × frames matrix.
struct AlignmentPath {
  std::vector<int> textIndices;
  std::vector<int> timeIndices;
  friend bool operator==(const AlignmentPath&, const AlignmentPath&) = default;
};

class SegmentSeeker : public SegmentSeeking {
 public:
  static constexpr float secondsPerTimeToken = 0.02f;

  SeekResult findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                                      int allSegmentsCount, std::int64_t currentSeek,
                                      std::int64_t segmentSize, int sampleRate, int timeToken,
                                      int specialToken, const WhisperTokenizer& tokenizer) const override;

  std::vector<TranscriptionSegment> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments, const ml::MultiArray& alignmentWeights,
      const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t segmentSize,
      std::string_view prependPunctuations, std::string_view appendPunctuations, float lastSpeechTimestamp,
      const DecodingOptions& options, const TranscriptionTimings& timings) const override;

  // --- the steps of the word-timestamp pipeline ---

  // The cheapest path through the negated weights (the weights are similarities). Throws
  // WhisperError.segmentingFailed unless the matrix has two dimensions.
  AlignmentPath dynamicTimeWarping(const ml::MultiArray& matrix) const;
  // Cell rule: (cost, trace) with trace 0 diagonal, 1 up, 2 left; ties go left over up over diagonal.
  static std::pair<double, int> minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                double matrixValue);
  // Path from the trace matrix ((rows) × (columns), row-major), in order from the start.
  static AlignmentPath backtrace(std::span<const int> trace, std::size_t rows, std::size_t columns);

  std::vector<WordTiming> findAlignment(const std::vector<int>& wordTokenIds,
                                        const ml::MultiArray& alignmentWeights,
                                        const std::vector<float>& tokenLogProbs,
                                        const WhisperTokenizer& tokenizer) const;
  // (median, max): the median of the positive word durations capped at 0.7 s, and twice that.
  static std::pair<float, float> calculateWordDurationConstraints(const std::vector<WordTiming>& alignment);
  static std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                       float maxDuration);
  static std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment,
                                                   std::string_view prepended, std::string_view appended);
  std::vector<TranscriptionSegment> updateSegmentsWithWordTimings(
      const std::vector<TranscriptionSegment>& segments, const std::vector<WordTiming>& mergedAlignment,
      std::int64_t seek, float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration,
      const WhisperTokenizer& tokenizer) const;
};

}  // namespace Parlatrix

#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Parlatrix/Core/DecodingOptions.hpp"
#include "Parlatrix/Core/DecodingResult.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizer.hpp"
#include "Parlatrix/Core/TranscriptionSegment.hpp"
#include "Parlatrix/Core/TranscriptionTimings.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

// The next window's start (a 16 kHz sample index) and the window's segments; no segments when the
// window was skipped as silence.
struct SeekResult {
  std::int64_t seek = 0;
  std::optional<std::vector<TranscriptionSegment>> segments;
};

// Cuts a decoded window into timed segments, finds where the next window starts, and aligns words.
class SegmentSeeking {
 public:
  virtual ~SegmentSeeking() = default;

  virtual SeekResult findSeekPointAndSegments(const DecodingResult& decodingResult,
                                              const DecodingOptions& options, int allSegmentsCount,
                                              std::int64_t currentSeek, std::int64_t segmentSize,
                                              int sampleRate, int timeToken, int specialToken,
                                              const WhisperTokenizer& tokenizer) const = 0;

  // Throws WhisperError.segmentingFailed for alignment weights that are not a matrix.
  virtual std::vector<TranscriptionSegment> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments, const ml::MultiArray& alignmentWeights,
      const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t segmentSize,
      std::string_view prependPunctuations, std::string_view appendPunctuations, float lastSpeechTimestamp,
      const DecodingOptions& options, const TranscriptionTimings& timings) const = 0;
};

}  // namespace Parlatrix

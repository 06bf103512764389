#pragma once
// Frame geometry and the frame arithmetic every voice-activity detector shares: active sample ranges,
// the longest silence, and frame-to-sample / frame-to-seconds conversions. Subclasses decide, frame by
// frame, what counts as speech.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace Parlatrix {

// A half-open range [startIndex, endIndex): sample indexes or frame indexes, as the operation says.
struct IndexRange {
  std::int64_t startIndex = 0;
  std::int64_t endIndex = 0;
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

struct TimeRange {
  float startTime = 0;
  float endTime = 0;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

class VoiceActivityDetector {
 public:
  // Throws std::invalid_argument unless sampleRate and frameLengthSamples are positive and the overlap is
  // not negative: a zero frame length would make every frame count meaningless.
  VoiceActivityDetector(int sampleRate, int frameLengthSamples, int frameOverlapSamples);
  virtual ~VoiceActivityDetector() = default;

  int sampleRate() const { return sampleRate_; }
  int frameLengthSamples() const { return frameLengthSamples_; }
  int frameOverlapSamples() const { return frameOverlapSamples_; }

  // One flag per frame of frameLengthSamples (the last frame may be short); true means speech.
  virtual std::vector<bool> voiceActivity(std::span<const float> samples) const = 0;
  // Same result as voiceActivity; kept as its own entry point for callers on worker threads.
  virtual std::vector<bool> voiceActivityAsync(std::span<const float> samples) const;

  // Runs of active frames as sample ranges (end exclusive, clamped to the sample count).
  virtual std::vector<IndexRange> calculateActiveChunks(std::span<const float> samples) const;

  virtual std::int64_t voiceActivityIndexToAudioSampleIndex(std::int64_t frameIndex) const;
  virtual float voiceActivityIndexToSeconds(std::int64_t frameIndex) const;

  // The longest run of inactive frames as frame indexes [start, end); the earliest of equally long runs.
  // Absent when no frame is inactive.
  virtual std::optional<IndexRange> findLongestSilence(const std::vector<bool>& activity) const;

  // Speech stretches flattened into start and end seconds: [s0, e0, s1, e1, ...], usable as clip
  // timestamps of the decoding options.
  virtual std::vector<float> voiceActivityClipTimestamps(std::span<const float> samples) const;
  // Speech stretches as (start, end) sample pairs.
  virtual std::vector<std::pair<std::int64_t, std::int64_t>> calculateNonSilentSeekClips(
      std::span<const float> samples) const;
  // Speech stretches in seconds.
  virtual std::vector<TimeRange> calculateSeekTimestamps(std::span<const float> samples) const;

 private:
  int sampleRate_;
  int frameLengthSamples_;
  int frameOverlapSamples_;
};

}  // namespace Parlatrix

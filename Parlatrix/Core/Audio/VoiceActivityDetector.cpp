/*
 * Base-class arithmetic over a detector's per-frame speech flags. calculateActiveChunks calls the
 * subclass's voiceActivity once and merges runs of true frames into sample ranges. The clip
 * timestamps, seek clips and seek timestamps are each a reshaping of that one list, so all three
 * agree. Frame i starts at sample i x frameLengthSamples.
 */
#include "Parlatrix/Core/Audio/VoiceActivityDetector.hpp"

#include <algorithm>
#include <stdexcept>

namespace Parlatrix {

VoiceActivityDetector::VoiceActivityDetector(int sampleRate, int frameLengthSamples, int frameOverlapSamples)
    : sampleRate_(sampleRate),
      frameLengthSamples_(frameLengthSamples),
      frameOverlapSamples_(frameOverlapSamples) {
  // These are checked before any use because the frame length is the multiplier in every
  // frame-to-sample conversion below.
  if (sampleRate <= 0) throw std::invalid_argument("voice-activity sample rate must be positive");
  if (frameLengthSamples <= 0) throw std::invalid_argument("voice-activity frame length must be positive");
  if (frameOverlapSamples < 0)
    throw std::invalid_argument("voice-activity frame overlap must not be negative");
}

std::vector<bool> VoiceActivityDetector::voiceActivityAsync(std::span<const float> samples) const {
  return voiceActivity(samples);
}

std::vector<IndexRange> VoiceActivityDetector::calculateActiveChunks(std::span<const float> samples) const {
  const std::vector<bool> activity = voiceActivity(samples);
  const auto count = static_cast<std::int64_t>(samples.size());
  std::vector<IndexRange> ranges;
  // With frames of 480 over 1000 samples and flags [false, true, true], frame 1 opens {480, 960}
  // and frame 2 extends it to min(1000, 1440) = 1000, giving one range {480, 1000}.
  for (std::size_t i = 0; i < activity.size(); ++i) {
    if (!activity[i]) continue;
    const std::int64_t start = static_cast<std::int64_t>(i) * frameLengthSamples_;
    const std::int64_t end = std::min(count, start + frameLengthSamples_);
    // A frame opens a new range only when the frame before it was inactive, so ranges never
    // overlap.
    if (i == 0 || !activity[i - 1]) {
      ranges.push_back({start, end});
    } else {
      ranges.back().endIndex = end;
    }
  }
  return ranges;
}

std::int64_t VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(std::int64_t frameIndex) const {
  return frameIndex * frameLengthSamples_;
}

float VoiceActivityDetector::voiceActivityIndexToSeconds(std::int64_t frameIndex) const {
  // The product is taken in 64 bits before the float division.
  return static_cast<float>(frameIndex * frameLengthSamples_) / static_cast<float>(sampleRate_);
}

std::optional<IndexRange> VoiceActivityDetector::findLongestSilence(const std::vector<bool>& activity) const {
  std::optional<IndexRange> longest;
  const auto count = static_cast<std::int64_t>(activity.size());
  std::int64_t j = 0;
  while (j < count) {
    if (activity[static_cast<std::size_t>(j)]) {
      ++j;
      continue;
    }
    // k scans to the first active flag or the end, so [j, k) is a whole silent run, and j then
    // jumps past it.
    std::int64_t k = j + 1;
    while (k < count && !activity[static_cast<std::size_t>(k)]) ++k;
    // Strict greater-than keeps the earliest of equally long runs: [true, false, false, true,
    // false, false] gives {1, 3}, not {4, 6}.
    if (!longest || k - j > longest->endIndex - longest->startIndex) longest = IndexRange{j, k};
    j = k;
  }
  return longest;
}

std::vector<float> VoiceActivityDetector::voiceActivityClipTimestamps(std::span<const float> samples) const {
  std::vector<float> timestamps;
  for (const auto& range : calculateActiveChunks(samples)) {
    // Seconds are sample indexes divided by the sample rate: range {480, 1000} at 16000 Hz gives
    // 0.03 and 0.0625.
    timestamps.push_back(static_cast<float>(range.startIndex) / static_cast<float>(sampleRate_));
    timestamps.push_back(static_cast<float>(range.endIndex) / static_cast<float>(sampleRate_));
  }
  return timestamps;
}

std::vector<std::pair<std::int64_t, std::int64_t>> VoiceActivityDetector::calculateNonSilentSeekClips(
    std::span<const float> samples) const {
  std::vector<std::pair<std::int64_t, std::int64_t>> clips;
  for (const auto& range : calculateActiveChunks(samples))
    clips.emplace_back(range.startIndex, range.endIndex);
  return clips;
}

std::vector<TimeRange> VoiceActivityDetector::calculateSeekTimestamps(std::span<const float> samples) const {
  std::vector<TimeRange> times;
  for (const auto& range : calculateActiveChunks(samples)) {
    times.push_back({static_cast<float>(range.startIndex) / static_cast<float>(sampleRate_),
                     static_cast<float>(range.endIndex) / static_cast<float>(sampleRate_)});
  }
  return times;
}

}  // namespace Parlatrix

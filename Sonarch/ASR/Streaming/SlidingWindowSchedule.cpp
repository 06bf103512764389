/*
 * Cuts windows from the current centre: a regular window waits until its right context has
 * arrived, and a flush window takes the tail in pieces of at most one chunk with no right context.
 */
#include "Sonarch/ASR/Streaming/SlidingWindowSchedule.hpp"

#include <algorithm>

namespace Sonarch {

// A chunk of at least 1 makes every window move the centre forward, so a loop that calls advance()
// always ends.
SlidingWindowSchedule::SlidingWindowSchedule(const StreamingAsrConfig& config)
    : chunk_(std::max(1, config.chunkSamples())),
      left_(std::max(0, config.leftContextSamples())),
      right_(std::max(0, config.rightContextSamples())) {}

std::optional<SlidingWindowSchedule::Window> SlidingWindowSchedule::nextRegular(
    std::int64_t receivedEnd) const {
  if (receivedEnd < centre_ + chunk_ + right_) return std::nullopt;
  return Window{std::max<std::int64_t>(0, centre_ - left_), centre_, centre_ + chunk_,
                centre_ + chunk_ + right_, false};
}

std::optional<SlidingWindowSchedule::Window> SlidingWindowSchedule::nextFlush(
    std::int64_t receivedEnd) const {
  if (centre_ >= receivedEnd) return std::nullopt;
  // With centre 200, chunk 100 and 250 samples received, the piece is 50 samples long and ends at
  // 250, so it is the last chunk.
  const std::int64_t length = std::min(receivedEnd - centre_, chunk_);
  const std::int64_t end = centre_ + length;
  return Window{std::max<std::int64_t>(0, centre_ - left_), centre_, end, end, end >= receivedEnd};
}

std::int64_t SlidingWindowSchedule::keepFrom() const {
  return std::max<std::int64_t>(0, centre_ - left_);
}

}  // namespace Sonarch

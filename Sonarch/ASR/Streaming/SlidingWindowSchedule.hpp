#pragma once
// Where the live recognizer cuts its windows: left context + centre + right context, the centres abutting so
// that every sample is the centre of exactly one window. Positions are absolute sample indices counted from
// the first sample received (or the last reset).
#include <cstdint>
#include <optional>
#include <vector>

#include "Sonarch/ASR/Streaming/StreamingAsrTypes.hpp"

namespace Sonarch {

class SlidingWindowSchedule {
 public:
  struct Window {
    std::int64_t start = 0;        // first sample of the window (left context included)
    std::int64_t centreStart = 0;  // first sample whose tokens this window reports
    std::int64_t centreEnd = 0;    // one past the last such sample
    std::int64_t end = 0;          // one past the last sample (right context included)
    bool isLastChunk = false;
    bool operator==(const Window&) const = default;
  };

  explicit SlidingWindowSchedule(const StreamingAsrConfig& config);

  // The next regular window once `receivedEnd` samples have arrived, or nothing while its right context is
  // still missing. advance() moves past it.
  std::optional<Window> nextRegular(std::int64_t receivedEnd) const;
  // The next piece of the tail after the input ended: centre pieces of at most one chunk with left context
  // and no right context; the piece that reaches `receivedEnd` is the last chunk.
  std::optional<Window> nextFlush(std::int64_t receivedEnd) const;
  void advance(const Window& window) { centre_ = window.centreEnd; }

  // The first sample later windows can still need: the buffer may drop everything before it.
  std::int64_t keepFrom() const;
  std::int64_t centre() const { return centre_; }
  void reset() { centre_ = 0; }

  std::int64_t chunk() const { return chunk_; }
  std::int64_t left() const { return left_; }
  std::int64_t right() const { return right_; }

 private:
  std::int64_t chunk_;
  std::int64_t left_;
  std::int64_t right_;
  std::int64_t centre_ = 0;
};

}  // namespace Sonarch

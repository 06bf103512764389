#pragma once
// Turns captured sample blocks of any common layout into the app's standard layout (32-bit float,
// one block per channel). Each source block is read only within its own size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace capture {

class SampleConverter {
 public:
  // Layout of the source: sample type, interleaving and channel count (the rate is not needed).
  // Interleaved data comes as one block of frames * channels samples; non-interleaved data as one block
  // per channel of `frames` samples each.
  //
  // Writes frames [targetFrame, targetFrame + frameCount) of `target`, a standard buffer with the same
  // channel count and room for them (its frame length is not changed). Returns false and leaves the target
  // untouched when the layout is not one of the four sample types, the channel counts differ, a block is
  // missing or shorter than it must be, or the target lacks room.
  static bool convert(std::span<const std::span<const std::byte>> blocks, const audio::Format& layout,
                      std::uint32_t frameCount, audio::PCMBuffer& target, std::uint32_t targetFrame);

  // A new standard buffer at the layout's rate holding the converted frames; nullopt when convert() refuses.
  static std::optional<audio::PCMBuffer> makeStandardBuffer(
      std::span<const std::span<const std::byte>> blocks, const audio::Format& layout,
      std::uint32_t frameCount);
};

}  // namespace capture

/*
 * Turns sample blocks in one of four sample types (32- or 64-bit float, 16- or 32-bit integer),
 * interleaved or one block per channel, into the per-channel float arrays of a standard buffer.
 * convert checks the channel count, the target's layout and room, and every block's size before it
 * writes anything. It then calls copy once per channel, which picks the sample type and hands off
 * to copyChannel to read with a stride. makeStandardBuffer allocates a buffer of exactly
 * frameCount frames, converts into it from frame 0 and sets its length.
 */
#include "Platform/Capture/SampleConverter.hpp"

#include <cstring>

namespace capture {

namespace {

template <typename T>
float toFloat(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));  // captured data need not be aligned
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else if constexpr (std::is_same_v<T, double>) {
    return static_cast<float>(v);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    return static_cast<float>(v) / 32768.0f;
  } else {
    // The division by 2^31 is done in double, because a float cannot hold every 32-bit integer
    // value.
    return static_cast<float>(static_cast<double>(v) / 2147483648.0);
  }
}

template <typename T>
void copyChannel(const std::byte* block, std::size_t stride, std::size_t first, std::uint32_t frames,
                 float* out) {
  // Frame f of a channel is sample first + f * stride; for interleaved stereo, channel 1 at frame
  // 3 is sample 1 + 3 * 2 = 7, at byte offset 7 * sizeof(T).
  for (std::uint32_t f = 0; f < frames; ++f) out[f] = toFloat<T>(block + (first + f * stride) * sizeof(T));
}

void copy(audio::CommonFormat format, const std::byte* block, std::size_t stride, std::size_t first,
          std::uint32_t frames, float* out) {
  switch (format) {
    case audio::CommonFormat::float32:
      copyChannel<float>(block, stride, first, frames, out);
      break;
    case audio::CommonFormat::float64:
      copyChannel<double>(block, stride, first, frames, out);
      break;
    case audio::CommonFormat::int16:
      copyChannel<std::int16_t>(block, stride, first, frames, out);
      break;
    case audio::CommonFormat::int32:
      copyChannel<std::int32_t>(block, stride, first, frames, out);
      break;
  }
}

}  // namespace

bool SampleConverter::convert(std::span<const std::span<const std::byte>> blocks, const audio::Format& layout,
                              std::uint32_t frameCount, audio::PCMBuffer& target, std::uint32_t targetFrame) {
  const std::uint32_t channels = layout.channelCount();
  if (channels == 0 || !target.format().isStandard() || target.channelCount() != channels) return false;
  // Widened to 64 bits so that targetFrame + frameCount cannot wrap around and slip past the room
  // check.
  if (std::uint64_t(targetFrame) + frameCount > target.frameCapacity()) return false;
  // With zero frames the blocks are never read, so even empty blocks succeed.
  if (frameCount == 0) return true;
  const std::size_t bytesPerSample = layout.bytesPerSample();
  if (layout.isInterleaved()) {
    // One block holding frames * channels samples; for example, 256 stereo int16 frames need 1024
    // bytes.
    if (blocks.empty() || blocks[0].size() < std::size_t(frameCount) * channels * bytesPerSample)
      return false;
    for (std::uint32_t c = 0; c < channels; ++c) {
      copy(layout.commonFormat(), blocks[0].data(), channels, c, frameCount,
           target.floatChannelData(c) + targetFrame);
    }
    return true;
  }
  // Every block is checked before any channel is written, so a refusal leaves the target as it
  // was.
  if (blocks.size() < channels) return false;
  for (std::uint32_t c = 0; c < channels; ++c) {
    if (blocks[c].size() < std::size_t(frameCount) * bytesPerSample) return false;
  }
  for (std::uint32_t c = 0; c < channels; ++c) {
    copy(layout.commonFormat(), blocks[c].data(), 1, 0, frameCount, target.floatChannelData(c) + targetFrame);
  }
  return true;
}

std::optional<audio::PCMBuffer> SampleConverter::makeStandardBuffer(
    std::span<const std::span<const std::byte>> blocks, const audio::Format& layout,
    std::uint32_t frameCount) {
  if (!layout.isValid() || frameCount == 0) return std::nullopt;
  audio::PCMBuffer buffer(audio::Format::standard(layout.sampleRate(), layout.channelCount()), frameCount);
  if (!convert(blocks, layout, frameCount, buffer, 0)) return std::nullopt;
  // convert leaves the frame length unchanged, so the new buffer's length is set here.
  buffer.setFrameLength(frameCount);
  return buffer;
}

}  // namespace capture

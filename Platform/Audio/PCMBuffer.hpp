#pragma once
// A block of PCM frames in memory with a fixed capacity and a settable length.
// Non-interleaved buffers hold one contiguous block per channel (channel c starts at c * capacity);
// interleaved buffers hold one block of capacity * channels samples.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "Platform/Audio/Format.hpp"

namespace audio {

class PCMBuffer {
 public:
  // Throws std::invalid_argument for an invalid format.
  PCMBuffer(Format format, std::uint32_t frameCapacity);

  const Format& format() const { return format_; }
  std::uint32_t channelCount() const { return format_.channelCount(); }
  double sampleRate() const { return format_.sampleRate(); }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Throws std::out_of_range beyond the capacity.
  void setFrameLength(std::uint32_t frames);
  // Seconds of audio held (frameLength / rate).
  double duration() const;

  // Distance in samples between consecutive frames of one channel: 1, or the channel count when interleaved.
  std::uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

  // Start of the channel's samples, or nullptr when the buffer holds no float32 data or the channel does
  // not exist. For interleaved data channel c starts at sample c of the one block (step by stride()).
  float* floatChannelData(std::uint32_t channel);
  const float* floatChannelData(std::uint32_t channel) const;
  std::int16_t* int16ChannelData(std::uint32_t channel);
  const std::int16_t* int16ChannelData(std::uint32_t channel) const;
  std::int32_t* int32ChannelData(std::uint32_t channel);
  const std::int32_t* int32ChannelData(std::uint32_t channel) const;

  // The first frameLength samples of one channel of a non-interleaved float32 buffer; empty otherwise.
  std::span<float> floatChannel(std::uint32_t channel);
  std::span<const float> floatChannel(std::uint32_t channel) const;

  // Raw storage: bufferCount() blocks of frameCapacity * bytesPerFrame bytes each.
  std::byte* data() { return storage_.data(); }
  const std::byte* data() const { return storage_.data(); }
  std::size_t blockBytes() const { return std::size_t(frameCapacity_) * format_.bytesPerFrame(); }

  // Sets every sample of the current length to zero.
  void silence();

  // Appends `frameCount` frames of `source` starting at `startFrame` after this buffer's last frame, for
  // every channel. Returns false (and logs) when the formats differ, the source is too short or the data is
  // not float32; when this buffer lacks room it appends only what fits.
  bool appendContents(const PCMBuffer& source, std::uint32_t startFrame, std::uint32_t frameCount);

  // Copy of frames [start, start + count) in the same format.
  PCMBuffer slice(std::uint32_t startFrame, std::uint32_t frameCount) const;

 private:
  template <typename T>
  T* channelPointer(std::uint32_t channel, CommonFormat expected) const;

  Format format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  // Kept 16-byte aligned for vector loops (vector<std::byte> gives new's alignment, which suffices).
  std::vector<std::byte> storage_;
};

}  // namespace audio

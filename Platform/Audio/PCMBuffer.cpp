/*
 * Implements the PCM buffer. The constructor sizes a zeroed byte vector of bufferCount() blocks,
 * each blockBytes() long. The channel accessors compute pointers into those blocks. silence,
 * appendContents and slice work on the same blocks one at a time, and use frameLength_ as the
 * count of valid frames. Misuse throws in the constructor, setFrameLength and slice;
 * appendContents logs and returns false instead.
 */
#include "Platform/Audio/PCMBuffer.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/Foundation/Logging.hpp"

namespace audio {
namespace {
const foundation::Logger& logger() {
  static const foundation::Logger instance("Audio", "PCMBuffer");
  return instance;
}
}  // namespace

PCMBuffer::PCMBuffer(Format format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  if (!format_.isValid()) throw std::invalid_argument("invalid audio format: " + format_.description());
  // Example: 48000 Hz, 2 channels, float32, non-interleaved, capacity 1024 gives 2 blocks of 1024
  // * 4 bytes, 8192 bytes in all. Interleaved, the same format gives one block of 1024 * 8 bytes.
  storage_.assign(blockBytes() * format_.bufferCount(), std::byte{0});
}

void PCMBuffer::setFrameLength(std::uint32_t frames) {
  if (frames > frameCapacity_) {
    throw std::out_of_range("frame length " + std::to_string(frames) + " exceeds capacity " +
                            std::to_string(frameCapacity_));
  }
  frameLength_ = frames;
}

double PCMBuffer::duration() const {
  // The constructor rejected invalid formats, so the rate here is positive and the division is
  // defined.
  return double(frameLength_) / format_.sampleRate();
}

template <typename T>
T* PCMBuffer::channelPointer(std::uint32_t channel, CommonFormat expected) const {
  if (format_.commonFormat() != expected || channel >= format_.channelCount()) return nullptr;
  // The const_cast lets the const and non-const accessors share this one template.
  auto* base = const_cast<std::byte*>(storage_.data());
  // Interleaved data has one block, so channel c begins c samples into it. Non-interleaved data
  // begins at the start of block c.
  if (format_.isInterleaved()) return reinterpret_cast<T*>(base) + channel;
  return reinterpret_cast<T*>(base + std::size_t(channel) * blockBytes());
}

float* PCMBuffer::floatChannelData(std::uint32_t channel) {
  return channelPointer<float>(channel, CommonFormat::float32);
}
const float* PCMBuffer::floatChannelData(std::uint32_t channel) const {
  return channelPointer<float>(channel, CommonFormat::float32);
}
std::int16_t* PCMBuffer::int16ChannelData(std::uint32_t channel) {
  return channelPointer<std::int16_t>(channel, CommonFormat::int16);
}
const std::int16_t* PCMBuffer::int16ChannelData(std::uint32_t channel) const {
  return channelPointer<std::int16_t>(channel, CommonFormat::int16);
}
std::int32_t* PCMBuffer::int32ChannelData(std::uint32_t channel) {
  return channelPointer<std::int32_t>(channel, CommonFormat::int32);
}
const std::int32_t* PCMBuffer::int32ChannelData(std::uint32_t channel) const {
  return channelPointer<std::int32_t>(channel, CommonFormat::int32);
}

std::span<float> PCMBuffer::floatChannel(std::uint32_t channel) {
  // Interleaved samples of one channel are not contiguous, so a span of frameLength_ samples would
  // mix channels.
  if (format_.isInterleaved()) return {};
  float* p = floatChannelData(channel);
  return p ? std::span<float>(p, frameLength_) : std::span<float>();
}

std::span<const float> PCMBuffer::floatChannel(std::uint32_t channel) const {
  if (format_.isInterleaved()) return {};
  const float* p = floatChannelData(channel);
  return p ? std::span<const float>(p, frameLength_) : std::span<const float>();
}

void PCMBuffer::silence() {
  // Only the first frameLength_ frames of each block are zeroed; samples beyond the length keep
  // their values.
  const std::size_t bytes = std::size_t(frameLength_) * format_.bytesPerFrame();
  for (std::uint32_t b = 0; b < format_.bufferCount(); ++b)
    std::memset(storage_.data() + b * blockBytes(), 0, bytes);
}

bool PCMBuffer::appendContents(const PCMBuffer& source, std::uint32_t startFrame, std::uint32_t frameCount) {
  if (!(source.format_ == format_)) {
    logger().debug("Format mismatch");
    return false;
  }
  // The sum is widened so that, for example, startFrame 0xFFFFFFFF plus 2 cannot wrap to a small
  // value.
  if (std::uint64_t(startFrame) + frameCount > source.frameLength_) {
    logger().error("Insufficient audio in buffer");
    return false;
  }
  if (format_.commonFormat() != CommonFormat::float32) {
    logger().error("Failed to access float channel data");
    return false;
  }
  // frameLength_ never exceeds frameCapacity_, so this cannot underflow. Example: capacity 1000,
  // length 900, request 300 appends 100 frames and still returns true.
  const std::uint32_t room = frameCapacity_ - frameLength_;
  if (frameCount > room) {
    logger().debug("Insufficient space in buffer, reducing frame count to fit");
    frameCount = room;
  }
  const std::size_t frameBytes = format_.bytesPerFrame();
  for (std::uint32_t b = 0; b < format_.bufferCount(); ++b) {
    // Each block gets its own offsets. The source may have a different capacity, so its
    // blockBytes() is used for the source side.
    std::memcpy(storage_.data() + b * blockBytes() + std::size_t(frameLength_) * frameBytes,
                source.storage_.data() + b * source.blockBytes() + std::size_t(startFrame) * frameBytes,
                std::size_t(frameCount) * frameBytes);
  }
  frameLength_ += frameCount;
  return true;
}

PCMBuffer PCMBuffer::slice(std::uint32_t startFrame, std::uint32_t frameCount) const {
  if (std::uint64_t(startFrame) + frameCount > frameLength_)
    throw std::out_of_range("slice beyond frame length");
  // The copy's capacity equals frameCount, so the frames land at the start of each of its blocks.
  PCMBuffer out(format_, frameCount);
  const std::size_t frameBytes = format_.bytesPerFrame();
  for (std::uint32_t b = 0; b < format_.bufferCount(); ++b) {
    std::memcpy(out.storage_.data() + b * out.blockBytes(),
                storage_.data() + b * blockBytes() + std::size_t(startFrame) * frameBytes,
                std::size_t(frameCount) * frameBytes);
  }
  out.frameLength_ = frameCount;
  return out;
}

}  // namespace audio

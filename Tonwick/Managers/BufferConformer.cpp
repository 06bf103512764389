/*
 * Brings float32 buffers to the target layout in up to two stages: channel mapping, then rate
 * conversion. `conform` rejects other sample types and zero-channel buffers, returns a matching
 * buffer as it is, and maps channels when the count differs or the layout is not standard. Only
 * then does it resample. The resampler persists across calls, so successive buffers share its
 * state.
 */
#include "Tonwick/Managers/BufferConformer.hpp"

#include <algorithm>

#include "Platform/Capture/StreamResampler.hpp"

namespace Tonwick {

BufferConformer::BufferConformer(audio::Format target) : target_(std::move(target)) {}
BufferConformer::~BufferConformer() = default;

bool BufferConformer::matches(const audio::Format& format, const audio::Format& target) {
  return format.isStandard() && format.sampleRate() == target.sampleRate() &&
         format.channelCount() == target.channelCount();
}

audio::PCMBuffer BufferConformer::mapChannels(const audio::PCMBuffer& input) const {
  const std::uint32_t frames = input.frameLength();
  const std::uint32_t inChannels = input.channelCount();
  const std::uint32_t outChannels = target_.channelCount();
  audio::PCMBuffer out(audio::Format::standard(input.sampleRate(), outChannels),
                       std::max<std::uint32_t>(frames, 1));
  out.setFrameLength(frames);
  // Reading through the stride handles both interleaved and planar inputs.
  const std::uint32_t step = input.stride();
  auto sample = [&](std::uint32_t channel, std::uint32_t frame) {
    return input.floatChannelData(channel)[std::size_t(frame) * step];
  };
  for (std::uint32_t c = 0; c < outChannels; ++c) {
    float* dst = out.floatChannelData(c);
    if (outChannels == 1 && inChannels >= 2) {
      // Stereo (or more) to mono: the average of the first two, so a tone on both sides keeps its level.
      for (std::uint32_t f = 0; f < frames; ++f) dst[f] = 0.5f * (sample(0, f) + sample(1, f));
    } else {
      // For example, four channels into two copies channels 0 and 1 and drops 2 and 3, while one
      // channel into two reads channel 0 for both.
      const std::uint32_t from = std::min(c, inChannels - 1);  // mono is copied to every channel
      for (std::uint32_t f = 0; f < frames; ++f) dst[f] = sample(from, f);
    }
  }
  return out;
}

std::optional<audio::PCMBuffer> BufferConformer::conform(const audio::PCMBuffer& input) {
  if (input.format().commonFormat() != audio::CommonFormat::float32 || input.channelCount() == 0)
    return std::nullopt;
  // `matches` demands the standard layout, so an interleaved buffer at the right rate and count is
  // still remapped.
  if (matches(input.format(), target_)) return input;

  audio::PCMBuffer mapped = input.channelCount() == target_.channelCount() && input.format().isStandard()
                                ? input
                                : mapChannels(input);
  if (mapped.sampleRate() == target_.sampleRate()) return mapped;

  // A new input rate starts a fresh resampler and discards the old one's state.
  if (!resampler_ || resampler_->inputRate() != mapped.sampleRate()) {
    try {
      resampler_ = std::make_unique<capture::StreamResampler>(mapped.sampleRate(), target_.sampleRate(),
                                                              target_.channelCount());
    } catch (const std::exception&) {
      // With no resampler left, the next buffer tries to build one again.
      resampler_.reset();
      return std::nullopt;
    }
  }
  return resampler_->process(mapped);
}

}  // namespace Tonwick

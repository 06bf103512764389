/*
 * Resamples a stream of standard buffers through one libsoxr resampler, held in State behind a
 * unique_ptr. The constructor checks its arguments and creates the resampler. Each process call
 * hands soxr the input's per-channel arrays, and soxr keeps its filter history from one call to
 * the next.
 */
#include "Platform/Capture/StreamResampler.hpp"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace capture {

struct StreamResampler::State {
  soxr_t soxr = nullptr;
  // The resampler is deleted here, which is why ~StreamResampler can be defaulted only in this
  // file, where State is complete.
  ~State() {
    if (soxr) soxr_delete(soxr);
  }
};

StreamResampler::StreamResampler(double inputRate, double outputRate, std::uint32_t channelCount)
    : inputRate_(inputRate),
      outputRate_(outputRate),
      channelCount_(channelCount),
      state_(std::make_unique<State>()) {
  if (!(inputRate > 0) || !(outputRate > 0) || channelCount == 0) {
    throw std::invalid_argument("StreamResampler: invalid rates or channel count");
  }
  // Split-channel float32 on both sides matches the standard buffer's one array per channel,
  // passed below as arrays of pointers.
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  state_->soxr = soxr_create(inputRate, outputRate, channelCount, &error, &io, &quality, nullptr);
  if (error || !state_->soxr)
    throw std::invalid_argument(std::string("StreamResampler: ") + (error ? error : "failed"));
}

StreamResampler::~StreamResampler() = default;

std::optional<audio::PCMBuffer> StreamResampler::process(const audio::PCMBuffer& input) {
  if (input.channelCount() != channelCount_ || input.sampleRate() != inputRate_ ||
      !input.format().isStandard()) {
    return std::nullopt;
  }
  const std::size_t inFrames = input.frameLength();
  // The exact ratio plus 64 frames of slack; for example, 1024 frames at 44100 to 48000 Hz gives
  // ceil(1114.56) + 64 = 1179.
  const auto capacity =
      static_cast<std::uint32_t>(std::ceil(double(inFrames) * outputRate_ / inputRate_)) + 64;
  audio::PCMBuffer output(audio::Format::standard(outputRate_, channelCount_), capacity);
  std::vector<const float*> in(channelCount_);
  std::vector<float*> out(channelCount_);
  for (std::uint32_t c = 0; c < channelCount_; ++c) {
    in[c] = input.floatChannelData(c);
    out[c] = output.floatChannelData(c);
  }
  std::size_t used = 0, produced = 0;
  soxr_error_t error =
      soxr_process(state_->soxr, in.data(), inFrames, &used, out.data(), capacity, &produced);
  if (error) return std::nullopt;
  // produced can be 0 while the filter fills, giving an empty buffer.
  output.setFrameLength(static_cast<std::uint32_t>(produced));
  return output;
}

}  // namespace capture

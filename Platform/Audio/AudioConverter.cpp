/*
 * Converts float32 input to non-interleaved float32 output in two stages. appendInput maps or
 * mixes each incoming buffer's channels into per-channel pending vectors at the input rate.
 * convert then drains that queue into the caller's buffer, through libsoxr when the rates differ
 * or by plain copy when they match. convert pulls more input through the InputBlock only once the
 * queue is empty; after the block reports endOfStream, it calls soxr with null input until no
 * frames come out. pendingOffset_ marks how much of the queue is consumed, and reset returns
 * queue, flags and filter to their starting state, which convertAll calls before and after its
 * work.
 */
#include "Platform/Audio/AudioConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio {

// Owns the soxr handle, created for split-channel float32 input and output at high quality with
// one thread; ratio is output frames per input frame, e.g. 48000 / 44100 ≈ 1.088, used to size
// input requests.
struct AudioConverter::Resampler {
  soxr_t handle = nullptr;
  double ratio = 1;

  Resampler(double inRate, double outRate, unsigned channels) : ratio(outRate / inRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    handle = soxr_create(inRate, outRate, channels, &error, &io, &quality, &runtime);
    // A partly created handle is released before throwing, since no destructor runs for a
    // constructor that throws.
    if (!handle || error) {
      if (handle) soxr_delete(handle);
      throw AudioConverterError(std::string("cannot create resampler: ") + (error ? error : "unknown error"));
    }
  }
  ~Resampler() { soxr_delete(handle); }
};

AudioConverter::AudioConverter(Format inputFormat, Format outputFormat)
    : input_(inputFormat), output_(outputFormat) {
  if (!input_.isValid() || !output_.isValid()) {
    throw AudioConverterError("cannot convert " + input_.description() + " to " + output_.description());
  }
  if (input_.commonFormat() != CommonFormat::float32 || !output_.isStandard()) {
    throw AudioConverterError("only float32 input and non-interleaved float32 output are converted (" +
                              input_.description() + " to " + output_.description() + ")");
  }
  // With equal rates resampler_ stays null, and convert then copies frames straight through.
  if (input_.sampleRate() != output_.sampleRate()) {
    resampler_ =
        std::make_unique<Resampler>(input_.sampleRate(), output_.sampleRate(), output_.channelCount());
  }
  // One pending vector per output channel: channels are mapped before resampling, so the queue
  // already has the output layout.
  pending_.resize(output_.channelCount());
}

AudioConverter::~AudioConverter() = default;

// Every entry is checked before storing, so a rejected map leaves the previous one in force; -1 is
// the only negative value accepted.
void AudioConverter::setChannelMap(std::vector<int> map) {
  if (map.size() != output_.channelCount())
    throw AudioConverterError("channel map needs one entry per output channel");
  for (int c : map) {
    if (c < -1 || c >= int(input_.channelCount()))
      throw AudioConverterError("channel map names a missing input channel");
  }
  channelMap_ = std::move(map);
}

// Appends one input buffer to the pending queue, already in the output channel layout; samples are
// read as src[i * stride], so the buffer's stride decides the step between one frame's samples.
void AudioConverter::appendInput(const PCMBuffer& buffer) {
  const std::uint32_t frames = buffer.frameLength();
  const std::uint32_t inChannels = input_.channelCount();
  const std::uint32_t outChannels = output_.channelCount();
  const std::uint32_t stride = buffer.stride();
  // Consumed frames are erased only here, at the next append, so convert can advance
  // pendingOffset_ without moving data; e.g. offset 1000 of 4096 leaves 3096 frames starting at
  // index 0.
  if (pendingOffset_ > 0) {
    for (auto& p : pending_) p.erase(p.begin(), p.begin() + std::ptrdiff_t(pendingOffset_));
    pendingOffset_ = 0;
  }
  const std::size_t start = pending_[0].size();
  // New frames are zero-filled first: channels the map sets to -1 stay silent, and the downmix
  // below accumulates into these zeros.
  for (auto& p : pending_) p.resize(start + frames, 0.0f);
  auto copyChannel = [&](std::uint32_t from, float* to) {
    const float* src = buffer.floatChannelData(from);
    for (std::uint32_t i = 0; i < frames; ++i) to[i] = src[std::size_t(i) * stride];
  };
  if (!channelMap_.empty()) {
    for (std::uint32_t c = 0; c < outChannels; ++c) {
      if (channelMap_[c] >= 0) copyChannel(std::uint32_t(channelMap_[c]), pending_[c].data() + start);
    }
  } else if (outChannels == 1 && inChannels > 1) {
    // Downmix: the average, so a full-scale signal on every channel stays full scale and never clips.
    float* out = pending_[0].data() + start;
    // With stereo input the scale is 0.5, so samples 0.8 and 0.4 mix to 0.6.
    const float scale = 1.0f / float(inChannels);
    for (std::uint32_t c = 0; c < inChannels; ++c) {
      const float* src = buffer.floatChannelData(c);
      for (std::uint32_t i = 0; i < frames; ++i) out[i] += src[std::size_t(i) * stride] * scale;
    }
  } else {
    // Same count: channel by channel; one to many: copies; otherwise the first channels, extra ones silent.
    for (std::uint32_t c = 0; c < outChannels; ++c) {
      // With 2 input and 6 output channels, outputs 0 and 1 copy, and outputs 2 to 5 keep their
      // zeros.
      const std::uint32_t from = inChannels == 1 ? 0 : c;
      if (from < inChannels) copyChannel(from, pending_[c].data() + start);
    }
  }
}

// Each pass of the loop either moves queued frames (resampled or copied) into the output, or, with
// the queue empty, asks the input block for more; it returns once the output is full or no
// progress is possible.
ConverterOutputStatus AudioConverter::convert(PCMBuffer& output, const InputBlock& input,
                                              std::string* error) {
  if (!(output.format() == output_)) {
    if (error) *error = "output buffer " + output.format().description() + " is not " + output_.description();
    return ConverterOutputStatus::error;
  }
  const std::uint32_t channels = output_.channelCount();
  // finish() sets the frame length to what was filled on every return path, errors included, so
  // the caller sees exactly the frames written.
  output.setFrameLength(0);
  std::uint32_t filled = 0;
  std::vector<const float*> in(channels);
  std::vector<float*> out(channels);
  auto finish = [&](ConverterOutputStatus status) {
    output.setFrameLength(filled);
    return status;
  };

  while (true) {
    const std::uint32_t space = output.frameCapacity() - filled;
    if (space == 0) return finish(ConverterOutputStatus::haveData);

    // Enter when frames are queued, or when the input has ended and the resampler may still hold a
    // tail not yet drained.
    if (pendingFrames() > 0 || (inputEnded_ && !drained_ && resampler_)) {
      const std::size_t available = pendingFrames();
      for (std::uint32_t c = 0; c < channels; ++c) {
        // With nothing queued the input pointers are null, and soxr is given a null input, which
        // tells it the input has ended.
        in[c] = available ? pending_[c].data() + pendingOffset_ : nullptr;
        out[c] = output.floatChannelData(c) + filled;
      }
      std::size_t used = 0, made = 0;
      if (resampler_) {
        // With no input left and the input ended, a null input flushes the filter's tail.
        const soxr_error_t e =
            soxr_process(resampler_->handle, available ? static_cast<soxr_in_t>(in.data()) : nullptr,
                         available, &used, out.data(), space, &made);
        if (e) {
          if (error) *error = std::string("resampling failed: ") + e;
          return finish(ConverterOutputStatus::error);
        }
        // A flush pass that yields no frames means the tail is out; drained_ stops further flush
        // passes, so the next pass reaches the inputEnded_ branch.
        if (!available && made == 0) drained_ = true;
      } else {
        // Without a resampler one input frame makes one output frame, bounded by the free space.
        used = made = std::min<std::size_t>(available, space);
        for (std::uint32_t c = 0; c < channels; ++c) std::memcpy(out[c], in[c], made * sizeof(float));
      }
      // Only the offset advances here; appendInput erases the consumed front later.
      pendingOffset_ += used;
      filled += std::uint32_t(made);
      if (available && used == 0 && made == 0) {
        // The resampler holds enough for now; it wants room, which only the next call brings.
        return finish(ConverterOutputStatus::haveData);
      }
      continue;
    }

    // endOfStream is held back while this call has produced frames; the next call, with nothing
    // left, returns it.
    if (inputEnded_) {
      return finish(filled > 0 ? ConverterOutputStatus::haveData : ConverterOutputStatus::endOfStream);
    }

    ConverterInputStatus status = ConverterInputStatus::noDataNow;
    // Asks for about as much input as fills the free space: 4096 free frames at 44100 to 48000 Hz
    // asks ceil(4096 / 1.088...) = 3764 frames; at least 1 is asked for.
    const auto wanted = std::uint32_t(resampler_ ? std::ceil(space / resampler_->ratio) : space);
    const PCMBuffer* buffer = input(std::max<std::uint32_t>(wanted, 1), status);
    if (status == ConverterInputStatus::endOfStream) {
      inputEnded_ = true;
      // Without a resampler nothing is held beyond the queue, so there is no tail to flush.
      if (!resampler_) drained_ = true;
      continue;
    }
    // A buffer with zero frames counts like noDataNow, so a block that returns empty buffers
    // cannot keep this loop spinning.
    if (status == ConverterInputStatus::noDataNow || !buffer || buffer->frameLength() == 0) {
      return finish(ConverterOutputStatus::inputRanDry);
    }
    if (!(buffer->format() == input_)) {
      if (error)
        *error = "input buffer " + buffer->format().description() + " is not " + input_.description();
      return finish(ConverterOutputStatus::error);
    }
    appendInput(*buffer);
  }
}

// Feeds the whole buffer once through convert in 16384-frame chunks and appends each chunk to a
// result sized round(frames × ratio), e.g. 44100 frames at 44.1 to 48 kHz gives 48000; chunk
// frames beyond that size are not appended.
PCMBuffer AudioConverter::convertAll(const PCMBuffer& input) {
  reset();
  const double ratio = output_.sampleRate() / input_.sampleRate();
  const auto expected = std::uint64_t(std::llround(double(input.frameLength()) * ratio));
  if (expected > UINT32_MAX) throw AudioConverterError("converted audio too long for one buffer");
  PCMBuffer result(output_, std::uint32_t(expected));
  PCMBuffer chunk(output_, 16384);
  bool given = false;
  const InputBlock block = [&](std::uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
    // The input is handed out once; every later call, or an empty input, reports endOfStream,
    // which starts the flush.
    if (given || input.frameLength() == 0) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    given = true;
    status = ConverterInputStatus::haveData;
    return &input;
  };
  std::string error;
  while (true) {
    const auto status = convert(chunk, block, &error);
    if (status == ConverterOutputStatus::error) {
      // Reset before throwing, so a failed conversion leaves no queued input or filter state
      // behind.
      reset();
      throw AudioConverterError(error);
    }
    const std::uint32_t take = std::min(chunk.frameLength(), result.frameCapacity() - result.frameLength());
    result.appendContents(chunk, 0, take);
    if (status == ConverterOutputStatus::endOfStream) break;
  }
  reset();
  return result;
}

// soxr_clear keeps the handle and its settings but drops buffered samples; the queue, offset and
// both end flags go back to their constructed values.
void AudioConverter::reset() {
  if (resampler_) soxr_clear(resampler_->handle);
  for (auto& p : pending_) p.clear();
  pendingOffset_ = 0;
  inputEnded_ = false;
  drained_ = false;
}

}  // namespace audio

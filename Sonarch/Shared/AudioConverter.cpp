/*
 * Turns PCM buffers, mono sample arrays, capture sample buffers and audio files into one channel
 * of 32-bit float samples at the target rate. resampleBuffer, resample and resampleSampleBuffer
 * all end in convertBuffer. For one or two channels, convertBuffer builds one platform converter
 * per call; for three or more, it averages them with mixDown and resamples with
 * LinearMonoResampler. resampleAudioFile makes the same split for each block it reads, so a file
 * is never held in memory whole. StreamConverter keeps one platform converter alive between push()
 * calls. It falls back to its one-shot AudioConverter when no rate change is needed or there are
 * too many channels.
 */
#include "Sonarch/Shared/AudioConverter.hpp"

#include <cmath>
#include <limits>

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Capture/SampleConverter.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"
#include "Sonarch/Shared/ConverterPump.hpp"

namespace Sonarch {
namespace {

// Frames read from a file per step; also the base for sizing the converter's output buffer when
// converting a file.
constexpr std::uint32_t fileBlockFrames = 16384;
// Output frames requested on each converter call after the first, until the converter reports the
// end of its stream.
constexpr std::uint32_t drainFrames = 4096;

// Linear interpolation of a mono signal fed in pieces: out[i] = (1 - frac) x mono[k] + mono[k + 1] x frac at
// pos = ratio x i, k = floor(pos); the last positions repeat the last sample; m = floor(n / ratio) samples.
class LinearMonoResampler {
 public:
  // The ratio is input rate over output rate: 3 for 48 kHz to 16 kHz, 0.5 for 8 kHz to 16 kHz.
  explicit LinearMonoResampler(double ratio) : ratio_(ratio) {}

  // Emits every output whose two neighbouring input samples have arrived, then drops input that no
  // later output can reach. Example, ratio 3 and 10 samples: outputs at positions 0, 3 and 6 are
  // emitted. Position 9 waits because sample 10 has not arrived, and only sample 9 stays in the
  // window.
  void push(const float* mono, std::size_t n, std::vector<float>& out) {
    window_.insert(window_.end(), mono, mono + n);
    seen_ += static_cast<std::int64_t>(n);
    while (true) {
      const double pos = ratio_ * static_cast<double>(index_);
      const auto k = static_cast<std::int64_t>(pos);
      // Sample k + 1 must already have been seen; otherwise this output waits for the next push or
      // for finish().
      if (k + 1 >= seen_) break;
      const auto frac = static_cast<float>(pos - static_cast<double>(k));
      out.push_back((1.0f - frac) * at(k) + at(k + 1) * frac);
      ++index_;
    }
    // The first input sample the next output will read; capped at seen_ so the erase never runs
    // past the end of the window.
    const std::int64_t keepFrom =
        std::min(static_cast<std::int64_t>(ratio_ * static_cast<double>(index_)), seen_);
    // The window is cut back to that sample so memory stays bounded however long the stream is.
    window_.erase(window_.begin(), window_.begin() + (keepFrom - base_));
    base_ = keepFrom;
  }

  // Ends the signal; `out` holds exactly floor(n / ratio) samples from `first` on.
  void finish(std::vector<float>& out, std::size_t first) {
    // Example, ratio 0.5 and 3 samples: push gave positions 0, 0.5, 1 and 1.5. Here total is 6, so
    // positions 2 and 2.5 both take the last sample.
    const auto total = static_cast<std::int64_t>(static_cast<double>(seen_) / ratio_);
    for (; index_ < total; ++index_) {
      const auto k = static_cast<std::int64_t>(ratio_ * static_cast<double>(index_));
      out.push_back(k < seen_ ? at(std::min(k, seen_ - 1)) : 0.0f);
    }
    // Trims or pads `out` so exactly `total` samples follow `first`. Callers here pass 0, so `out`
    // must hold only this resampler's output.
    out.resize(first + static_cast<std::size_t>(std::max<std::int64_t>(total, 0)));
  }

 private:
  // Converts an absolute input index into the trimmed window by subtracting base_.
  float at(std::int64_t k) const { return window_[static_cast<std::size_t>(k - base_)]; }

  double ratio_;
  std::vector<float> window_;
  // Absolute input index of window_[0].
  std::int64_t base_ = 0;
  // Input samples pushed so far, all pushes together.
  std::int64_t seen_ = 0;
  // Index of the next output sample to emit.
  std::int64_t index_ = 0;
};

// mono[i] = (ch0[i] + ch1[i] + ...) x (1 / channels), in 32-bit floats.
void mixDown(const audio::PCMBuffer& buffer, std::vector<float>& mono) {
  const std::uint32_t channels = buffer.channelCount();
  const std::uint32_t frames = buffer.frameLength();
  // Distance between consecutive frames of one channel, so interleaved and per-channel layouts are
  // read the same way.
  const std::uint32_t stride = buffer.stride();
  const float scale = 1.0f / static_cast<float>(channels);
  // assign resets the vector, so a `mono` reused across file blocks holds only this buffer's
  // frames.
  mono.assign(frames, 0.0f);
  for (std::uint32_t c = 0; c < channels; ++c) {
    const float* src = buffer.floatChannelData(c);
    for (std::uint32_t i = 0; i < frames; ++i) mono[i] += src[static_cast<std::size_t>(i) * stride];
  }
  for (auto& v : mono) v *= scale;
}

std::vector<float> channelZero(const audio::PCMBuffer& buffer) {
  const float* data = buffer.floatChannelData(0);
  // No channel data or no frames gives an empty result instead of reading the buffer.
  if (data == nullptr || buffer.frameLength() == 0) return {};
  std::vector<float> out(buffer.frameLength());
  const std::uint32_t stride = buffer.stride();
  for (std::uint32_t i = 0; i < buffer.frameLength(); ++i)
    out[i] = data[static_cast<std::size_t>(i) * stride];
  return out;
}

// The target must be 32-bit float and not interleaved; anything else is refused by the
// constructor.
bool usableTarget(const audio::Format& format) {
  return format.isValid() && format.isStandard();
}

}  // namespace

AudioConverterError AudioConverterError::conversionFailed(const std::optional<std::string>& description) {
  return AudioConverterError(Case::conversionFailed,
                             "Audio conversion failed: " + description.value_or("Unknown error"));
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
  return AudioConverterError(Case::failedToCreateConverter, "Failed to create audio converter");
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return AudioConverterError(Case::failedToCreateBuffer, "Failed to create conversion buffer");
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return AudioConverterError(Case::failedToCreateSourceFormat,
                             "Failed to create a source audio format description.");
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  return AudioConverterError(
      Case::sampleBufferCopyFailed,
      "Failed to copy samples from the sample buffer (status: " + std::to_string(status) + ")");
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return AudioConverterError(Case::sampleBufferFormatMissing,
                             "Sample buffer is missing a valid audio format description.");
}

AudioConverter::AudioConverter(std::optional<audio::Format> targetFormat, bool debug)
    : targetFormat_(targetFormat.value_or(audio::Format::standard(16000, 1))), debug_(debug) {
  // Checked here, so a bad target fails at construction rather than at the first conversion.
  if (!usableTarget(targetFormat_)) throw AudioConverterError::failedToCreateConverter();
}

bool AudioConverter::isTargetFormat(const audio::Format& format) const {
  return format == targetFormat_;
}

std::vector<float> AudioConverter::resampleBuffer(const audio::PCMBuffer& buffer) const {
  // The shortcut applies only on an exact format match; a buffer at the right rate but in another
  // layout still goes through convertBuffer.
  if (isTargetFormat(buffer.format())) return channelZero(buffer);
  return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::convertBuffer(const audio::PCMBuffer& buffer,
                                                 const audio::Format& format) const {
  // Three or more channels bypass the platform converter and are averaged to mono instead.
  if (buffer.channelCount() >= 3) return linearResample(buffer, format);
  std::unique_ptr<audio::AudioConverter> converter;
  try {
    // Any failure from the platform converter's constructor is replaced by
    // failedToCreateConverter.
    converter = std::make_unique<audio::AudioConverter>(buffer.format(), format);
  } catch (const std::exception&) {
    throw AudioConverterError::failedToCreateConverter();
  }
  const std::uint32_t length = buffer.frameLength();
  // Expected output frames, rounded up: 4800 frames converted from 48 kHz to 16 kHz give 1600.
  const double capacity = std::ceil(format.sampleRate() / buffer.sampleRate() * static_cast<double>(length));
  // Written as a negation, so a NaN capacity also fails.
  if (!(capacity <= static_cast<double>(std::numeric_limits<std::uint32_t>::max())))
    throw AudioConverterError::failedToCreateBuffer();
  std::vector<float> result;
  result.reserve(static_cast<std::size_t>(capacity));
  bool handedOver = false;
  // Hands over the one input buffer on the first request and signals end of stream on every later
  // request, so the converter flushes what it holds. An empty buffer signals the end at once.
  const audio::AudioConverter::InputBlock block =
      [&](std::uint32_t, audio::ConverterInputStatus& status) -> const audio::PCMBuffer* {
    if (handedOver || length == 0) {
      status = audio::ConverterInputStatus::endOfStream;
      return nullptr;
    }
    handedOver = true;
    status = audio::ConverterInputStatus::haveData;
    return &buffer;
  };
  // At least one frame, so an empty input still gives the converter room to report the end.
  std::uint32_t outputCapacity = std::max<std::uint32_t>(static_cast<std::uint32_t>(capacity), 1);
  while (true) {
    audio::PCMBuffer output(format, outputCapacity);
    std::string error;
    const auto status = converter->convert(output, block, &error);
    if (status == audio::ConverterOutputStatus::error)
      throw AudioConverterError::conversionFailed(error.empty() ? std::nullopt : std::optional(error));
    // Only channel 0 of the output is kept.
    const auto channel = output.floatChannel(0);
    result.insert(result.end(), channel.begin(), channel.end());
    if (status == audio::ConverterOutputStatus::endOfStream) break;
    // After the first call, the remaining output arrives in blocks of drainFrames until
    // endOfStream.
    outputCapacity = drainFrames;
  }
  // The ratio is logged only when there was input to divide by.
  if (debug_ && length > 0)
    logger_.debug("Audio conversion: " + std::to_string(length) + " samples \u2192 " +
                  std::to_string(result.size()) + " samples, ratio: " +
                  foundation::formatDouble(static_cast<double>(result.size()) / static_cast<double>(length)));
  return result;
}

std::vector<float> AudioConverter::linearResample(const audio::PCMBuffer& buffer,
                                                  const audio::Format& format) const {
  if (buffer.floatChannelData(0) == nullptr) throw AudioConverterError::failedToCreateBuffer();
  std::vector<float> mono;
  mixDown(buffer, mono);
  // At the same rate the mono mix is the result as it is; the format's channel count plays no
  // part.
  if (buffer.sampleRate() == format.sampleRate()) return mono;
  std::vector<float> out;
  // The whole buffer is pushed at once and then finished, so the output holds floor(frames /
  // ratio) samples.
  LinearMonoResampler resampler(buffer.sampleRate() / format.sampleRate());
  resampler.push(mono.data(), mono.size(), out);
  resampler.finish(out, 0);
  if (debug_)
    logger_.debug("Manual resampling: " + std::to_string(buffer.channelCount()) + " channels \u2192 mono, " +
                  foundation::formatDouble(buffer.sampleRate()) + "Hz \u2192 " +
                  foundation::formatDouble(format.sampleRate()) + "Hz");
  return out;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
  if (samples.empty()) return {};
  // Equal rates skip conversion. This test comes before validation, so every other rate, NaN
  // included, is checked on the next line.
  if (sampleRate == targetFormat_.sampleRate()) return {samples.begin(), samples.end()};
  if (!(sampleRate > 0) || !std::isfinite(sampleRate))
    throw AudioConverterError::failedToCreateSourceFormat();
  // The platform buffer counts frames in 32 bits.
  if (samples.size() > std::numeric_limits<std::uint32_t>::max())
    throw AudioConverterError::failedToCreateBuffer();
  audio::PCMBuffer buffer(audio::Format::standard(sampleRate, 1), static_cast<std::uint32_t>(samples.size()));
  buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  // The target rate with one channel is used, whatever channel count targetFormat_ has.
  return convertBuffer(buffer, audio::Format::standard(targetFormat_.sampleRate(), 1));
}

audio::PCMBuffer AudioConverter::extractPCMBuffer(const audio::PCMBuffer& sampleBuffer) const {
  const audio::Format& layout = sampleBuffer.format();
  if (!layout.isValid()) throw AudioConverterError::sampleBufferFormatMissing();
  const std::uint32_t frames = sampleBuffer.frameLength();
  std::optional<audio::PCMBuffer> buffer;
  try {
    // The new buffer keeps the source's rate and channel count in the converter's layout. An
    // allocation failure is reported as failedToCreateBuffer.
    buffer.emplace(audio::Format::standard(layout.sampleRate(), layout.channelCount()), frames);
  } catch (const std::exception&) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  buffer->setFrameLength(frames);
  // No frames: the empty buffer is returned without reading the source bytes.
  if (frames == 0) return std::move(*buffer);
  std::vector<std::span<const std::byte>> blocks;
  // One span for each buffer in the layout: one for interleaved data, otherwise one per channel.
  // Each span is blockBytes long, and they lie back to back in data().
  for (std::uint32_t b = 0; b < layout.bufferCount(); ++b)
    blocks.emplace_back(sampleBuffer.data() + std::size_t(b) * sampleBuffer.blockBytes(),
                        sampleBuffer.blockBytes());
  // SampleConverter reports only success or failure, so -1 stands in the status field of the
  // error.
  if (!capture::SampleConverter::convert(blocks, layout, frames, *buffer, 0))
    throw AudioConverterError::sampleBufferCopyFailed(-1);
  return std::move(*buffer);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const audio::PCMBuffer& sampleBuffer) const {
  return convertBuffer(extractPCMBuffer(sampleBuffer), targetFormat_);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
  audio::AudioFileReader reader(path);
  const audio::Format input = reader.processingFormat();
  audio::PCMBuffer block(input, fileBlockFrames);
  std::vector<float> result;
  // Reserves the expected total output; a length of 0 skips the reservation.
  if (reader.length() > 0)
    result.reserve(static_cast<std::size_t>(
        std::ceil(static_cast<double>(reader.length()) * targetFormat_.sampleRate() / input.sampleRate())));

  // The file is already in the target format: blocks are appended as read, channel 0 only.
  if (isTargetFormat(input)) {
    while (reader.read(block) > 0) {
      const auto channel = block.floatChannel(0);
      result.insert(result.end(), channel.begin(), channel.end());
    }
    return result;
  }

  if (input.channelCount() >= 3) {
    std::vector<float> mono;
    const bool sameRate = input.sampleRate() == targetFormat_.sampleRate();
    // One resampler serves the whole file, so interpolation runs across block boundaries instead
    // of restarting at each block.
    LinearMonoResampler resampler(input.sampleRate() / targetFormat_.sampleRate());
    while (reader.read(block) > 0) {
      mixDown(block, mono);
      // At the same rate, the mono mix of each block is appended directly and the resampler is
      // never used.
      if (sameRate)
        result.insert(result.end(), mono.begin(), mono.end());
      else
        resampler.push(mono.data(), mono.size(), result);
    }
    if (!sameRate) {
      resampler.finish(result, 0);
      if (debug_)
        logger_.debug("Manual resampling: " + std::to_string(input.channelCount()) +
                      " channels \u2192 mono, " + foundation::formatDouble(input.sampleRate()) +
                      "Hz \u2192 " + foundation::formatDouble(targetFormat_.sampleRate()) + "Hz");
    }
    return result;
  }

  std::unique_ptr<audio::AudioConverter> converter;
  try {
    converter = std::make_unique<audio::AudioConverter>(input, targetFormat_);
  } catch (const std::exception&) {
    throw AudioConverterError::failedToCreateConverter();
  }
  // Output room for one input block. Example, 16384 frames from 44.1 kHz to 16 kHz: ceil(5944.3) =
  // 5945; 1024 is the floor.
  const double capacity = std::ceil(targetFormat_.sampleRate() * fileBlockFrames / input.sampleRate());
  audio::PCMBuffer output(targetFormat_, std::max<std::uint32_t>(static_cast<std::uint32_t>(capacity), 1024));
  try {
    pumpFileThroughConverter(reader, *converter, block, output, [&](const float* samples, std::size_t n) {
      result.insert(result.end(), samples, samples + n);
    });
  } catch (const ConverterPumpError& e) {
    // Read failures come out as the reader's decode error, and converter failures as
    // conversionFailed.
    if (e.kind() == ConverterPumpError::Kind::reading)
      throw audio::AudioFileReaderError(audio::AudioFileReaderError::Kind::decodeFailed, e.what());
    throw AudioConverterError::conversionFailed(std::string(e.what()));
  }
  return result;
}

StreamConverter::StreamConverter(std::optional<audio::Format> targetFormat)
    : oneShot_(std::move(targetFormat)) {}

StreamConverter::~StreamConverter() = default;

std::vector<float> StreamConverter::push(const audio::PCMBuffer& buffer) {
  const audio::Format& target = oneShot_.targetFormat();
  // Only one- or two-channel buffers that need a rate change use the converter kept between calls.
  const bool streamable = buffer.channelCount() >= 1 && buffer.channelCount() <= 2 &&
                          !(buffer.format() == target) && buffer.sampleRate() != target.sampleRate();
  if (!streamable) {
    // Same rate (only the channels change) or many channels: nothing to carry between buffers.
    auto out = finish();
    auto converted = oneShot_.resampleBuffer(buffer);
    out.insert(out.end(), converted.begin(), converted.end());
    return out;
  }
  std::vector<float> out;
  // A kept converter cannot read a new input format, so it is flushed and then replaced.
  if (converter_ && !(converter_->inputFormat() == buffer.format())) out = finish();
  if (!converter_) {
    try {
      converter_ = std::make_unique<audio::AudioConverter>(buffer.format(), target);
    } catch (const std::exception&) {
      throw AudioConverterError::failedToCreateConverter();
    }
  }
  auto converted = drain(&buffer, false);
  out.insert(out.end(), converted.begin(), converted.end());
  return out;
}

std::vector<float> StreamConverter::finish() {
  if (!converter_) return {};
  auto out = drain(nullptr, true);
  // The converter is dropped after the flush, so the next push builds one for its own format.
  converter_.reset();
  return out;
}

void StreamConverter::reset() {
  // Unlike finish(), this discards what the converter holds instead of returning it.
  converter_.reset();
}

std::vector<float> StreamConverter::drain(const audio::PCMBuffer* buffer, bool end) {
  // With no buffer or an empty one, the converter receives only a status from the first request
  // on.
  bool handedOver = buffer == nullptr || buffer->frameLength() == 0;
  const audio::AudioConverter::InputBlock block =
      [&](std::uint32_t, audio::ConverterInputStatus& status) -> const audio::PCMBuffer* {
    if (handedOver) {
      // noDataNow makes the converter stop and keep its state for the next buffer; endOfStream
      // makes it flush everything.
      status = end ? audio::ConverterInputStatus::endOfStream : audio::ConverterInputStatus::noDataNow;
      return nullptr;
    }
    handedOver = true;
    status = audio::ConverterInputStatus::haveData;
    return buffer;
  };
  std::vector<float> result;
  // A single output buffer of drainFrames frames is reused across the loop's calls.
  audio::PCMBuffer output(oneShot_.targetFormat(), drainFrames);
  while (true) {
    std::string error;
    const auto status = converter_->convert(output, block, &error);
    if (status == audio::ConverterOutputStatus::error)
      throw AudioConverterError::conversionFailed(error.empty() ? std::nullopt : std::optional(error));
    const auto channel = output.floatChannel(0);
    result.insert(result.end(), channel.begin(), channel.end());
    // Any status other than haveData means nothing more can be taken out now.
    if (status != audio::ConverterOutputStatus::haveData) break;
  }
  return result;
}

}  // namespace Sonarch

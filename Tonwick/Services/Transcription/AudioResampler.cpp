/*
 * Turns incoming audio into mono float samples at outputSampleRate and hands them to a delegate in
 * chunks, and converts whole audio files the same way. configureInputFormat must come before
 * receiveBuffer: it builds the converter, and on a format change it first moves the old
 * converter's tail into the accumulated samples. receiveBuffer converts each buffer under lock_
 * and caps the backlog at maxBufferDuration. Once chunkDuration_ seconds have built up, it swaps
 * the whole backlog out and passes it on under delegateLock_ alone. producedSamples_ counts
 * samples since the last clearBuffer, so each block carries its start position, and generation_
 * marks the blocks from before a clear.
 */
#include "Tonwick/Services/Transcription/AudioResampler.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"

namespace Tonwick {

namespace {

const audio::Format& outputFormat() {
  // A function-local static, built once on first use with thread-safe initialisation.
  static const audio::Format format = audio::Format::standard(AudioResampler::outputSampleRate, 1);
  return format;
}

// One decimal place: 44100 gives "44100.0".
std::string rateText(double rate) {
  std::ostringstream out;
  out.precision(1);
  out << std::fixed << rate;
  return out.str();
}

// The buffer as 32-bit float, non-interleaved, whatever its sample type and layout.
audio::PCMBuffer toStandard(const audio::PCMBuffer& buffer) {
  // Each case reads sample i of channel c at src[i * stride], so the buffer's stride alone steps
  // from frame to frame whatever the layout.
  const auto& f = buffer.format();
  audio::PCMBuffer out(audio::Format::standard(f.sampleRate(), f.channelCount()), buffer.frameLength());
  out.setFrameLength(buffer.frameLength());
  const std::uint32_t frames = buffer.frameLength();
  const std::uint32_t channels = f.channelCount();
  const std::uint32_t stride = buffer.stride();
  for (std::uint32_t c = 0; c < channels; ++c) {
    float* dst = out.floatChannelData(c);
    switch (f.commonFormat()) {
      case audio::CommonFormat::float32: {
        const float* src = buffer.floatChannelData(c);
        for (std::uint32_t i = 0; i < frames; ++i) dst[i] = src[std::size_t(i) * stride];
        break;
      }
      case audio::CommonFormat::float64: {
        // float64 has no typed channel accessor, so the channel start is found by hand: offset c
        // in interleaved data, or c whole channels of frameCapacity samples in planar data.
        const auto* base = reinterpret_cast<const double*>(buffer.data());
        const double* src = f.isInterleaved() ? base + c : base + std::size_t(c) * buffer.frameCapacity();
        for (std::uint32_t i = 0; i < frames; ++i) dst[i] = static_cast<float>(src[std::size_t(i) * stride]);
        break;
      }
      case audio::CommonFormat::int16: {
        const std::int16_t* src = buffer.int16ChannelData(c);
        // Integers scale by 2^15 or 2^31 into [-1, 1): -32768 maps to -1.0, and 16384 maps to 0.5.
        for (std::uint32_t i = 0; i < frames; ++i) dst[i] = src[std::size_t(i) * stride] / 32768.0f;
        break;
      }
      case audio::CommonFormat::int32: {
        const std::int32_t* src = buffer.int32ChannelData(c);
        for (std::uint32_t i = 0; i < frames; ++i)
          dst[i] = static_cast<float>(src[std::size_t(i) * stride] / 2147483648.0);
        break;
      }
    }
  }
  return out;
}

std::uint32_t outputCapacity(double inputRate, std::uint64_t frames) {
  // Room for the converted frames plus what the filter may release from earlier input.
  return static_cast<std::uint32_t>(
             std::ceil(AudioResampler::outputSampleRate / inputRate * double(frames))) +
         256;
}

}  // namespace

// Only conversionFailed uses the message; every other kind has fixed text.
AudioResamplerError::AudioResamplerError(Kind kind, const std::string& message)
    : std::runtime_error([&]() -> std::string {
        switch (kind) {
          case Kind::conversionFailed:
            return "Audio conversion failed: " + message;
          case Kind::bufferCreationFailed:
            return "Failed to create audio buffer";
          case Kind::converterCreationFailed:
            return "Failed to create audio format converter";
          case Kind::noAudioData:
            return "No audio data in buffer";
        }
        return "Audio conversion failed";
      }()),
      kind_(kind) {}

AudioResampler::AudioResampler() = default;
AudioResampler::~AudioResampler() = default;

void AudioResampler::setDelegate(AudioResamplerDelegate* delegate) {
  // delegateLock_ is taken first, and receiveBuffer holds it for the whole delegate call, so this
  // waits for any delivery under way, and the old delegate is not called again once it returns.
  std::lock_guard hand(delegateLock_);
  std::lock_guard lock(lock_);
  delegate_ = delegate;
}

void AudioResampler::setChunkDuration(double seconds) {
  std::lock_guard lock(lock_);
  chunkDuration_ = seconds;
}

double AudioResampler::chunkDuration() const {
  std::lock_guard lock(lock_);
  return chunkDuration_;
}

void AudioResampler::configureInputFormat(const audio::Format& format) {
  std::lock_guard lock(lock_);
  // Any change (rate, channels, sample type, layout) gets a fresh converter.
  if (inputFormat_ && *inputFormat_ == format) return;
  // What the old converter still holds belongs before the new format's audio.
  if (converter_) {
    // Reports end of stream at once, so convert only drains what the filter still holds from
    // earlier buffers.
    const auto endOfStream = [](std::uint32_t,
                                audio::ConverterInputStatus& status) -> const audio::PCMBuffer* {
      status = audio::ConverterInputStatus::endOfStream;
      return nullptr;
    };
    audio::PCMBuffer tail(outputFormat(), 4096);
    // On error the tail is lost; otherwise it counts in producedSamples_, which keeps block start
    // positions continuous across the format change.
    if (converter_->convert(tail, endOfStream) != audio::ConverterOutputStatus::error) {
      const auto channel = tail.floatChannel(0);
      accumulatedSamples_.insert(accumulatedSamples_.end(), channel.begin(), channel.end());
      producedSamples_ += static_cast<std::int64_t>(channel.size());
    }
  }
  // The format is recorded before the converter is built, so a failed build is not retried for the
  // same format, and receiveBuffer drops buffers until a different format is configured.
  inputFormat_ = format;
  converter_.reset();
  try {
    // The converter always reads standard float non-interleaved input, and convertToMono16k brings
    // other layouts into that form first.
    converter_ = std::make_unique<audio::AudioConverter>(
        audio::Format::standard(format.sampleRate(), format.channelCount()), outputFormat());
  } catch (const std::exception&) {
    converter_.reset();
  }
  if (!converter_) {
    Console::print("[AudioResampler] Warning: Could not create converter");
    return;
  }
  const std::string in = rateText(format.sampleRate()) + "Hz " + std::to_string(format.channelCount()) + "ch";
  Console::print("[AudioResampler] Configured converter: " + in + " → " + rateText(outputSampleRate) +
                 "Hz 1ch");
  SessionLogger::shared().log(LogLevel::info, "Resampler",
                              "Input: " + in + " → Output: " + rateText(outputSampleRate) + "Hz 1ch");
}

std::optional<std::vector<float>> AudioResampler::convertToMono16k(const audio::PCMBuffer& buffer) {
  // An empty buffer or an invalid format yields no samples rather than an error.
  if (buffer.frameLength() == 0 || !buffer.format().isValid()) return std::nullopt;
  std::optional<audio::PCMBuffer> standard;
  if (!buffer.format().isStandard()) standard.emplace(toStandard(buffer));
  const audio::PCMBuffer& input = standard ? *standard : buffer;
  bool supplied = false;
  // Hands the buffer over once; later requests get noDataNow rather than endOfStream, so the
  // converter keeps its filter state for the next buffer instead of flushing.
  const auto block = [&](std::uint32_t, audio::ConverterInputStatus& status) -> const audio::PCMBuffer* {
    if (supplied) {
      status = audio::ConverterInputStatus::noDataNow;
      return nullptr;
    }
    supplied = true;
    status = audio::ConverterInputStatus::haveData;
    return &input;
  };
  std::vector<float> out;
  for (;;) {
    audio::PCMBuffer output(outputFormat(), outputCapacity(input.sampleRate(), input.frameLength()));
    std::string error;
    const auto status = converter_->convert(output, block, &error);
    if (status == audio::ConverterOutputStatus::error) {
      const std::string text = error.empty() ? "unknown" : error;
      Console::print("[AudioResampler] Conversion error: " + text);
      SessionLogger::shared().log(LogLevel::error, "Resampler", "Conversion error: " + text);
      return std::nullopt;
    }
    const auto channel = output.floatChannel(0);
    out.insert(out.end(), channel.begin(), channel.end());
    // An output filled to capacity may leave more ready, so another round runs with the block
    // answering noDataNow; a partly filled output, or any other status, ends this buffer.
    if (status != audio::ConverterOutputStatus::haveData || output.frameLength() < output.frameCapacity())
      break;
  }
  // Nothing produced returns nullopt, as an error does, and receiveBuffer then adds nothing.
  if (out.empty()) return std::nullopt;
  return out;
}

void AudioResampler::receiveBuffer(const audio::PCMBuffer& buffer) {
  std::vector<float> block;
  std::int64_t blockStart = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(lock_);
    if (!converter_) {
      Console::print("[AudioResampler] No converter configured");
      return;
    }
    auto converted = convertToMono16k(buffer);
    if (!converted) return;
    // Counted before the cap trims the backlog, so samples dropped by the cap still advance the
    // positions and block starts stay true.
    producedSamples_ += static_cast<std::int64_t>(converted->size());
    accumulatedSamples_.insert(accumulatedSamples_.end(), converted->begin(), converted->end());
    const double duration = double(accumulatedSamples_.size()) / outputSampleRate;
    const auto cap = static_cast<std::size_t>(maxBufferDuration * outputSampleRate);
    // The oldest samples beyond the cap go: with 1000 samples over a cap of 800, the first 200 are
    // erased.
    if (duration > maxBufferDuration)
      accumulatedSamples_.erase(accumulatedSamples_.begin(),
                                accumulatedSamples_.end() - static_cast<std::ptrdiff_t>(cap));
    // Below chunkDuration_ seconds the samples wait; at or above it the whole backlog becomes the
    // block, not one chunk of it, and a chunk duration of 0 delivers on every call.
    if (chunkDuration_ > duration) return;
    block.swap(accumulatedSamples_);
    // Example: 32000 samples produced and a block of 8000 give a start of 24000, counted from the
    // last clearBuffer.
    blockStart = producedSamples_ - static_cast<std::int64_t>(block.size());
    generation = generation_;
  }
  // The delegate runs outside lock_, so the resampler keeps taking buffers meanwhile;
  // delegateLock_ allows one delivery at a time and lets setDelegate wait for it.
  std::lock_guard hand(delegateLock_);
  AudioResamplerDelegate* delegate = nullptr;
  {
    std::lock_guard lock(lock_);
    // Read again, because setDelegate may have changed it after the block was taken.
    delegate = delegate_;
  }
  if (delegate) {
    const double seconds = double(block.size()) / outputSampleRate;
    delegate->audioResamplerDidProduceSamples(std::move(block), seconds, blockStart, generation);
  }
}

std::uint64_t AudioResampler::clearBuffer() {
  std::lock_guard lock(lock_);
  accumulatedSamples_.clear();
  producedSamples_ = 0;
  // A block taken before the clear but delivered after it still carries the old generation, so the
  // receiver can tell it apart.
  return ++generation_;
}

std::pair<std::vector<float>, std::int64_t> AudioResampler::takeRemainder() {
  std::lock_guard lock(lock_);
  std::vector<float> rest;
  // Hands over the samples that have not reached chunk size, with their start position, and leaves
  // the backlog empty; what the converter holds back is not flushed.
  rest.swap(accumulatedSamples_);
  // Braced initialisers evaluate left to right and std::move only casts, so rest.size() still
  // reads the full size before the pair takes the vector.
  return {std::move(rest), producedSamples_ - static_cast<std::int64_t>(rest.size())};
}

std::vector<float> AudioResampler::loadAudioFile(const std::filesystem::path& url,
                                                 const foundation::CancellationToken* cancellation) {
  // A file the decoders cannot make sense of (text, random bytes, an empty file under an audio name) is
  // named as such; the decoder's own words ("Invalid argument") say nothing to the user.
  const auto open = [&url] {
    try {
      return audio::AudioFileReader(url);
    } catch (const audio::AudioFileReaderError& e) {
      // A missing file keeps its own message; every other open failure gets the file-name message.
      if (e.kind() == audio::AudioFileReaderError::Kind::notFound) throw;
      throw audio::AudioFileReaderError(e.kind(),
                                        "\"" + url.filename().string() + "\" is not audio Tonwick can read");
    }
  };
  audio::AudioFileReader reader = open();
  const audio::Format processing = reader.processingFormat();
  // A negative length counts as 0, which only affects the reserve below.
  const std::int64_t totalFrames = std::max<std::int64_t>(reader.length(), 0);
  // Pieces of 30 seconds of input, at least one frame each.
  const auto pieceFrames = static_cast<std::uint32_t>(std::max(1.0, processing.sampleRate() * 30));

  std::unique_ptr<audio::AudioConverter> converter;
  try {
    converter = std::make_unique<audio::AudioConverter>(processing, outputFormat());
  } catch (const std::exception&) {
    throw AudioResamplerError(AudioResamplerError::Kind::converterCreationFailed);
  }

  std::vector<float> samples;
  // If outputSampleRate is 16000, 441000 frames at 44100 Hz reserve 160000 samples.
  samples.reserve(
      static_cast<std::size_t>(std::ceil(outputSampleRate / processing.sampleRate() * double(totalFrames))));
  audio::PCMBuffer piece(processing, pieceFrames);
  std::int64_t framesRead = 0;
  bool ended = false;
  // One converter over the whole file, flushed at its end: no filter restarts between pieces.
  const auto block = [&](std::uint32_t, audio::ConverterInputStatus& status) -> const audio::PCMBuffer* {
    // Checked each time the converter asks for input, so a cancellation is seen at least once per
    // 30-second piece.
    if (cancellation) cancellation->checkCancellation();
    if (!ended) {
      const std::uint32_t n = reader.read(piece, pieceFrames);
      if (n > 0) {
        framesRead += n;
        status = audio::ConverterInputStatus::haveData;
        return &piece;
      }
      // Once the reader gives 0 frames it is not read again, and every later request reports
      // endOfStream, which makes the converter flush.
      ended = true;
    }
    status = audio::ConverterInputStatus::endOfStream;
    return nullptr;
  };
  audio::PCMBuffer output(outputFormat(), static_cast<std::uint32_t>(outputSampleRate * 30));
  for (;;) {
    // The same 30-second output buffer is reused, emptied before each round.
    output.setFrameLength(0);
    std::string error;
    const auto status = converter->convert(output, block, &error);
    if (status == audio::ConverterOutputStatus::error)
      throw AudioResamplerError(AudioResamplerError::Kind::conversionFailed,
                                error.empty() ? "unknown" : error);
    const auto channel = output.floatChannel(0);
    samples.insert(samples.end(), channel.begin(), channel.end());
    // Done at endOfStream, or when the converter ran dry after the input ended; any other status
    // loops for more output.
    if (status == audio::ConverterOutputStatus::endOfStream) break;
    if (status == audio::ConverterOutputStatus::inputRanDry && ended) break;
  }
  Console::print("[AudioResampler] Loaded " + url.filename().string() + ": " + std::to_string(framesRead) +
                 " frames → " + std::to_string(samples.size()) + " samples at 16kHz");
  return samples;
}

}  // namespace Tonwick

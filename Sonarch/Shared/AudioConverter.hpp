#pragma once
// Turns audio in the shapes the engine's users hold (PCM buffers, audio files, sample arrays at another
// rate) into mono 32-bit float samples at the target rate, 16 kHz unless told otherwise. One or two
// channels go through the platform converter (libsoxr); three or more are averaged to mono and resampled
// by linear interpolation here. Files are converted while streaming, never read into one buffer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace audio {
class AudioConverter;
}

namespace Sonarch {

class AudioConverterError : public std::runtime_error {
 public:
  enum class Case {
    conversionFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    failedToCreateSourceFormat,
    sampleBufferCopyFailed,
    sampleBufferFormatMissing,
  };
  // "Audio conversion failed: <description>", or "... Unknown error" without one.
  static AudioConverterError conversionFailed(const std::optional<std::string>& description);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError failedToCreateSourceFormat();
  // "Failed to copy samples from the sample buffer (status: <status>)".
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
  static AudioConverterError sampleBufferFormatMissing();
  Case errorCase() const { return case_; }

 private:
  AudioConverterError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
  Case case_;
};

class AudioConverter {
 public:
  // Absent: 32-bit float, 16000 Hz, one channel, not interleaved. A format that is not valid, not 32-bit
  // float or interleaved is refused (failedToCreateConverter).
  explicit AudioConverter(std::optional<audio::Format> targetFormat = std::nullopt, bool debug = false);

  const audio::Format& targetFormat() const { return targetFormat_; }

  // Channel 0 of the buffer converted to the target format (as it is when the buffer already has it).
  std::vector<float> resampleBuffer(const audio::PCMBuffer& buffer) const;
  // The whole file, converted while streaming. Failures of opening and reading the file pass out as the
  // reader's errors (audio::AudioFileReaderError).
  std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
  // Mono samples recorded at `sampleRate` to the target rate; returned as they are at the target rate.
  // A rate that is not positive and finite: failedToCreateSourceFormat.
  std::vector<float> resample(std::span<const float> samples, double sampleRate) const;

  // Sample buffers: a block of frames as a capture back-end delivers it, in the stream's own layout (16- or
  // 32-bit integers, 32- or 64-bit floats, interleaved or one block per channel).
  //
  // The frames widened to 32-bit float, one block per channel, at the same rate and channel count: the
  // layout the converter reads. An invalid format: sampleBufferFormatMissing; frames the buffer does not
  // hold in a known layout: sampleBufferCopyFailed.
  audio::PCMBuffer extractPCMBuffer(const audio::PCMBuffer& sampleBuffer) const;
  // Channel 0 of the sample buffer converted to the target format, always through the converter (no
  // shortcut for a buffer already in the target format).
  std::vector<float> resampleSampleBuffer(const audio::PCMBuffer& sampleBuffer) const;

 private:
  bool isTargetFormat(const audio::Format& format) const;
  std::vector<float> convertBuffer(const audio::PCMBuffer& buffer, const audio::Format& format) const;
  std::vector<float> linearResample(const audio::PCMBuffer& buffer, const audio::Format& format) const;

  AppLogger logger_{"AudioConverter"};
  audio::Format targetFormat_;
  bool debug_;
};

// Converts the consecutive buffers of one live stream, keeping the resampler's state from one buffer to the
// next: a buffer resampled on its own starts and ends its filter afresh, which leaves a seam in the audio at
// every buffer. Buffers already in the target format pass as they are; a change of format ends the stream
// converted so far and starts anew.
class StreamConverter {
 public:
  explicit StreamConverter(std::optional<audio::Format> targetFormat = std::nullopt);
  ~StreamConverter();
  StreamConverter(const StreamConverter&) = delete;
  StreamConverter& operator=(const StreamConverter&) = delete;

  // The buffer's samples in the target format, as far as the resampler gives them out now (it holds a
  // few back until the next buffer or finish()).
  std::vector<float> push(const audio::PCMBuffer& buffer);
  // What the resampler still holds; the next buffer starts a new stream.
  std::vector<float> finish();
  // Drops what the resampler holds.
  void reset();

 private:
  std::vector<float> drain(const audio::PCMBuffer* buffer, bool end);

  AudioConverter oneShot_;
  std::unique_ptr<audio::AudioConverter> converter_;
};

}  // namespace Sonarch

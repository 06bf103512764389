#pragma once
// Description of PCM audio in memory: rate, channel count, sample type and layout.

#include <cstdint>
#include <string>
#include <string_view>

namespace audio {

// Sample type of PCM data held in memory.
enum class CommonFormat { float32, float64, int16, int32 };

// Bytes of one sample of the given type.
std::uint32_t bytesPerSample(CommonFormat format);
std::string_view commonFormatName(CommonFormat format);

class Format {
 public:
  // An invalid format (rate 0, no channels); isValid() is false.
  Format() = default;
  Format(double sampleRate, std::uint32_t channelCount, CommonFormat commonFormat = CommonFormat::float32,
         bool interleaved = false);

  // 32-bit float, non-interleaved: the layout every stage of the app hands around.
  static Format standard(double sampleRate, std::uint32_t channelCount) {
    return Format(sampleRate, channelCount, CommonFormat::float32, false);
  }

  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }
  CommonFormat commonFormat() const { return commonFormat_; }
  bool isInterleaved() const { return interleaved_; }

  // A positive finite rate and at least one channel.
  bool isValid() const;
  // 32-bit float, non-interleaved.
  bool isStandard() const { return commonFormat_ == CommonFormat::float32 && !interleaved_; }

  std::uint32_t bytesPerSample() const { return audio::bytesPerSample(commonFormat_); }
  // Bytes of one frame within one data block: all channels when interleaved, one sample otherwise.
  std::uint32_t bytesPerFrame() const;
  // Number of separate data blocks (one per channel when non-interleaved).
  std::uint32_t bufferCount() const { return interleaved_ ? 1 : channelCount_; }

  // E.g. "48000.0 Hz, 2 ch, float32, non-interleaved".
  std::string description() const;

  friend bool operator==(const Format&, const Format&) = default;

 private:
  double sampleRate_ = 0.0;
  std::uint32_t channelCount_ = 0;
  CommonFormat commonFormat_ = CommonFormat::float32;
  bool interleaved_ = false;
};

}  // namespace audio

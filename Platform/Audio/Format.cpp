/*
 * Describes an audio sample layout (rate, channel count, sample type, interleaving) and derives
 * sample and frame sizes and a readable description from it.
 */
#include "Platform/Audio/Format.hpp"

#include <cmath>

#include "Platform/Foundation/NumberFormatting.hpp"

namespace audio {

std::uint32_t bytesPerSample(CommonFormat format) {
  switch (format) {
    case CommonFormat::float32:
      return 4;
    case CommonFormat::float64:
      return 8;
    case CommonFormat::int16:
      return 2;
    case CommonFormat::int32:
      return 4;
  }
  // Out-of-range enum values fall back to 4 bytes.
  return 4;
}

std::string_view commonFormatName(CommonFormat format) {
  switch (format) {
    case CommonFormat::float32:
      return "float32";
    case CommonFormat::float64:
      return "float64";
    case CommonFormat::int16:
      return "int16";
    case CommonFormat::int32:
      return "int32";
  }
  return "unknown";
}

Format::Format(double sampleRate, std::uint32_t channelCount, CommonFormat commonFormat, bool interleaved)
    : sampleRate_(sampleRate),
      channelCount_(channelCount),
      commonFormat_(commonFormat),
      interleaved_(interleaved) {}

bool Format::isValid() const {
  // Infinity and NaN are rejected through isfinite, and a zero rate or zero channels are rejected
  // too.
  return std::isfinite(sampleRate_) && sampleRate_ > 0.0 && channelCount_ > 0;
}

std::uint32_t Format::bytesPerFrame() const {
  // In an interleaved frame every channel sits side by side, so 2-byte stereo takes 4 bytes; a
  // non-interleaved frame counts one channel's plane, which takes 2 bytes.
  return interleaved_ ? bytesPerSample() * channelCount_ : bytesPerSample();
}

std::string Format::description() const {
  std::string text = foundation::formatDouble(sampleRate_);
  text += " Hz, ";
  text += std::to_string(channelCount_);
  text += " ch, ";
  text += commonFormatName(commonFormat_);
  text += interleaved_ ? ", interleaved" : ", non-interleaved";
  return text;
}

}  // namespace audio

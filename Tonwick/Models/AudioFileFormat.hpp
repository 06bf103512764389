#pragma once
// Container and codec of a recording.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace Tonwick {

enum class AudioFileFormat { wav, flac, aac };

inline constexpr std::array<AudioFileFormat, 3> allAudioFileFormats{
    AudioFileFormat::wav, AudioFileFormat::flac, AudioFileFormat::aac};

// "wav", "flac", "m4a".
constexpr std::string_view rawValue(AudioFileFormat format) {
  switch (format) {
    case AudioFileFormat::wav:
      return "wav";
    case AudioFileFormat::flac:
      return "flac";
    case AudioFileFormat::aac:
      return "m4a";
  }
  return "wav";
}

// The extension of the written file: the raw value, so AAC files end in ".m4a".
constexpr std::string_view fileExtension(AudioFileFormat format) {
  return rawValue(format);
}

// "WAV", "FLAC", "M4A".
constexpr std::string_view displayName(AudioFileFormat format) {
  switch (format) {
    case AudioFileFormat::wav:
      return "WAV";
    case AudioFileFormat::flac:
      return "FLAC";
    case AudioFileFormat::aac:
      return "M4A";
  }
  return "WAV";
}

constexpr std::optional<AudioFileFormat> audioFileFormatFromRawValue(std::string_view raw) {
  for (AudioFileFormat f : allAudioFileFormats) {
    if (rawValue(f) == raw) return f;
  }
  return std::nullopt;
}

}  // namespace Tonwick

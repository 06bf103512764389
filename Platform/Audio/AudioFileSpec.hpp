#pragma once
// What an encoded audio file holds: container/codec, rate, channels, sample encoding and (AAC) bit rate.

#include <cstdint>
#include <optional>
#include <string>

namespace audio {

enum class AudioFileType { wav, flac, m4a };

// Stored sample type of WAV and FLAC; AAC ignores it.
enum class SampleEncoding { int16, int24, int32, float32 };

struct AudioFileSpec {
  AudioFileType type = AudioFileType::wav;
  double sampleRate = 48000;
  std::uint32_t channelCount = 2;
  SampleEncoding encoding = SampleEncoding::int16;
  std::optional<std::int64_t> bitRate;  // AAC bits per second; absent: the encoder's default

  std::string description() const;
};

}  // namespace audio

#pragma once
// How a recording is stored: file format, rate, bit depth, channels and (AAC) bit rate.

#include <cstdint>
#include <optional>

#include "Platform/Audio/Format.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Tonwick/Models/AudioFileFormat.hpp"
#include "Tonwick/Models/BitDepth.hpp"
#include "Tonwick/Models/ChannelConfig.hpp"
#include "Tonwick/Models/SampleRate.hpp"

namespace Tonwick {

struct AudioFormatConfig {
  // The AAC bit rate the custom format editor stores when M4A is chosen.
  static constexpr std::int64_t defaultAACBitRate = 256000;

  AudioFileFormat fileFormat = AudioFileFormat::flac;
  SampleRate sampleRate = SampleRate::rate48000;
  BitDepth bitDepth = BitDepth::bit24;  // WAV and FLAC only
  ChannelConfig channels = ChannelConfig::stereo;
  std::optional<std::int64_t> bitRate;  // bits per second, AAC only; absent: the default

  // 32-bit float, non-interleaved, at this rate and channel count: what the writer accepts.
  audio::Format processingFormat() const {
    return audio::Format::standard(rawValue(sampleRate), channelCount(channels));
  }

  // {"fileFormat":"flac","sampleRate":48000,"bitDepth":24,"channels":2[,"bitRate":n]}
  foundation::Json toJson() const;
  // Strict: a missing required key, a wrong JSON type or an unknown value throws foundation::JsonError.
  static AudioFormatConfig fromJson(const foundation::Json& json);

  friend bool operator==(const AudioFormatConfig&, const AudioFormatConfig&) = default;
};

}  // namespace Tonwick

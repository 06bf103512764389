#pragma once
// The settings a file is created with: rate and channels always, then the entries that apply to the
// container (an absent entry is not set for that format).

#include <cstdint>
#include <optional>

namespace Tonwick {

// Four-character format identifiers.
inline constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}
inline constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
inline constexpr std::uint32_t kAudioFormatFLAC = fourCharCode("flac");
inline constexpr std::uint32_t kAudioFormatMPEG4AAC = fourCharCode("aac ");

struct AudioFileSettings {
  double sampleRate = 0;                          // Hz
  std::uint32_t numberOfChannels = 0;             //
  std::uint32_t formatID = 0;                     // one of the codes above
  std::optional<int> encoderBitDepthHint;         // FLAC
  std::optional<int> linearPCMBitDepth;           // WAV, FLAC
  std::optional<bool> linearPCMIsFloat;           // WAV, FLAC
  std::optional<bool> linearPCMIsBigEndian;       // WAV
  std::optional<bool> linearPCMIsNonInterleaved;  // WAV, FLAC
  std::optional<std::int64_t> encoderBitRate;     // AAC

  friend bool operator==(const AudioFileSettings&, const AudioFileSettings&) = default;
};

}  // namespace Tonwick

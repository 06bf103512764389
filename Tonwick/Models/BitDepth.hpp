/*
 * Maps the three bit depths to their widths in bits and back; the reverse lookup walks
 * allBitDepths, so that array must list every case.
 */
#pragma once
// Bits per sample of WAV and FLAC recordings.

#include <array>
#include <optional>
#include <string>

namespace Tonwick {

enum class BitDepth { bit16, bit24, bit32 };

inline constexpr std::array<BitDepth, 3> allBitDepths{BitDepth::bit16, BitDepth::bit24, BitDepth::bit32};

constexpr int rawValue(BitDepth depth) {
  switch (depth) {
    case BitDepth::bit16:
      return 16;
    case BitDepth::bit24:
      return 24;
    case BitDepth::bit32:
      return 32;
  }
  return 16;
}

// "16-bit", "24-bit", "32-bit".
inline std::string displayName(BitDepth depth) {
  return std::to_string(rawValue(depth)) + "-bit";
}

// Any other number, such as 8 or 20, yields nullopt.
constexpr std::optional<BitDepth> bitDepthFromRawValue(long long bits) {
  for (BitDepth d : allBitDepths) {
    if (rawValue(d) == bits) return d;
  }
  return std::nullopt;
}

}  // namespace Tonwick

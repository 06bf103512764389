/*
 * Lists the four sample rates a recording can be stored at, with each rate's frequency in hertz
 * and its display label, and maps a frequency back to a rate. allSampleRates fixes the order in
 * which sampleRateFromRawValue tries the rates.
 */
#pragma once
// The sample rates a recording can be stored at.

#include <array>
#include <optional>
#include <string_view>

namespace Tonwick {

enum class SampleRate { rate44100, rate48000, rate96000, rate192000 };

inline constexpr std::array<SampleRate, 4> allSampleRates{SampleRate::rate44100, SampleRate::rate48000,
                                                          SampleRate::rate96000, SampleRate::rate192000};

// Hz.
constexpr double rawValue(SampleRate rate) {
  switch (rate) {
    case SampleRate::rate44100:
      return 44100.0;
    case SampleRate::rate48000:
      return 48000.0;
    case SampleRate::rate96000:
      return 96000.0;
    case SampleRate::rate192000:
      return 192000.0;
  }
  // This line is reached only by a value outside the four enumerators, such as one cast from an
  // integer, and falls back to the 48 kHz figure.
  return 48000.0;
}

constexpr std::string_view displayName(SampleRate rate) {
  switch (rate) {
    case SampleRate::rate44100:
      return "44.1 kHz";
    case SampleRate::rate48000:
      return "48 kHz";
    case SampleRate::rate96000:
      return "96 kHz";
    case SampleRate::rate192000:
      return "192 kHz";
  }
  return "48 kHz";
}

// Only an exact match names a rate.
constexpr std::optional<SampleRate> sampleRateFromRawValue(double hz) {
  for (SampleRate r : allSampleRates) {
    // This compares doubles with ==, so 44100.0 matches, while 44099.9 or 44.1 gives nullopt.
    if (rawValue(r) == hz) return r;
  }
  return std::nullopt;
}

}  // namespace Tonwick

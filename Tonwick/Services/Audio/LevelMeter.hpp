#pragma once
// The one metering rule of every level meter: RMS of a block, floored at 1e-4, in decibels, mapped
// from -60..0 dB onto 0..1 and clamped.

#include <span>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Tonwick/Services/Audio/AudioLevels.hpp"

namespace Tonwick {

class LevelMeter {
 public:
  // Level of one run of samples (0 for none).
  static float level(std::span<const float> samples);
  // Left from channel 0; right from channel 1, or channel 0 again for a one-channel buffer.
  // A buffer without float samples, frames or channels reads (0, 0).
  static AudioLevels calculateLevels(const audio::PCMBuffer& buffer);
};

}  // namespace Tonwick

#pragma once
// The engine's audio processor: turns files and live input into 16 kHz mono samples and measures them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Parlatrix/Core/Audio/VoiceActivityDetector.hpp"

namespace Parlatrix {

struct AudioEnergy {
  float avg = 0;  // root mean square
  float max = 0;  // largest magnitude
  float min = 0;  // smallest magnitude
};

class AudioProcessor {
public:
  // --- Measurements (type-level) ---

  // One flag per frame i in [0, chunkCount): the root mean square of samples [i*L, min(i*L + L + O, n))
  // strictly above the threshold. A frame starting at or past the end is empty and inactive.
  static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> samples, std::int64_t chunkCount,
                                                          int frameLengthSamples, int frameOverlapSamples,
                                                          float energyThreshold);
  static float calculateAverageEnergy(std::span<const float> samples);
  static AudioEnergy calculateEnergy(std::span<const float> samples);
  // 0 at or below the reference level (0.001 when absent, at least 1e-8), 1 at full scale; in between
  // linear in decibels.
  static float calculateRelativeEnergy(std::span<const float> samples, std::optional<float> reference);
  // Whether any relative energy of the recent buffers (one per 0.1 s) lies above the threshold; the
  // newest ten are left out when more than twenty are looked at.
  static bool isVoiceDetected(std::span<const float> relativeEnergies, float nextBufferInSeconds,
                              float silenceThreshold);
  // Speech ranges found by the default energy detector.
  static std::vector<IndexRange> calculateNonSilentChunks(std::span<const float> samples);
};

}  // namespace Parlatrix

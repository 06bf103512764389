#pragma once
// The energy detector: a frame is speech when its root-mean-square level is above a fixed threshold.

#include "Parlatrix/Core/Audio/VoiceActivityDetector.hpp"

namespace Parlatrix {

class EnergyVAD : public VoiceActivityDetector {
 public:
  // The default detector: 16 kHz, 0.1 s frames, no overlap, threshold 0.02.
  EnergyVAD() : EnergyVAD(16000, 0.1f, 0.0f, 0.02f) {}
  // Frame length and overlap in seconds; each sample count is the integer part of the single-precision
  // product with the rate. Throws std::invalid_argument when a product is not finite or does not fit.
  EnergyVAD(int sampleRate, float frameLength, float frameOverlap, float energyThreshold);

  struct Samples {
    int sampleRate = 16000;
    int frameLengthSamples = 1600;
    int frameOverlapSamples = 0;
    float energyThreshold = 0.02f;
  };
  // Frame length and overlap in samples.
  explicit EnergyVAD(const Samples& geometry);

  float energyThreshold() const { return energyThreshold_; }

  std::vector<bool> voiceActivity(std::span<const float> samples) const override;

 private:
  float energyThreshold_;
};

}  // namespace Parlatrix

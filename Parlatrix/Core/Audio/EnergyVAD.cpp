/*
 * Builds the energy detector from either seconds or sample counts, and gets its per-frame speech
 * flags by passing the frame geometry and threshold to the audio processor's chunked measurement.
 */
#include "Parlatrix/Core/Audio/EnergyVAD.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"

namespace Parlatrix {

namespace {

// The count is the integer part of the single-precision product. For example, 16000 × 0.1 gives
// 1600. Non-finite, negative or oversized products throw before the base detector is built.
int samplesFromSeconds(int sampleRate, float seconds) {
  const float product = static_cast<float>(sampleRate) * seconds;
  if (!std::isfinite(product) || product < 0.0f ||
      product >= static_cast<float>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("voice-activity frame duration out of range");
  }
  return static_cast<int>(product);
}

}  // namespace

EnergyVAD::EnergyVAD(int sampleRate, float frameLength, float frameOverlap, float energyThreshold)
    : VoiceActivityDetector(sampleRate, samplesFromSeconds(sampleRate, frameLength),
                            samplesFromSeconds(sampleRate, frameOverlap)),
      energyThreshold_(energyThreshold) {}

EnergyVAD::EnergyVAD(const Samples& geometry)
    : VoiceActivityDetector(geometry.sampleRate, geometry.frameLengthSamples, geometry.frameOverlapSamples),
      energyThreshold_(geometry.energyThreshold) {}

// Rounds the frame count up so a short tail still gets a frame. For example, 4000 samples in
// 1600-sample frames give 3 flags, and the last frame covers only 800 samples. Empty input gives
// no flags.
std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> samples) const {
  const auto frameCount = static_cast<std::int64_t>(
      std::ceil(static_cast<double>(samples.size()) / static_cast<double>(frameLengthSamples())));
  return AudioProcessor::calculateVoiceActivityInChunks(samples, frameCount, frameLengthSamples(),
                                                        frameOverlapSamples(), energyThreshold_);
}

}  // namespace Parlatrix

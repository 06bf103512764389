/*
 * Implements the header's two checks. Audio is judged by duration at a fixed 16 kHz and by RMS
 * loudness. An embedding is judged by finiteness and Euclidean norm. Both sum squares in double.
 */
#include "Sonarch/Diarizer/Core/AudioValidation.hpp"

#include <cmath>

namespace Sonarch {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
  AudioValidationResult result;
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
  // Empty input collects all three issues: a duration of 0 s is too short, there is no data, and
  // the RMS is taken as 0.
  if (samples.empty()) result.issues.push_back("No audio data");
  double energy = 0;
  for (float x : samples) energy += static_cast<double>(x) * x;
  const double rms = samples.empty() ? 0.0 : std::sqrt(energy / static_cast<double>(samples.size()));
  if (!(rms >= 0.01)) result.issues.push_back("Audio too quiet or silent");
  result.isValid = result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) const {
  if (embedding.empty()) return false;
  double sum = 0;
  for (float v : embedding) {
    if (!std::isfinite(v)) return false;
    sum += static_cast<double>(v) * v;
  }
  return std::sqrt(sum) > 0.1;
}

}  // namespace Sonarch

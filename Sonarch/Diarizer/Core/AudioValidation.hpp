#pragma once
// Checks of audio and embeddings before the online diarizer uses them.

#include <span>
#include <vector>

#include "Sonarch/Diarizer/Core/DiarizerTypes.hpp"

namespace Sonarch {

struct AudioValidation {
  // 16 kHz: too short below 1 s, no data when empty, too quiet below an RMS of 0.01 (issues in that order).
  AudioValidationResult validateAudio(std::span<const float> samples) const;
  // Not empty, every value finite, Euclidean norm above 0.1. Logs nothing.
  bool validateEmbedding(const std::vector<float>& embedding) const;
};

}  // namespace Sonarch

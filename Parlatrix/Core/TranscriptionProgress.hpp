#pragma once
#include <optional>
#include <string>
#include <vector>

#include "Parlatrix/Core/TranscriptionTimings.hpp"

namespace Parlatrix {

// What the decoder reports to the caller after every decoded token.
struct TranscriptionProgress {
  TranscriptionTimings timings;
  std::string text;
  std::vector<int> tokens;
  std::optional<float> temperature;
  std::optional<float> avgLogprob;
  std::optional<float> compressionRatio;
  int windowId = 0;
};

}  // namespace Parlatrix

#pragma once
// Linear resampling of frame weights with sample centres aligned; edge values are held.

#include <cstdint>
#include <vector>

namespace Sonarch::WeightInterpolation {

struct InterpolationCoefficients {
  // Both lengths at least 1.
  InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);
  // Empty input gives empty output; an input not longer than maxSourceIndex gives an empty output too.
  std::vector<float> interpolate(const std::vector<float>& input) const;

  std::vector<std::int64_t> lowerIndices;
  std::vector<std::int64_t> upperIndices;
  std::vector<float> lowerWeights;
  std::vector<float> upperWeights;
  std::int64_t maxSourceIndex = 0;
  std::int64_t outputLength = 0;
};

}  // namespace Sonarch::WeightInterpolation

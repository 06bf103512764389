/*
 * Precomputes, for one fixed pair of lengths, the two source indices and linear weights of every
 * output sample, so that interpolate can resample many weight rows of that input length with a
 * single pass each.
 */
#include "Sonarch/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>

namespace Sonarch::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t n, std::int64_t m) : outputLength(m) {
  const float scale = static_cast<float>(m) / static_cast<float>(n);
  for (std::int64_t i = 0; i < m; ++i) {
    // Maps the centre of output sample i back to source coordinates: for n = 4 and m = 2 the scale
    // is 0.5, sample 0 lands at 0.5 (indices 0 and 1, weights 0.5 each) and sample 1 at 2.5
    // (indices 2 and 3).
    float x = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    // Clamping to the first and last source index holds the edge values instead of extrapolating.
    if (x <= 0) x = 0;
    if (x > static_cast<float>(n - 1)) x = static_cast<float>(n - 1);
    const auto lower = static_cast<std::int64_t>(std::floor(x));
    const auto upper = std::min(n - 1, lower + 1);
    const float upperWeight = x - static_cast<float>(lower);
    lowerIndices.push_back(lower);
    upperIndices.push_back(upper);
    upperWeights.push_back(upperWeight);
    lowerWeights.push_back(1 - upperWeight);
    maxSourceIndex = std::max(maxSourceIndex, upper);
  }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
  // An input with fewer than maxSourceIndex + 1 values returns empty rather than reading past its
  // end.
  if (input.empty() || static_cast<std::int64_t>(input.size()) <= maxSourceIndex) return {};
  std::vector<float> output(static_cast<std::size_t>(outputLength));
  for (std::int64_t i = 0; i < outputLength; ++i) {
    output[i] = input[lowerIndices[i]] * lowerWeights[i] + input[upperIndices[i]] * upperWeights[i];
  }
  return output;
}

}  // namespace Sonarch::WeightInterpolation

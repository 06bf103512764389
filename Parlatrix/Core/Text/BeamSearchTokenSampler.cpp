/*
 * Holds beam-search settings and derives from them the candidate limit, the truncated product of
 * beam size and patience, refusing settings whose limit is not positive.
 */
#include "Parlatrix/Core/Text/BeamSearchTokenSampler.hpp"

#include <cmath>
#include <limits>

#include "Parlatrix/Core/WhisperError.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"

namespace Parlatrix {

BeamSearchTokenSampler::BeamSearchTokenSampler(int beamSize, int eotToken, float patience)
    : beamSize_(beamSize), eotToken_(eotToken), patience_(patience), maxCandidates_(0) {
  // The product is computed in float and range-checked before the cast, since converting NaN,
  // infinity or an out-of-range float to int is undefined; such products leave maxCandidates_ at
  // 0.
  const float product = static_cast<float>(beamSize) * patience;
  if (std::isfinite(product) && product < static_cast<float>(std::numeric_limits<int>::max()) &&
      product > static_cast<float>(std::numeric_limits<int>::min())) {
    maxCandidates_ = static_cast<int>(product);
  }
  // For example, beam 5 with patience 1.5 gives 7, while patience 0.1 gives 0 and throws.
  if (maxCandidates_ <= 0) {
    throw WhisperError::decodingFailed("Invalid beam size " + std::to_string(beamSize) + " or patience " +
                                       foundation::formatFloat(patience));
  }
}

SamplingResult BeamSearchTokenSampler::update(const std::vector<int>&, const ml::MultiArray&,
                                              const std::vector<float>&) {
  throw WhisperError::decodingFailed("Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(const std::vector<int>&, const std::vector<float>&) {
  throw WhisperError::decodingFailed("Not implemented: finalize(tokens:logProbs:)");
}

}  // namespace Parlatrix

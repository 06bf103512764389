/*
 * Builds the diarizers' model inputs: chain feeds one model's named output into the next model's
 * named input alongside extra features, and batchProvider turns each waveform and mask pair into
 * its own provider.
 */
#include "Sonarch/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace Sonarch {

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const ml::FeatureProvider& from, const std::string& outputName, const std::string& inputName,
    std::map<std::string, ml::FeatureValue> additionalFeatures) {
  auto value = from.featureValue(outputName);
  // A missing output is reported by nullptr rather than an exception, so the caller must check
  // before predicting.
  if (!value) return nullptr;
  additionalFeatures[inputName] = std::move(*value);
  return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<ml::MultiArray>& waveforms, const std::vector<ml::MultiArray>& masks) {
  std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
  // With either list empty the result is empty.
  const std::size_t n = std::min(waveforms.size(), masks.size());
  for (std::size_t i = 0; i < n; ++i)
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, ml::FeatureValue>{{"waveform", waveforms[i]}, {"mask", masks[i]}}));
  return providers;
}

}  // namespace Sonarch

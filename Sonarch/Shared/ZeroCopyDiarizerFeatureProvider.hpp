#pragma once
// The feature provider through which the diarizers hand arrays to their models.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace Sonarch {

// Made from a map of features (names in sorted order); values share their arrays' storage.
class ZeroCopyDiarizerFeatureProvider : public ml::DictionaryFeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(const std::map<std::string, ml::FeatureValue>& features)
      : DictionaryFeatureProvider(
            std::vector<std::pair<std::string, ml::FeatureValue>>(features.begin(), features.end())) {}

  // A provider of the additional features plus `inputName` set to the given provider's `outputName`
  // (the chained value wins); nullptr when the provider has no such output.
  static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
      const ml::FeatureProvider& from, const std::string& outputName, const std::string& inputName,
      std::map<std::string, ml::FeatureValue> additionalFeatures = {});
  // One provider of "waveform" and "mask" per pair, up to the shorter list.
  static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
      const std::vector<ml::MultiArray>& waveforms, const std::vector<ml::MultiArray>& masks);
};

}  // namespace Sonarch

#pragma once
// A feature provider over a fixed map of feature values, with chaining of one model's output into the
// next model's input.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace Sonarch {

// Made from a map of features (names in sorted order); values share their arrays' storage.
class ZeroCopyFeatureProvider : public ml::DictionaryFeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(const std::map<std::string, ml::FeatureValue>& features)
      : DictionaryFeatureProvider(
            std::vector<std::pair<std::string, ml::FeatureValue>>(features.begin(), features.end())) {}

  // A provider holding only `inputName` = the given provider's `outputName`; nullptr when it has none.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const ml::FeatureProvider& from,
                                                        const std::string& outputName,
                                                        const std::string& inputName);
};

}  // namespace Sonarch

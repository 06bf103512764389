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

class ZeroCopyFeatureProvider : public ml::FeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, ml::FeatureValue> features)
      : features_(std::move(features)) {}

  std::vector<std::string> featureNames() const override;
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override;

  // A provider holding only `inputName` = the given provider's `outputName`; nullptr when it has none.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const ml::FeatureProvider& from,
                                                        const std::string& outputName,
                                                        const std::string& inputName);

 private:
  std::map<std::string, ml::FeatureValue> features_;
};

}  // namespace Sonarch

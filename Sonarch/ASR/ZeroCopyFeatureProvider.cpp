#include "Sonarch/ASR/ZeroCopyFeatureProvider.hpp"

namespace Sonarch {

std::vector<std::string> ZeroCopyFeatureProvider::featureNames() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : features_) names.push_back(name);
  return names;
}

std::optional<ml::FeatureValue> ZeroCopyFeatureProvider::featureValue(std::string_view name) const {
  const auto it = features_.find(std::string(name));
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const ml::FeatureProvider& from,
                                                                        const std::string& outputName,
                                                                        const std::string& inputName) {
  auto value = from.featureValue(outputName);
  if (!value) return nullptr;
  return std::make_shared<ZeroCopyFeatureProvider>(
      std::map<std::string, ml::FeatureValue>{{inputName, *value}});
}

}  // namespace Sonarch

/*
 * Builds a provider that holds one feature of another provider under a new name, so one model's
 * output feeds the next model's input.
 */
#include "Sonarch/ASR/ZeroCopyFeatureProvider.hpp"

namespace Sonarch {

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const ml::FeatureProvider& from,
                                                                        const std::string& outputName,
                                                                        const std::string& inputName) {
  auto value = from.featureValue(outputName);
  if (!value) return nullptr;
  return std::make_shared<ZeroCopyFeatureProvider>(
      std::map<std::string, ml::FeatureValue>{{inputName, *value}});
}

}  // namespace Sonarch

/*
 * Implements the multi-array lookup shared by all providers, and a provider that keeps (name,
 * value) pairs in a vector. Every constructor and every set call goes through the same linear
 * search by name. A repeated name therefore replaces the earlier value in its first position
 * rather than adding a second entry, and each lookup costs one pass over the entries.
 */
#include "Platform/ML/FeatureProvider.hpp"

#include <algorithm>

namespace ml {

FeatureProvider::ArrayLookup FeatureProvider::multiArray(std::string_view name) const {
  auto value = featureValue(name);
  if (!value) return {Lookup::absent, {}};
  auto array = value->multiArrayValue();
  if (!array) return {Lookup::notMultiArray, {}};
  return {Lookup::found, std::move(*array)};
}

DictionaryFeatureProvider::DictionaryFeatureProvider(
    std::initializer_list<std::pair<std::string, FeatureValue>> features) {
  // Pairs from an initializer list are const, so they are copied; the vector overload below moves
  // them instead.
  for (auto& [name, value] : features) set(name, value);
}

DictionaryFeatureProvider::DictionaryFeatureProvider(
    std::vector<std::pair<std::string, FeatureValue>> features) {
  for (auto& [name, value] : features) set(std::move(name), std::move(value));
}

std::vector<std::string> DictionaryFeatureProvider::featureNames() const {
  std::vector<std::string> names;
  names.reserve(features_.size());
  for (auto& f : features_) names.push_back(f.first);
  return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(std::string_view name) const {
  for (auto& f : features_)
    if (f.first == name) return f.second;
  return std::nullopt;
}

void DictionaryFeatureProvider::set(std::string name, FeatureValue value) {
  for (auto& f : features_)
    if (f.first == name) {
      f.second = std::move(value);
      return;
    }
  features_.emplace_back(std::move(name), std::move(value));
}

bool DictionaryFeatureProvider::erase(std::string_view name) {
  auto it = std::find_if(features_.begin(), features_.end(), [&](auto& f) { return f.first == name; });
  if (it == features_.end()) return false;
  // Erasing from the vector keeps the order of the remaining names.
  features_.erase(it);
  return true;
}

}  // namespace ml

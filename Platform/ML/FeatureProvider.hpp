#pragma once
// Named feature values offered to a model, or returned by one. A prediction's result is a provider and can
// be handed as it is to the next model.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ML/FeatureValue.hpp"

namespace ml {

class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  // The names, in the provider's order.
  virtual std::vector<std::string> featureNames() const = 0;
  // The value of a name, or nullopt when the provider does not hold it.
  virtual std::optional<FeatureValue> featureValue(std::string_view name) const = 0;

  enum class Lookup { found, absent, notMultiArray };
  struct ArrayLookup {
    Lookup status = Lookup::absent;
    MultiArray array;  // set when status == found
  };
  // Looks a multi-array up, telling a missing name from a value of another kind.
  ArrayLookup multiArray(std::string_view name) const;
};

// A provider over an ordered list of (name, value); names keep the order they were first set in.
class DictionaryFeatureProvider : public FeatureProvider {
 public:
  DictionaryFeatureProvider() = default;
  DictionaryFeatureProvider(std::initializer_list<std::pair<std::string, FeatureValue>> features);
  explicit DictionaryFeatureProvider(std::vector<std::pair<std::string, FeatureValue>> features);

  std::vector<std::string> featureNames() const override;
  std::optional<FeatureValue> featureValue(std::string_view name) const override;

  // Adds a feature or replaces the value of an existing name (keeping its place).
  void set(std::string name, FeatureValue value);
  bool erase(std::string_view name);
  std::size_t size() const { return features_.size(); }
  const std::vector<std::pair<std::string, FeatureValue>>& entries() const { return features_; }

 private:
  std::vector<std::pair<std::string, FeatureValue>> features_;
};

}  // namespace ml

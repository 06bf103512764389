#pragma once
// The prefill model's inputs: one-element arrays for the window's task and language.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace Parlatrix {

class TextDecoderCachePrefillInput : public ml::FeatureProvider {
 public:
  TextDecoderCachePrefillInput(ml::MultiArray task_, ml::MultiArray language_);

  // The feature names in order; a value is the field's array at the time of the call.
  std::vector<std::string> featureNames() const override;
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override;

  ml::MultiArray task;
  ml::MultiArray language;
};

}  // namespace Parlatrix

#pragma once
// The audio encoder's input: the mel model's output, passed on unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace Parlatrix {

class AudioEncoderInput : public ml::FeatureProvider {
 public:
  explicit AudioEncoderInput(ml::MultiArray melspectrogram_features_);

  // The feature names in order; a value is the field's array at the time of the call.
  std::vector<std::string> featureNames() const override;
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override;

  ml::MultiArray melspectrogram_features;
};

}  // namespace Parlatrix

#pragma once
// The mel-spectrogram model's input: the padded window of 16 kHz samples.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace Parlatrix {

class MelSpectrogramInput : public ml::FeatureProvider {
 public:
  explicit MelSpectrogramInput(ml::MultiArray audio_);

  // The feature names in order; a value is the field's array at the time of the call.
  std::vector<std::string> featureNames() const override;
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override;

  ml::MultiArray audio;
};

}  // namespace Parlatrix

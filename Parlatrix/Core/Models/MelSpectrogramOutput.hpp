#pragma once
// The mel-spectrogram model's output. Wraps the provider a prediction returned.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace Parlatrix {

class MelSpectrogramOutput : public ml::FeatureProvider {
 public:
  explicit MelSpectrogramOutput(std::shared_ptr<const ml::FeatureProvider> features);
  // A provider holding melspectrogram_features.
  explicit MelSpectrogramOutput(ml::MultiArray melspectrogram_features);

  std::vector<std::string> featureNames() const override { return provider_->featureNames(); }
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override {
    return provider_->featureValue(name);
  }
  const std::shared_ptr<const ml::FeatureProvider>& provider() const { return provider_; }

  ml::MultiArray melspectrogram_features() const;
  // The same data as half-precision values.
  ml::MultiArray melspectrogram_featuresShapedArray() const;

 private:
  std::shared_ptr<const ml::FeatureProvider> provider_;
};

}  // namespace Parlatrix

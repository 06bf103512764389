#pragma once
// The audio encoder's output. Wraps the provider a prediction returned.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace Parlatrix {

class AudioEncoderOutput : public ml::FeatureProvider {
 public:
  explicit AudioEncoderOutput(std::shared_ptr<const ml::FeatureProvider> features);
  // A provider holding encoder_output_embeds.
  explicit AudioEncoderOutput(ml::MultiArray encoder_output_embeds);

  std::vector<std::string> featureNames() const override { return provider_->featureNames(); }
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override {
    return provider_->featureValue(name);
  }
  const std::shared_ptr<const ml::FeatureProvider>& provider() const { return provider_; }

  ml::MultiArray encoder_output_embeds() const;
  // The same data as half-precision values.
  ml::MultiArray encoder_output_embedsShapedArray() const;

 private:
  std::shared_ptr<const ml::FeatureProvider> provider_;
};

}  // namespace Parlatrix

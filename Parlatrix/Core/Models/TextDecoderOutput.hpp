#pragma once
// One decoder step's outputs. Wraps the provider a prediction returned.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace Parlatrix {

class TextDecoderOutput : public ml::FeatureProvider {
 public:
  explicit TextDecoderOutput(std::shared_ptr<const ml::FeatureProvider> features);
  // A provider holding logits and key_cache_updates and value_cache_updates (the index array is not kept).
  TextDecoderOutput(ml::MultiArray logits, ml::MultiArray key_cache_updates,
                    ml::MultiArray value_cache_updates,
                    std::optional<ml::MultiArray> indexOfLargestLogit = std::nullopt);

  std::vector<std::string> featureNames() const override { return provider_->featureNames(); }
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override {
    return provider_->featureValue(name);
  }
  const std::shared_ptr<const ml::FeatureProvider>& provider() const { return provider_; }

  ml::MultiArray logits() const;
  // The same data as half-precision values.
  ml::MultiArray logitsShapedArray() const;
  ml::MultiArray key_cache_updates() const;
  ml::MultiArray key_cache_updatesShapedArray() const;
  ml::MultiArray value_cache_updates() const;
  ml::MultiArray value_cache_updatesShapedArray() const;
  // Absent when the model does not produce it.
  std::optional<ml::MultiArray> alignment_heads_weights() const;
  std::optional<ml::MultiArray> alignment_heads_weightsShapedArray() const;

 private:
  std::shared_ptr<const ml::FeatureProvider> provider_;
};

}  // namespace Parlatrix

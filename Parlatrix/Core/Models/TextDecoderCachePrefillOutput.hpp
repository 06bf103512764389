#pragma once
// The prefill model's key and value caches for the prompt. Wraps the provider a prediction returned.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace Parlatrix {

class TextDecoderCachePrefillOutput : public ml::FeatureProvider {
 public:
  explicit TextDecoderCachePrefillOutput(std::shared_ptr<const ml::FeatureProvider> features);
  // A provider holding key_cache_prefill and value_cache_prefill.
  TextDecoderCachePrefillOutput(ml::MultiArray key_cache_prefill, ml::MultiArray value_cache_prefill);

  std::vector<std::string> featureNames() const override { return provider_->featureNames(); }
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override {
    return provider_->featureValue(name);
  }
  const std::shared_ptr<const ml::FeatureProvider>& provider() const { return provider_; }

  ml::MultiArray key_cache_prefill() const;
  // The same data as half-precision values.
  ml::MultiArray key_cache_prefillShapedArray() const;
  ml::MultiArray value_cache_prefill() const;
  ml::MultiArray value_cache_prefillShapedArray() const;

 private:
  std::shared_ptr<const ml::FeatureProvider> provider_;
};

}  // namespace Parlatrix

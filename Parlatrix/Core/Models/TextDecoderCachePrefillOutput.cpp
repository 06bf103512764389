/*
 * Gives typed access to the key and value caches the prefill model returns. Both constructors end
 * with a shared provider: either the prediction's own, or a dictionary that holds the two arrays
 * under the names the accessors read. A hand-built output therefore reads like a real one. Each
 * accessor throws transcriptionFailed when its array is not found, and each shaped form returns
 * Float16 data, converting only when the stored type differs.
 */
#include "Parlatrix/Core/Models/TextDecoderCachePrefillOutput.hpp"

#include "Parlatrix/Core/Models/ModelOutputAccess.hpp"

namespace Parlatrix {

TextDecoderCachePrefillOutput::TextDecoderCachePrefillOutput(
    std::shared_ptr<const ml::FeatureProvider> features)
    : provider_(std::move(features)) {}

TextDecoderCachePrefillOutput::TextDecoderCachePrefillOutput(ml::MultiArray key_cache_prefill,
                                                             ml::MultiArray value_cache_prefill)
    : provider_(std::make_shared<ml::DictionaryFeatureProvider>(
          std::vector<std::pair<std::string, ml::FeatureValue>>{
              {"key_cache_prefill", ml::FeatureValue(key_cache_prefill)},
              {"value_cache_prefill", ml::FeatureValue(value_cache_prefill)}})) {}

ml::MultiArray TextDecoderCachePrefillOutput::key_cache_prefill() const {
  return requiredArray(*provider_, "key_cache_prefill");
}
ml::MultiArray TextDecoderCachePrefillOutput::key_cache_prefillShapedArray() const {
  return asHalf(key_cache_prefill());
}
ml::MultiArray TextDecoderCachePrefillOutput::value_cache_prefill() const {
  return requiredArray(*provider_, "value_cache_prefill");
}
ml::MultiArray TextDecoderCachePrefillOutput::value_cache_prefillShapedArray() const {
  return asHalf(value_cache_prefill());
}

}  // namespace Parlatrix

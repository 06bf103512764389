/*
 * Wraps a decoder step's prediction so callers read the logits and the key and value cache updates
 * by name. The three required arrays throw transcriptionFailed when they are not found.
 * alignment_heads_weights is optional and returns std::nullopt instead, so a provider without it
 * is not an error. Every accessor looks its array up again on each call, and the ShapedArray forms
 * return Float16 data.
 */
#include "Parlatrix/Core/Models/TextDecoderOutput.hpp"

#include "Parlatrix/Core/Models/ModelOutputAccess.hpp"

namespace Parlatrix {

TextDecoderOutput::TextDecoderOutput(std::shared_ptr<const ml::FeatureProvider> features)
    : provider_(std::move(features)) {}

TextDecoderOutput::TextDecoderOutput(ml::MultiArray logits, ml::MultiArray key_cache_updates,
                                     ml::MultiArray value_cache_updates,
                                     std::optional<ml::MultiArray> indexOfLargestLogit)
    : provider_(std::make_shared<ml::DictionaryFeatureProvider>(
          std::vector<std::pair<std::string, ml::FeatureValue>>{
              {"logits", ml::FeatureValue(logits)},
              {"key_cache_updates", ml::FeatureValue(key_cache_updates)},
              {"value_cache_updates", ml::FeatureValue(value_cache_updates)}})) {
  (void)indexOfLargestLogit;
}

ml::MultiArray TextDecoderOutput::logits() const {
  return requiredArray(*provider_, "logits");
}
ml::MultiArray TextDecoderOutput::logitsShapedArray() const {
  return asHalf(logits());
}
ml::MultiArray TextDecoderOutput::key_cache_updates() const {
  return requiredArray(*provider_, "key_cache_updates");
}
ml::MultiArray TextDecoderOutput::key_cache_updatesShapedArray() const {
  return asHalf(key_cache_updates());
}
ml::MultiArray TextDecoderOutput::value_cache_updates() const {
  return requiredArray(*provider_, "value_cache_updates");
}
ml::MultiArray TextDecoderOutput::value_cache_updatesShapedArray() const {
  return asHalf(value_cache_updates());
}
// Any lookup status other than found counts as absent, not only a missing name.
std::optional<ml::MultiArray> TextDecoderOutput::alignment_heads_weights() const {
  auto found = provider_->multiArray("alignment_heads_weights");
  if (found.status != ml::FeatureProvider::Lookup::found) return std::nullopt;
  return found.array;
}
// The conversion runs only when the array exists; an absent array stays std::nullopt.
std::optional<ml::MultiArray> TextDecoderOutput::alignment_heads_weightsShapedArray() const {
  auto array = alignment_heads_weights();
  if (!array) return std::nullopt;
  return asHalf(*array);
}

}  // namespace Parlatrix

/*
 * Bundles the seven arrays one decoder step needs as a feature provider: token ids, cache length,
 * key and value caches, the cache update mask, the encoder output and the padding mask.
 * featureNames lists them in the constructor's parameter order. featureValue maps each name to its
 * field.
 */
#include "Parlatrix/Core/Models/TextDecoderInput.hpp"

namespace Parlatrix {

TextDecoderInput::TextDecoderInput(ml::MultiArray input_ids_, ml::MultiArray cache_length_,
                                   ml::MultiArray key_cache_, ml::MultiArray value_cache_,
                                   ml::MultiArray kv_cache_update_mask_,
                                   ml::MultiArray encoder_output_embeds_,
                                   ml::MultiArray decoder_key_padding_mask_)
    : input_ids(std::move(input_ids_)),
      cache_length(std::move(cache_length_)),
      key_cache(std::move(key_cache_)),
      value_cache(std::move(value_cache_)),
      kv_cache_update_mask(std::move(kv_cache_update_mask_)),
      encoder_output_embeds(std::move(encoder_output_embeds_)),
      decoder_key_padding_mask(std::move(decoder_key_padding_mask_)) {}

std::vector<std::string> TextDecoderInput::featureNames() const {
  return {"input_ids",
          "cache_length",
          "key_cache",
          "value_cache",
          "kv_cache_update_mask",
          "encoder_output_embeds",
          "decoder_key_padding_mask"};
}

// Names are compared in full and by exact case, so a misspelt name is not an error here; it simply
// yields no value.
std::optional<ml::FeatureValue> TextDecoderInput::featureValue(std::string_view name) const {
  if (name == "input_ids") return ml::FeatureValue(input_ids);
  if (name == "cache_length") return ml::FeatureValue(cache_length);
  if (name == "key_cache") return ml::FeatureValue(key_cache);
  if (name == "value_cache") return ml::FeatureValue(value_cache);
  if (name == "kv_cache_update_mask") return ml::FeatureValue(kv_cache_update_mask);
  if (name == "encoder_output_embeds") return ml::FeatureValue(encoder_output_embeds);
  if (name == "decoder_key_padding_mask") return ml::FeatureValue(decoder_key_padding_mask);
  return std::nullopt;
}

}  // namespace Parlatrix

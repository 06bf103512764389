#pragma once
// One decoder step's inputs: the decoding inputs' arrays, the encoder output and the padding mask.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace Parlatrix {

class TextDecoderInput : public ml::FeatureProvider {
 public:
  TextDecoderInput(ml::MultiArray input_ids_, ml::MultiArray cache_length_, ml::MultiArray key_cache_,
                   ml::MultiArray value_cache_, ml::MultiArray kv_cache_update_mask_,
                   ml::MultiArray encoder_output_embeds_, ml::MultiArray decoder_key_padding_mask_);

  // The feature names in order; a value is the field's array at the time of the call.
  std::vector<std::string> featureNames() const override;
  std::optional<ml::FeatureValue> featureValue(std::string_view name) const override;

  ml::MultiArray input_ids;
  ml::MultiArray cache_length;
  ml::MultiArray key_cache;
  ml::MultiArray value_cache;
  ml::MultiArray kv_cache_update_mask;
  ml::MultiArray encoder_output_embeds;
  ml::MultiArray decoder_key_padding_mask;
};

}  // namespace Parlatrix

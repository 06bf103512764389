/*
 * Checks the decoder's model-feature wrappers. Inputs list their arrays under fixed feature names
 * and read the current member on each lookup. TextDecoderOutput gives typed accessors over a
 * feature provider: a missing alignment array gives no value, and a missing logits feature raises
 * WhisperError.
 */
#include <gtest/gtest.h>

#include <set>

#include "Parlatrix/Core/Models/TextDecoderCachePrefillInput.hpp"
#include "Parlatrix/Core/Models/TextDecoderInput.hpp"
#include "Parlatrix/Core/Models/TextDecoderOutput.hpp"
#include "Parlatrix/Core/WhisperError.hpp"

using namespace Parlatrix;

TEST(ModelFeatures, InputsNameTheirArraysAndFollowReplacements) {
  auto a = [](std::vector<std::int64_t> shape, ml::DataType t) {
    return ml::MultiArray(std::move(shape), t);
  };
  TextDecoderInput input(a({1}, ml::DataType::Int32), a({1}, ml::DataType::Int32),
                         a({1, 8, 1, 4}, ml::DataType::Float16), a({1, 8, 1, 4}, ml::DataType::Float16),
                         a({1, 4}, ml::DataType::Int32), a({1, 6, 1, 3}, ml::DataType::Float16),
                         a({1, 4}, ml::DataType::Float16));
  // The names follow constructor argument order, and a name outside the list, such as logits,
  // gives no value.
  EXPECT_EQ(input.featureNames(),
            (std::vector<std::string>{"input_ids", "cache_length", "key_cache", "value_cache",
                                      "kv_cache_update_mask", "encoder_output_embeds",
                                      "decoder_key_padding_mask"}));
  EXPECT_EQ(input.featureValue("logits"), std::nullopt);
  auto replacement = a({1, 8, 1, 4}, ml::DataType::Float16);
  // featureValue sees the newly assigned member's storage, not an array captured at construction.
  input.key_cache = replacement;
  EXPECT_TRUE(input.featureValue("key_cache")->multiArrayValue()->sharesStorage(replacement));

  TextDecoderCachePrefillInput prefill(a({1}, ml::DataType::Int32), a({1}, ml::DataType::Int32));
  auto names = prefill.featureNames();
  // The names are compared as sets, so only which two names appear is checked, not their order.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"task", "language"}));
}

TEST(ModelFeatures, DecoderOutputsWithoutAlignmentWeights) {
  ml::MultiArray logits({1, 1, 5}, ml::DataType::Float32, 1.5);
  TextDecoderOutput output(logits, ml::MultiArray({1, 8, 1, 1}, ml::DataType::Float16),
                           ml::MultiArray({1, 8, 1, 1}, ml::DataType::Float16),
                           ml::MultiArray({1}, ml::DataType::Int32));
  // Four arrays are passed, three features are listed, and no alignment weights are reported,
  // either raw or shaped.
  EXPECT_EQ(output.featureNames().size(), 3u);
  EXPECT_EQ(output.alignment_heads_weights(), std::nullopt);
  EXPECT_EQ(output.alignment_heads_weightsShapedArray(), std::nullopt);
  // The shaped logits are Float16 although the stored array is Float32; the value 1.5 carries over
  // because half precision holds it exactly.
  EXPECT_EQ(output.logitsShapedArray().dataType(), ml::DataType::Float16);
  EXPECT_EQ(output.logitsShapedArray().getLinear(4), 1.5);

  auto empty = std::make_shared<ml::DictionaryFeatureProvider>();
  TextDecoderOutput missing(empty);
  // Over an empty provider, reading the required logits throws rather than returning nothing.
  EXPECT_THROW(missing.logits(), WhisperError);
}

#pragma once
// Inputs of the Whisper-size models for the benchmarks: random arrays, and a text decoder's inputs at one
// position of its cache as the engine gives them (every step of a window shares the encoder output; token,
// position, masks and cache contents change from step to step).

#include <cstdint>
#include <random>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"

namespace bench {

inline ml::MultiArray randomArray(const ml::FeatureDescription& feature, std::uint32_t seed) {
  ml::MultiArray a(feature.shape, feature.dataType);
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0, 1);
  for (std::int64_t i = 0; i < a.count(); ++i) a.setLinear(i, n(rng));
  return a;
}

inline ml::DictionaryFeatureProvider decoderInputs(const ml::Model& decoder, std::int64_t position,
                                                   const ml::MultiArray& encoderOutput) {
  ml::DictionaryFeatureProvider inputs;
  auto seed = static_cast<std::uint32_t>(position * 16);
  for (const auto& f : decoder.description().inputs) {
    ml::MultiArray a(f.shape, f.dataType);
    if (f.name == "encoder_output_embeds")
      a = encoderOutput;
    else if (f.name == "input_ids")
      a.fill(static_cast<double>(400 + position));
    else if (f.name == "cache_length")
      a.fill(static_cast<double>(position));
    else if (f.name == "kv_cache_update_mask")
      a.setLinear(position, 1);
    else if (f.name == "decoder_key_padding_mask")
      for (std::int64_t i = 0; i < a.count(); ++i) a.setLinear(i, i <= position ? 0.0 : -10000.0);
    else
      a = randomArray(f, seed++);
    inputs.set(f.name, a);
  }
  return inputs;
}

}  // namespace bench

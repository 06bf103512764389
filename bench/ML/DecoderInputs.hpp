#pragma once
// Inputs of the Whisper-size models for the benchmarks: random arrays, and a text decoder's inputs at one
// position of its cache as the engine gives them (every step of a window shares the encoder output; token,
// position, masks and cache contents change from step to step).

#include <cstdint>
#include <random>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"

namespace bench {

// Every value of `a` drawn again from the seed.
inline void fillRandom(const ml::MultiArray& a, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0, 1);
  for (std::int64_t i = 0; i < a.count(); ++i) a.setLinear(i, n(rng));
}

inline ml::MultiArray randomArray(const ml::FeatureDescription& feature, std::uint32_t seed) {
  ml::MultiArray a(feature.shape, feature.dataType);
  fillRandom(a, seed);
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

// The same step with another token (`round` > 0): the results a model keeps for repeated inputs then serve
// a step timed again only as far as they would in decoding, where no step repeats an earlier one's token
// and position (and so its caches): the encoder output's, not the token's. In place and at once, so that
// nothing but the step runs between steps.
inline void freshenDecoderInputs(const ml::DictionaryFeatureProvider& inputs, std::int64_t position,
                                 std::int64_t round) {
  const std::int64_t token = (400 + position + 1000 * round) % 50000;  // within every Whisper vocabulary
  inputs.featureValue("input_ids")->multiArrayValue()->fill(static_cast<double>(token));
}

// Runs step `next` of a cycle of steps at consecutive positions from `first`, each time with a token it has
// not had before (freshenDecoderInputs), and counts it.
inline void runFreshStep(const ml::Model& decoder, const std::vector<ml::DictionaryFeatureProvider>& steps,
                         std::int64_t first, std::size_t& next) {
  const std::size_t n = next++, k = n % steps.size();
  freshenDecoderInputs(steps[k], first + static_cast<std::int64_t>(k),
                       1 + static_cast<std::int64_t>(n / steps.size()));
  decoder.prediction(steps[k]);
}

}  // namespace bench

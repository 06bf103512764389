#pragma once
// The online diarizer's embedding step: one speaker embedding per local speaker of a window, from the
// window's audio and the speaker's frame mask through the masked embedding model.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonarch/Shared/ANEMemoryOptimizer.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class EmbeddingExtractor {
 public:
  static constexpr std::int64_t windowSamples = 160000;
  static constexpr std::int64_t rows = 3;
  static constexpr std::size_t embeddingSize = 256;

  explicit EmbeddingExtractor(std::shared_ptr<ml::Model> embeddingModel);

  // One embedding per mask, in mask order; a mask whose sum is below the threshold (or not a number) gets
  // 256 zeros without running the model, as does a model without an "embedding" output. The audio (its
  // first 160000 samples) is repeated to fill the window and the mask's first u = round(M x N / 160000)
  // values are repeated to fill the mask. Masks of differing lengths, an empty mask, or an output of fewer
  // than 256 values are DiarizerError::processingFailed; the model's errors propagate.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold) const;

  // Mask frames the real audio covers: (M x N + 80000) / 160000, N at most 160000.
  static std::int64_t coveredMaskFrames(std::int64_t maskFrames, std::int64_t audioSamples);
  // The prefix repeated (doubling copies) until the row of `length` values is full; zeros when empty.
  static std::vector<float> repeatedToFill(std::span<const float> prefix, std::size_t length);

 private:
  std::shared_ptr<ml::Model> wespeakerModel_;
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace Sonarch

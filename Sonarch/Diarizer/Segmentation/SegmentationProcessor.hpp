#pragma once
// The online diarizer's segmentation step: one window of 16 kHz audio through the powerset segmentation
// model, decoded into 0/1 activity of three local speakers per frame.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonarch/Shared/ANEMemoryOptimizer.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

// [batch][frame][speaker], every value 0 or 1, at most two speakers active in a frame.
using BinarizedSegments = std::vector<std::vector<std::vector<float>>>;

class SegmentationProcessor {
 public:
  static constexpr std::int64_t powersetClassCount = 7;
  // Local speakers of each class: none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}.
  static const std::array<std::vector<int>, 7>& powersetClasses();

  SegmentationProcessor();

  // The window's first min(size, chunkSize) samples, zero-padded to chunkSize, through the model's "audio"
  // input. The "segments" output must be a [1, F, 7] multi-array (read through its strides, batch 0 only);
  // anything else, or a chunk size below 1, is DiarizerError::processingFailed. A frame's class is the first
  // largest score; values that are not numbers never win.
  std::pair<BinarizedSegments, ml::DictionaryFeatureProvider> getSegments(std::span<const float> audioChunk,
                                                                          const ml::Model& segmentationModel,
                                                                          std::int64_t chunkSize) const;

  // Frames of [F][7] scores to [1][F][3] activity.
  static BinarizedSegments powersetConversion(const std::vector<std::vector<float>>& scores);

 private:
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace Sonarch

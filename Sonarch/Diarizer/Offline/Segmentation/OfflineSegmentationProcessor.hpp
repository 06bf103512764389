#pragma once
// First stage of the offline diarizer: overlapping analysis windows through the powerset segmentation
// model, decoded into per-frame class log-probabilities and the activity of up to three local speakers.
// Each decoded window is handed to an optional handler as soon as it is ready.

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonarch/Shared/ANEMemoryOptimizer.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/StreamingAudioSampleSource.hpp"

namespace Sonarch {

enum class SegmentationChunkContinuation { proceed, stop };

class OfflineSegmentationProcessor {
 public:
  using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

  OfflineSegmentationProcessor();

  // Throws OfflineDiarizationError (no samples, unusable model output), the source's and the model's
  // errors, or CancellationError.
  SegmentationOutput process(const StreamingAudioSampleSource& audioSource,
                             const ml::Model& segmentationModel, const OfflineDiarizerConfig& config,
                             const ChunkHandler& chunkHandler = {},
                             const foundation::CancellationToken* token = nullptr);

  // Local speakers of each powerset class: none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}, {0,1,2}.
  static const std::array<std::vector<int>, 8>& powerset();

 private:
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace Sonarch

#pragma once
// Second stage of the offline diarizer: for every window and local speaker that carries speech, a speaker
// embedding from the filter-bank and embedding models (the speaker's frame weights select its frames),
// projected to PLDA space.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonarch/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonarch/Shared/ANEMemoryOptimizer.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/StreamingAudioSampleSource.hpp"

namespace Sonarch {

class OfflineEmbeddingExtractor {
 public:
  // Blocks for the next window; nullopt at the end; throws the stream's error.
  using ChunkSource = std::function<std::optional<SegmentationChunk>()>;

  // Checks the models' feature contract; a bundle without the required features is a broken installation
  // and throws OfflineDiarizationError::processingFailed with the reason (after logging it).
  OfflineEmbeddingExtractor(std::shared_ptr<ml::Model> fbankModel, std::shared_ptr<ml::Model> embeddingModel,
                            PLDATransform pldaTransform, OfflineDiarizerConfig config);

  std::vector<TimedEmbedding> extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                const ChunkSource& nextChunk,
                                                const foundation::CancellationToken* token = nullptr) const;
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                const SegmentationOutput& segmentation,
                                                const foundation::CancellationToken* token = nullptr) const;

  std::int64_t weightFrameCount() const { return weightFrameCount_; }
  std::int64_t modelBatchLimit() const { return modelBatchLimit_; }

 private:
  std::vector<float> runEmbeddingModel(const ml::MultiArray& fbankFeatures,
                                       const std::vector<float>& weights) const;

  std::shared_ptr<ml::Model> fbankModel_;
  std::shared_ptr<ml::Model> embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::vector<std::int64_t> fbankInputShape_;
  std::vector<std::int64_t> weightInputShape_;
  std::int64_t audioSampleCount_ = 0;
  std::int64_t weightFrameCount_ = 589;
  std::int64_t modelBatchLimit_ = 32;
};

}  // namespace Sonarch

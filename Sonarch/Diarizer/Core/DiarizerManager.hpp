#pragma once
// The online chunked diarizer: 16 kHz mono samples cut into chunks, each chunk's three local speakers found
// by the segmentation model, embedded under their frame masks and assigned to speakers of the registry
// (which lives as long as the manager, so identities carry over between chunks and calls), and their
// frame activity turned into timed speaker segments.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonarch/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonarch/Diarizer/Core/AudioValidation.hpp"
#include "Sonarch/Diarizer/Core/DiarizerModels.hpp"
#include "Sonarch/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonarch/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Sonarch/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

// Frame f of a chunk starts at start + f x step seconds (16 kHz frame timing of the segmentation model).
struct SlidingWindow {
  double start = 0;
  double duration = 0.0619375;
  double step = 0.016875;
};

// Where the chunks of a run start and how long they are, in samples.
struct ChunkSchedule {
  std::int64_t chunkSize = 0;
  std::int64_t overlapSize = 0;
  std::int64_t step = 0;
  // Chunk starts for that many samples (none when the step is negative).
  std::vector<std::int64_t> starts(std::int64_t sampleCount) const;
  // The configuration's chunk layout at the sample rate. Throws DiarizerError::processingFailed for a
  // sample rate below 1, a duration or overlap that is not finite, a chunk shorter than one sample or
  // longer than the models' 160000-sample window (10 s at 16 kHz), and a step of zero.
  static ChunkSchedule make(const DiarizerConfig& config, std::int64_t sampleRate);
};

class DiarizerManager {
 public:
  static constexpr std::int64_t modelWindowSamples = 160000;

  explicit DiarizerManager(const DiarizerConfig& config = DiarizerConfig::defaultConfig());

  bool isAvailable() const { return models_.has_value(); }
  std::shared_ptr<ml::Model> segmentationModel() const;
  const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
  const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
  void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
    embeddingExtractor_ = std::move(extractor);
  }
  SpeakerManager& speakerManager() { return *speakerManager_; }
  const DiarizerConfig& config() const { return config_; }

  void initialize(const DiarizerModels& models);
  void cleanup();

  AudioValidationResult validateAudio(std::span<const float> samples) const;
  bool validateEmbedding(const std::vector<float>& embedding) const;

  // Imports known speakers into the registry (skipping present ids, keeping permanent ones).
  void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers);

  // Throws DiarizerError::notInitialized without models, DiarizerError::processingFailed for an unusable
  // configuration or model output, and the models' errors; nothing partial is returned. A speaker's turn
  // seen by two overlapping chunks, or by two local speakers found to be one person, comes back once.
  DiarizationResult performCompleteDiarization(std::span<const float> samples,
                                               std::int64_t sampleRate = 16000, double atTime = 0.0);

  // The timed segments of one chunk from its activity [F][3], the local speakers' embeddings, registry
  // ids ("" = none) and active frame counts; sorted by start. A speaker's runs apart by at most
  // minSilenceGap form one segment, kept when at least minSpeechDuration long or, cut by the chunk's first
  // or last frame, when holding at least minActiveFramesCount frames.
  std::vector<TimedSpeakerSegment> timedSegments(const std::vector<std::vector<float>>& activity,
                                                 const SlidingWindow& window,
                                                 const std::vector<std::vector<float>>& embeddings,
                                                 const std::vector<std::string>& speakerIds,
                                                 const std::vector<float>& activities) const;

 private:
  struct ChunkTimings {
    double segmentation = 0;
    double embedding = 0;
    double clustering = 0;
  };
  std::vector<TimedSpeakerSegment> processChunk(std::span<const float> chunk, double chunkOffset,
                                                ChunkTimings& timings);

  AppLogger logger_;
  DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
  AudioValidation audioValidation_;
  std::unique_ptr<SpeakerManager> speakerManager_;
  std::vector<float> chunkBuffer_;
  std::int64_t chunkSize_ = modelWindowSamples;
};

}  // namespace Sonarch

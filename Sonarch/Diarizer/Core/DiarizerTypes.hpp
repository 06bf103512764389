#pragma once
// Values the diarizers hand out: speaker turns, the result of one run with its stage timings, the
// streaming diarizer's settings, model locations and the outcome of an audio check.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Json.hpp"
#include "Sonarch/Diarizer/Core/DiarizerError.hpp"

namespace Sonarch {

// One speaker turn; every value gets a fresh random id.
struct TimedSpeakerSegment {
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                      float endTimeSeconds, float qualityScore);

  std::string id;
  std::string speakerId;
  std::vector<float> embedding;
  float startTimeSeconds = 0;
  float endTimeSeconds = 0;
  float qualityScore = 0;

  float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

// Seconds spent in each stage of a run; the two totals are computed by the constructor.
struct PipelineTimings {
  PipelineTimings() = default;
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds,
                  double postProcessingSeconds);

  double modelCompilationSeconds = 0;
  double audioLoadingSeconds = 0;
  double segmentationSeconds = 0;
  double embeddingExtractionSeconds = 0;
  double speakerClusteringSeconds = 0;
  double postProcessingSeconds = 0;
  double totalInferenceSeconds = 0;
  double totalProcessingSeconds = 0;

  // Stage label -> percentage of the total; empty when the total is not above 0.
  std::map<std::string, double> stagePercentages() const;
  // The label of the slowest stage; the earliest wins among equal values.
  std::string bottleneckStage() const;

  // Keyed form with the eight field names; decoding keeps the stored totals and fails (JsonError) on a
  // missing key or a value that is not a number.
  foundation::Json toJson() const;
  static PipelineTimings fromJson(const foundation::Json& json);
};

struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<PipelineTimings> timings;
};

// Settings of the chunked streaming diarizer.
struct DiarizerConfig {
  float clusteringThreshold = 0.7f;
  float minSpeechDuration = 1.0f;
  float minEmbeddingUpdateDuration = 2.0f;
  float minSilenceGap = 0.5f;
  std::int64_t numClusters = -1;
  float minActiveFramesCount = 10.0f;
  bool debugMode = false;
  float chunkDuration = 10.0f;
  float chunkOverlap = 0.0f;

  static DiarizerConfig defaultConfig() { return {}; }
};

struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
};

struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0;
  std::vector<std::string> issues;
};

}  // namespace Sonarch

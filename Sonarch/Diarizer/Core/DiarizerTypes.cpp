/*
 * Gives the diarizer's result types their behaviour: each segment gets a fresh UUID when built,
 * and PipelineTimings derives its two totals, reports every stage's share and the slowest stage,
 * and converts to and from JSON. One table of six labelled stages feeds both the percentage and
 * the bottleneck queries. One ordered list of eight keys fixes the field order for encoding as
 * well as decoding.
 */
#include "Sonarch/Diarizer/Core/DiarizerTypes.hpp"

#include <array>
#include <utility>

#include "Platform/Foundation/Uuid.hpp"

namespace Sonarch {

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId_, std::vector<float> embedding_, float start,
                                         float end, float quality)
    : id(foundation::makeUuid()),
      speakerId(std::move(speakerId_)),
      embedding(std::move(embedding_)),
      startTimeSeconds(start),
      endTimeSeconds(end),
      qualityScore(quality) {}

// The inference total counts only segmentation, extraction and clustering. For example compilation
// 1, loading 0.5, segmentation 2, extraction 1, clustering 0.5 and post-processing 0 give
// inference 3.5 and processing 5.
PipelineTimings::PipelineTimings(double compilation, double loading, double segmentation, double extraction,
                                 double clustering, double postProcessing)
    : modelCompilationSeconds(compilation),
      audioLoadingSeconds(loading),
      segmentationSeconds(segmentation),
      embeddingExtractionSeconds(extraction),
      speakerClusteringSeconds(clustering),
      postProcessingSeconds(postProcessing),
      totalInferenceSeconds(segmentation + extraction + clustering),
      totalProcessingSeconds(compilation + loading + segmentation + extraction + clustering +
                             postProcessing) {}

namespace {
std::array<std::pair<const char*, double>, 6> stages(const PipelineTimings& t) {
  // Order matters: bottleneckStage breaks ties toward the earlier entry, so with equal times Model
  // Compilation is reported before Segmentation.
  return {{{"Model Compilation", t.modelCompilationSeconds},
           {"Audio Loading", t.audioLoadingSeconds},
           {"Segmentation", t.segmentationSeconds},
           {"Embedding Extraction", t.embeddingExtractionSeconds},
           {"Speaker Clustering", t.speakerClusteringSeconds},
           {"Post Processing", t.postProcessingSeconds}}};
}

// Key i names values[i] in toJson and the i-th field assigned in fromJson, so changing the order
// here without changing both arrays would swap fields.
constexpr std::array<const char*, 8> timingKeys = {"modelCompilationSeconds",  "audioLoadingSeconds",
                                                   "segmentationSeconds",      "embeddingExtractionSeconds",
                                                   "speakerClusteringSeconds", "postProcessingSeconds",
                                                   "totalInferenceSeconds",    "totalProcessingSeconds"};
}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> result;
  // Written as !(x > 0) so that a NaN total also gives an empty map. Shares use the stored total:
  // 2 s of 5 s gives 40, and after fromJson with inconsistent totals the shares need not sum to
  // 100.
  if (!(totalProcessingSeconds > 0)) return result;
  for (const auto& [label, seconds] : stages(*this)) result[label] = seconds / totalProcessingSeconds * 100.0;
  return result;
}

std::string PipelineTimings::bottleneckStage() const {
  const auto all = stages(*this);
  auto best = all[0];
  for (std::size_t i = 1; i < all.size(); ++i) {
    // The strict comparison keeps the first of several equal maxima.
    if (all[i].second > best.second) best = all[i];
  }
  return best.first;
}

foundation::Json PipelineTimings::toJson() const {
  const std::array<double, 8> values = {
      modelCompilationSeconds,  audioLoadingSeconds,   segmentationSeconds,   embeddingExtractionSeconds,
      speakerClusteringSeconds, postProcessingSeconds, totalInferenceSeconds, totalProcessingSeconds};
  foundation::Json json = foundation::Json::object();
  for (std::size_t i = 0; i < timingKeys.size(); ++i) json[timingKeys[i]] = values[i];
  return json;
}

PipelineTimings PipelineTimings::fromJson(const foundation::Json& json) {
  std::array<double, 8> values{};
  for (std::size_t i = 0; i < timingKeys.size(); ++i) {
    const auto& value = foundation::requireKey(json, timingKeys[i]);
    if (!value.is_number()) {
      throw foundation::JsonError(std::string("\"") + timingKeys[i] + "\" is not a number");
    }
    values[i] = value.get<double>();
  }
  // Built field by field through the default constructor, so the decoded totals are kept as stored
  // instead of being recomputed from the stages.
  PipelineTimings t;
  t.modelCompilationSeconds = values[0];
  t.audioLoadingSeconds = values[1];
  t.segmentationSeconds = values[2];
  t.embeddingExtractionSeconds = values[3];
  t.speakerClusteringSeconds = values[4];
  t.postProcessingSeconds = values[5];
  t.totalInferenceSeconds = values[6];
  t.totalProcessingSeconds = values[7];
  return t;
}

}  // namespace Sonarch

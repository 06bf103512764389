/*
 * Runs one audio window through the powerset segmentation model and decodes the result.
 * getSegments copies up to chunkSize samples into an aligned [1,1,chunkSize] array and runs the
 * model. It then checks that "segments" is [1,F,7], converts it to float if needed, and gathers
 * batch 0 into [F][7] score rows. powersetConversion then picks each frame's winning class and
 * sets that class's local speakers to 1. The model's whole output provider is returned next to the
 * activity.
 */
#include "Sonarch/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <limits>
#include <string>

#include "Sonarch/Diarizer/Core/DiarizerError.hpp"
#include "Sonarch/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace Sonarch {

const std::array<std::vector<int>, 7>& SegmentationProcessor::powersetClasses() {
  // Class index k maps to this list of local speakers. Index 0 is silence, so a frame whose best
  // class is 0 stays all zeros.
  static const std::array<std::vector<int>, 7> classes = {
      std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};
  return classes;
}

SegmentationProcessor::SegmentationProcessor()
    : logger_("Segmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

BinarizedSegments SegmentationProcessor::powersetConversion(const std::vector<std::vector<float>>& scores) {
  BinarizedSegments result(1, std::vector<std::vector<float>>(scores.size(), std::vector<float>(3, 0.0f)));
  for (std::size_t f = 0; f < scores.size(); ++f) {
    std::size_t best = 0;
    float bestScore = -std::numeric_limits<float>::infinity();
    // Only the first seven scores of a frame compete. The strict > keeps the first maximum, and a
    // NaN compares false, so it never wins; an all-NaN frame stays class 0. For example, scores
    // {0.1, 0.7, 0.2, 0.7, 0, 0, 0} pick class 1, which activates speaker 0 only.
    for (std::size_t k = 0; k < scores[f].size() && k < powersetClasses().size(); ++k) {
      if (scores[f][k] > bestScore) {
        bestScore = scores[f][k];
        best = k;
      }
    }
    for (int speaker : powersetClasses()[best]) result[0][f][static_cast<std::size_t>(speaker)] = 1.0f;
  }
  return result;
}

std::pair<BinarizedSegments, ml::DictionaryFeatureProvider> SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const ml::Model& segmentationModel, std::int64_t chunkSize) const {
  if (chunkSize < 1) throw DiarizerError::processingFailed("Segmentation chunk size must be positive");
  const auto input = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, ml::DataType::Float32);
  // Audio beyond chunkSize samples is ignored.
  const auto copied = std::min<std::size_t>(audioChunk.size(), static_cast<std::size_t>(chunkSize));
  writeFloatsLogical(input, 0, audioChunk.first(copied));
  auto output =
      segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", ml::FeatureValue(input)}}));
  const auto value = output.featureValue("segments");
  const ml::MultiArray* raw = value ? value->multiArrayPointer() : nullptr;
  if (raw == nullptr)
    throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  if (raw->rank() != 3 || raw->shape()[0] < 1 || raw->shape()[1] < 1 ||
      raw->shape()[2] != powersetClassCount) {
    throw DiarizerError::processingFailed("Segmentation output has shape " + raw->shapeText() +
                                          ", expected 1xFx7 (7 powerset classes)");
  }
  const ml::MultiArray scores =
      raw->dataType() == ml::DataType::Float32 ? *raw : raw->converted(ml::DataType::Float32);
  const auto frames = scores.shape()[1];
  const auto& strides = scores.strides();
  const float* base = scores.dataAs<float>();
  std::vector<std::vector<float>> rows(static_cast<std::size_t>(frames),
                                       std::vector<float>(powersetClassCount));
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t k = 0; k < powersetClassCount; ++k) {
      // Indexing through the strides handles any memory layout. The batch stride is never applied,
      // so only batch 0 is read.
      rows[static_cast<std::size_t>(f)][static_cast<std::size_t>(k)] = base[f * strides[1] + k * strides[2]];
    }
  }
  return {powersetConversion(rows), std::move(output)};
}

}  // namespace Sonarch

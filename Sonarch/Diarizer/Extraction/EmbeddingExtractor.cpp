/*
 * Turns one window of audio and one frame mask per local speaker into 256-value speaker
 * embeddings. The audio is tiled once into row 0 of a three-row waveform array that every
 * prediction shares. For each mask with enough activity, the mask's covered frames are tiled
 * across its length and written into row 0 of a freshly cleared mask array, and the model is run.
 * The first 256 output values then become that speaker's embedding.
 */
#include "Sonarch/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <string>

#include "Sonarch/Diarizer/Core/DiarizerError.hpp"
#include "Sonarch/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace Sonarch {

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<ml::Model> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)),
      logger_("EmbeddingExtractor"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<float> EmbeddingExtractor::repeatedToFill(std::span<const float> prefix, std::size_t length) {
  std::vector<float> row(length, 0.0f);
  std::size_t filled = std::min(prefix.size(), length);
  std::copy_n(prefix.begin(), filled, row.begin());
  if (filled == 0) return row;
  // With prefix [a, b, c] and length 8, the loop copies 3 values (6 filled), then 2 (8 filled),
  // giving a b c a b c a b. An empty prefix returns right above this line, leaving all zeros.
  while (filled < length) {
    // Copying from the already filled front doubles the filled part on each pass, so the loop runs
    // about log2(length / prefix size) times.
    const std::size_t n = std::min(length - filled, filled);
    std::copy_n(row.begin(), n, row.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += n;
  }
  return row;
}

std::int64_t EmbeddingExtractor::coveredMaskFrames(std::int64_t maskFrames, std::int64_t audioSamples) {
  const auto n = std::clamp<std::int64_t>(audioSamples, 0, windowSamples);
  // Adding half the window rounds to nearest with halves going up: M = 10 and N = 24000 give
  // (240000 + 80000) / 160000 = 2 frames.
  return (maskFrames * n + windowSamples / 2) / windowSamples;
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) const {
  if (masks.empty()) return {};
  const auto m = static_cast<std::int64_t>(masks.front().size());
  // Only the first mask's length is tested against zero; the loop then requires every other mask
  // to have that same length.
  if (m < 1) throw DiarizerError::processingFailed("Speaker masks are empty");
  for (const auto& mask : masks) {
    if (static_cast<std::int64_t>(mask.size()) != m) {
      throw DiarizerError::processingFailed("Speaker masks differ in length");
    }
  }
  // The window holds 160000 samples: longer audio contributes its first 160000, so the covered part of
  // the mask never reaches past its end.
  const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(audio.size()), windowSamples);
  // Allocated and filled once, then reused unchanged by every mask's prediction.
  const auto waveform = memoryOptimizer_->createAlignedArray({rows, windowSamples}, ml::DataType::Float32);
  const auto maskArray = memoryOptimizer_->createAlignedArray({rows, m}, ml::DataType::Float32);
  writeFloatsLogical(
      waveform, 0,
      repeatedToFill(audio.first(static_cast<std::size_t>(n)), static_cast<std::size_t>(windowSamples)));
  const std::int64_t u = coveredMaskFrames(m, n);

  std::vector<std::vector<float>> embeddings;
  for (const auto& mask : masks) {
    float sum = 0;
    for (float v : mask) sum += v;
    if (!(sum >= minActivityThreshold)) {
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    // Cleared for every speaker, so rows 1 and 2 stay zero and nothing from the previous speaker's
    // mask remains.
    zeroFloatsLogical(maskArray, 0, rows * m);
    // When the audio covers less than half a frame, u is 0 and the mask stays all zeros, yet the
    // model still runs.
    if (u >= 1) {
      writeFloatsLogical(
          maskArray, 0,
          repeatedToFill(std::span(mask).first(static_cast<std::size_t>(u)), static_cast<std::size_t>(m)));
    }
    const auto output = wespeakerModel_->prediction(ZeroCopyDiarizerFeatureProvider(
        {{"waveform", ml::FeatureValue(waveform)}, {"mask", ml::FeatureValue(maskArray)}}));
    const auto value = output.featureValue("embedding");
    const ml::MultiArray* embedding = value ? value->multiArrayPointer() : nullptr;
    if (embedding == nullptr) {
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    // The first row's values: the embedding of the one row that carries audio.
    const auto perRow = embedding->rank() >= 2 && embedding->shape()[0] > 0
                            ? embedding->count() / embedding->shape()[0]
                            : embedding->count();
    // For an output of shape [3, 256], perRow is 768 / 3 = 256; a rank-1 output counts as a single
    // row holding all its values.
    if (perRow < static_cast<std::int64_t>(embeddingSize)) {
      throw DiarizerError::processingFailed("Embedding output has shape " + embedding->shapeText() +
                                            ", fewer than 256 values per row");
    }
    std::vector<float> first(embeddingSize);
    for (std::size_t i = 0; i < embeddingSize; ++i) {
      first[i] = static_cast<float>(embedding->getLinear(static_cast<std::int64_t>(i)));
    }
    embeddings.push_back(std::move(first));
  }
  return embeddings;
}

}  // namespace Sonarch

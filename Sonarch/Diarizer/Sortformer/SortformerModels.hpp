#pragma once
// The streaming Sortformer's one model and its preallocated inputs: a chunk of log-mel features with the
// FIFO and speaker-cache embeddings goes in; speaker probabilities for the cache, FIFO and chunk frames and
// the chunk's pre-encoder embeddings come out.
//
// Features: "chunk" [1, chunkMelFrames, 128], "chunk_lengths" [1] Int32, "spkcache" [1, spkcacheLen, 512],
// "spkcache_lengths" [1], "fifo" [1, fifoLen, 512], "fifo_lengths" [1] -> "speaker_preds" (4 per frame:
// cache, FIFO, then the chunk's frames), "chunk_pre_encoder_lengths_out" (valid chunk frames),
// "chunk_pre_encoder_embs_out" (512 per chunk frame, Float32 or Float16).
//
// runMainModel writes the shared input arrays: calls on copies of one value must not overlap.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonarch/Diarizer/Sortformer/SortformerTypes.hpp"
#include "Sonarch/Shared/ANEMemoryOptimizer.hpp"

namespace Sonarch {

struct SortformerModels {
  struct MainModelOutput {
    std::vector<float> predictions;
    std::vector<float> chunkEmbeddings;
    std::int64_t chunkLength = 0;  // valid encoder frames of the chunk
  };

  std::shared_ptr<ml::Model> mainModel;
  double compilationDuration = 0;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
  ml::MultiArray chunkArray, chunkLengthArray, fifoArray, fifoLengthArray, spkcacheArray, spkcacheLengthArray;

  SortformerModels(const SortformerConfig& config, std::shared_ptr<ml::Model> main,
                   double compilationDuration);

  // A source model (a bare .onnx or a .mlpackage, compiled first into the temporary folder) or a compiled
  // bundle (<Name>.mlmodelc, loaded as it is). The configuration argument is not consulted.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               const std::optional<ml::ModelConfiguration>& configuration = std::nullopt);
  // The bundle of the geometry's preset from the model repository (fetched into `cacheDirectory`/sortformer
  // when missing; the application's models directory when absent).
  static SortformerModels loadFromHuggingFace(
      const SortformerConfig& config,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      ml::ComputeUnits computeUnits = ml::ComputeUnits::all);
  // Low-precision accumulation allowed; CPU and accelerator when CI is set, else all units. Not used by the
  // loaders.
  static ml::ModelConfiguration defaultConfiguration();

  // Runs one chunk. Inputs longer than their arrays are cut, shorter ones zero-padded. Throws
  // SortformerError::inferenceFailed for missing or mistyped outputs and for a chunk length the outputs
  // cannot hold; the model's own errors pass through.
  MainModelOutput runMainModel(const std::vector<float>& chunk, std::int64_t chunkLength,
                               const std::vector<float>& spkcache, std::int64_t spkcacheLength,
                               const std::vector<float>& fifo, std::int64_t fifoLength,
                               const SortformerConfig& config) const;
};

}  // namespace Sonarch

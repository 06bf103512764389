/*
 * Loads the Sortformer model and runs it one chunk at a time. A model is either compiled from a
 * source file into a scratch folder, loaded as an already compiled bundle, or fetched as the
 * configuration's preset bundle through DownloadUtils; the load time is recorded. The constructor
 * allocates the six input arrays once from the configuration's geometry. runMainModel then refills
 * those same arrays for every chunk, runs the prediction and checks the three outputs before
 * returning them as float vectors, so calls that share the arrays must not overlap.
 */
#include "Sonarch/Diarizer/Sortformer/SortformerModels.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "Platform/Foundation/FileSystem.hpp"
#include "Sonarch/ModelNames.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"

namespace Sonarch {

namespace {

// One logger for this file's helpers and static loaders, built on first use.
const AppLogger& logger() {
  static const AppLogger instance("SortformerModels");
  return instance;
}

// Formats a duration with two decimals for the log, e.g. 1.234 becomes "1.23".
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Copies at most the array's element count and zeroes the rest, so no value from the previous
// chunk survives. With 10 elements and 6 values, 6 are written and elements 6 to 9 become 0; with
// 12 values only the first 10 are used.
void fill(const ml::MultiArray& array, const std::vector<float>& values) {
  if (array.dataType() != ml::DataType::Float32) return;
  const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), array.count());
  writeFloatsLogical(array, 0, std::span<const float>(values.data(), static_cast<std::size_t>(n)));
  zeroFloatsLogical(array, n, array.count());
}

// The model takes its lengths as Int32, so a negative or too large value throws instead of being
// truncated; `what` names the input in the message.
std::int32_t int32Length(std::int64_t value, const char* what) {
  if (value < 0 || value > std::numeric_limits<std::int32_t>::max())
    throw SortformerError::inferenceFailed(std::string("length out of range for ") + what + ": " +
                                           std::to_string(value));
  return static_cast<std::int32_t>(value);
}

}  // namespace

// Input arrays are sized here, once, from this configuration. runMainModel only rewrites their
// contents, so a geometry with other lengths needs a new value. Each length array holds a single
// element.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<ml::Model> main,
                                   double duration)
    : mainModel(std::move(main)),
      compilationDuration(duration),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
  const auto f32 = ml::DataType::Float32;
  chunkArray = memoryOptimizer->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, f32);
  fifoArray = memoryOptimizer->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, f32);
  spkcacheArray = memoryOptimizer->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, f32);
  chunkLengthArray = memoryOptimizer->createAlignedArray({1}, ml::DataType::Int32);
  fifoLengthArray = memoryOptimizer->createAlignedArray({1}, ml::DataType::Int32);
  spkcacheLengthArray = memoryOptimizer->createAlignedArray({1}, ml::DataType::Int32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config,
                                        const std::filesystem::path& mainModelPath,
                                        const std::optional<ml::ModelConfiguration>&) {
  logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
  // The elapsed time covers compiling, when needed, and loading; it is stored as
  // compilationDuration.
  const auto start = std::chrono::steady_clock::now();
  ml::ModelConfiguration configuration;
  // All compute units are allowed whatever the optional configuration argument holds.
  configuration.computeUnits = ml::ComputeUnits::all;
  std::shared_ptr<ml::Model> model;
  // Any path without the compiled extension is compiled first; a compiled bundle is loaded
  // directly.
  if (mainModelPath.extension() != ".mlmodelc") {
    logger().info("Compiling main model...");
    // A private folder per load: concurrent loads, and other users' files, cannot get in the way. The
    // loaded model keeps nothing open in it, so it goes once the model is loaded.
    const foundation::TemporaryDirectory scratch("tonwick-sortformer");
    model = ml::Model::load(ml::Model::compile(mainModelPath, scratch.path()), configuration);
  } else {
    model = ml::Model::load(mainModelPath, configuration);
  }
  logger().info("Loaded main Sortformer model");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("Models loaded in " + seconds(elapsed) + "s");
  return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(
    const SortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    ml::ComputeUnits computeUnits) {
  logger().info("Loading Sortformer models from HuggingFace...");
  const auto start = std::chrono::steady_clock::now();
  // Without a given directory, the models go under the application support folder.
  const auto directory =
      cacheDirectory ? *cacheDirectory : foundation::applicationSupportDirectory() / "Sonarch/Models";
  const auto bundle = ModelNames::Sortformer::bundle(config);
  // A configuration without a preset bundle cannot be fetched, so this fails before any download.
  if (!bundle) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  logger().info("Downloading Sortformer models from HuggingFace from bundle: " + *bundle + "...");
  auto models = DownloadUtils::loadModels(Repo::sortformer, {*bundle}, directory, computeUnits);
  const auto found = models.find(*bundle);
  // A missing entry and a null model both count as a failed load.
  if (found == models.end() || !found->second)
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("Sortformer models loaded from HuggingFace in " + seconds(elapsed) + "s");
  return SortformerModels(config, found->second, elapsed);
}

ml::ModelConfiguration SortformerModels::defaultConfiguration() {
  ml::ModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  // Only whether the variable CI exists matters, not its value.
  configuration.computeUnits =
      std::getenv("CI") ? ml::ComputeUnits::cpuAndAccelerator : ml::ComputeUnits::all;
  return configuration;
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(
    const std::vector<float>& chunk, std::int64_t chunkLength, const std::vector<float>& spkcache,
    std::int64_t spkcacheLength, const std::vector<float>& fifo, std::int64_t fifoLength,
    const SortformerConfig&) const {
  // All three feature arrays and all three lengths are rewritten on every call. The lengths tell
  // the model how much of each zero-padded array holds real data.
  fill(chunkArray, chunk);
  fill(fifoArray, fifo);
  fill(spkcacheArray, spkcache);
  chunkLengthArray.setLinear(0, int32Length(chunkLength, "chunk_lengths"));
  fifoLengthArray.setLinear(0, int32Length(fifoLength, "fifo_lengths"));
  spkcacheLengthArray.setLinear(0, int32Length(spkcacheLength, "spkcache_lengths"));

  const ml::DictionaryFeatureProvider inputs{
      {"chunk", chunkArray},       {"chunk_lengths", chunkLengthArray},
      {"spkcache", spkcacheArray}, {"spkcache_lengths", spkcacheLengthArray},
      {"fifo", fifoArray},         {"fifo_lengths", fifoLengthArray}};
  const auto outputs = mainModel->prediction(inputs);

  MainModelOutput out;
  const auto preds = outputs.multiArray("speaker_preds");
  // Predictions must be Float32 and are copied out flat, four values per frame.
  if (preds.status != ml::FeatureProvider::Lookup::found || preds.array.dataType() != ml::DataType::Float32)
    throw SortformerError::inferenceFailed("Missing model outputs");
  out.predictions = preds.array.toFloatVector();

  const auto lengths = outputs.multiArray("chunk_pre_encoder_lengths_out");
  if (lengths.status != ml::FeatureProvider::Lookup::found ||
      lengths.array.dataType() != ml::DataType::Int32 || lengths.array.count() < 1)
    throw SortformerError::inferenceFailed("Missing model outputs");
  out.chunkLength = static_cast<std::int64_t>(lengths.array.getLinear(0));

  const auto embeddings = outputs.multiArray("chunk_pre_encoder_embs_out");
  if (embeddings.status != ml::FeatureProvider::Lookup::found ||
      (embeddings.array.dataType() != ml::DataType::Float32 &&
       embeddings.array.dataType() != ml::DataType::Float16))
    throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
  // Both accepted types come back as a float vector, so callers never see Float16.
  out.chunkEmbeddings = embeddings.array.toFloatVector();

  // The length steers how many embedding frames are kept: one the embeddings cannot hold is a broken model.
  const auto frames =
      static_cast<std::int64_t>(out.chunkEmbeddings.size()) / SortformerConfig::preEncoderDims;
  // Integer division drops a partial frame: 7,200 values give 14 frames, so a length of 15, or a
  // negative one, throws.
  if (out.chunkLength < 0 || out.chunkLength > frames)
    throw SortformerError::inferenceFailed("chunk length " + std::to_string(out.chunkLength) +
                                           " outside the model's " + std::to_string(frames) +
                                           " embedding frames");
  return out;
}

}  // namespace Sonarch

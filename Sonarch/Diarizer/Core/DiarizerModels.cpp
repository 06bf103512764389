/*
 * Resolves the diarizer's two models in one of two ways. The download path picks a directory, has
 * the shared downloader load the required bundles (fetching them when needed) and checks that both
 * the segmentation and the embedding entries came back non-null. The local path opens two given
 * bundles directly. Both paths time the work on a steady clock and store the seconds in the
 * returned value, and load and downloadIfNeeded without local paths simply forward to download.
 */
#include "Sonarch/Diarizer/Core/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "Sonarch/Diarizer/Core/DiarizerError.hpp"
#include "Sonarch/ModelNames.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"

namespace Sonarch {

namespace {

// A steady clock only moves forward, so a wall-clock change during loading cannot make the
// duration negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() {
  // Copied once, on first use, into a function-local static, so the returned reference stays valid
  // for the rest of the program.
  static const std::set<std::string> names = ModelNames::Diarizer::requiredModels;
  return names;
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
  return DownloadUtils::defaultModelsDirectory() / Repo(Repo::diarizer).folderName();
}

ml::ModelConfiguration DiarizerModels::defaultConfiguration() {
  ml::ModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  // Only whether the variable exists is checked, so even an empty value selects cpuAndAccelerator.
  configuration.computeUnits =
      std::getenv("CI") != nullptr ? ml::ComputeUnits::cpuAndAccelerator : ml::ComputeUnits::all;
  return configuration;
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& to,
                                        const std::optional<ml::ModelConfiguration>& configuration) {
  const AppLogger logger("DiarizerModels");
  logger.info("Checking for diarizer models...");
  const auto start = std::chrono::steady_clock::now();
  auto directory = to.value_or(defaultModelsDirectory());
  // For example "/data/models/" has no filename, so it becomes "/data/models", and the parent
  // taken below is then "/data" rather than "/data/models".
  if (!directory.has_filename()) directory = directory.parent_path();  // a trailing separator
  const auto resolved = configuration.value_or(defaultConfiguration());
  const std::vector<std::string> names(requiredModelNames().begin(), requiredModelNames().end());
  // Only the directory's parent goes to the downloader, together with the repository; with the
  // default directory that parent is DownloadUtils::defaultModelsDirectory() itself.
  auto models =
      DownloadUtils::loadModels(Repo::diarizer, names, directory.parent_path(), resolved.computeUnits);
  const auto segmentation = models.find(ModelNames::Diarizer::segmentationFile);
  const auto embedding = models.find(ModelNames::Diarizer::embeddingFile);
  // A missing entry and a null model both count as a failed download, so a returned value always
  // holds two non-null models.
  if (segmentation == models.end() || !segmentation->second || embedding == models.end() ||
      !embedding->second) {
    throw DiarizerError::modelDownloadFailed();
  }
  return {segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& from,
                                    const std::optional<ml::ModelConfiguration>& configuration) {
  return download(from, configuration);
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& to,
                                                const std::optional<ml::ModelConfiguration>& configuration) {
  return download(to, configuration);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<ml::ModelConfiguration>& configuration) {
  const AppLogger logger("DiarizerModels");
  logger.info("Loading predownloaded models");
  const auto resolved = configuration.value_or(defaultConfiguration());
  const auto start = std::chrono::steady_clock::now();
  auto segmentation = ml::Model::load(localSegmentationModel, resolved);
  auto embedding = ml::Model::load(localEmbeddingModel, resolved);
  return {std::move(segmentation), std::move(embedding), secondsSince(start)};
}

}  // namespace Sonarch

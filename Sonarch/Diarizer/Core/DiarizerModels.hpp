#pragma once
// The online chunked diarizer's two models: the powerset segmentation ("pyannote_segmentation.mlmodelc")
// and the masked speaker embedding ("wespeaker_v2.mlmodelc"), both in the "speaker-diarization-coreml"
// repository folder, with how long loading took.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

namespace Sonarch {

struct DiarizerModels {
  std::shared_ptr<ml::Model> segmentationModel;
  std::shared_ptr<ml::Model> embeddingModel;
  double compilationDuration = 0;  // seconds, downloads included

  static const std::set<std::string>& requiredModelNames();

  // Loads the bundles from <directory's parent>/speaker-diarization-coreml, downloading them there first
  // when one is missing; `to` defaults to defaultModelsDirectory(). Throws the downloader's errors or
  // DiarizerError::modelDownloadFailed.
  static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                 const std::optional<ml::ModelConfiguration>& configuration = std::nullopt);
  static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                             const std::optional<ml::ModelConfiguration>& configuration = std::nullopt);
  static DiarizerModels downloadIfNeeded(
      const std::optional<std::filesystem::path>& to = std::nullopt,
      const std::optional<ml::ModelConfiguration>& configuration = std::nullopt);
  // Opens two compiled bundles; never downloads. Throws ml::ModelError.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<ml::ModelConfiguration>& configuration = std::nullopt);

  // $XDG_DATA_HOME/Sonarch/Models/speaker-diarization-coreml.
  static std::filesystem::path defaultModelsDirectory();
  // Low-precision accumulation allowed; compute units cpuAndAccelerator when the environment has "CI",
  // else all (recorded only: everything runs on the CPU).
  static ml::ModelConfiguration defaultConfiguration();
};

}  // namespace Sonarch

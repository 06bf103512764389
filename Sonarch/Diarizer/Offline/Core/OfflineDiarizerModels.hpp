#pragma once
// The offline diarizer's loaded model set: segmentation, filter bank, speaker embedding and PLDA
// projection, the PLDA psi vector, and how long loading took.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

namespace Sonarch {

struct OfflineDiarizerModels {
  std::shared_ptr<ml::Model> segmentationModel;
  std::shared_ptr<ml::Model> fbankModel;
  std::shared_ptr<ml::Model> embeddingModel;
  std::shared_ptr<ml::Model> pldaRhoModel;
  std::vector<double> pldaPsi;
  double compilationDuration = 0;

  // $XDG_DATA_HOME/Sonarch/Models (not created here).
  static std::filesystem::path defaultModelsDirectory();
  // Loads (downloading missing bundles into <directory>/speaker-diarization-coreml) the four bundles and
  // the psi vector. The configuration is accepted for its callers and not used: compute units are fixed
  // per model. Throws the downloader's errors or OfflineDiarizationError; a cancellation of the token
  // ends a download or the wait for another one within about a second (foundation::CancellationError).
  // With mayDownload false nothing is fetched or deleted: a set that is not complete, or whose files fail
  // to load, is an error.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                    const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                    const foundation::CancellationToken* cancellation = nullptr,
                                    bool mayDownload = true);
  // Whether the directory holds the whole set a load needs (the four bundles, no download into them left
  // unfinished, and the PLDA parameters), so that loading downloads nothing. No network.
  static bool isComplete(const std::filesystem::path& directory);
  // A set that is on disk (isComplete) but cannot load: the first of its files that is missing or cut
  // short, said as "Model file not found at <path>" or "Model file damaged at <path>". None when the set
  // is whole, or not on disk yet (absent, or a download into it unfinished). Reads the files' framing, not
  // their weights: quick enough for a settings view. No network.
  static std::optional<std::string> brokenFile(const std::filesystem::path& directory);
  // The psi vector from the first "plda-parameters.json" found in the directory, its repository folder or
  // the offline folder. Throws OfflineDiarizationError::processingFailed or the reader's errors.
  static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
};

}  // namespace Sonarch

#pragma once
// The transducer model set: the front end ("Preprocessor"), the encoder, the prediction network
// ("Decoder") and the joint network ("JointDecision"), plus the vocabulary "parakeet_vocab.json", kept in
// <models directory>/<the version's folder>/ and fetched from the model hub when missing.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Sonarch/ASR/ANEOptimizer.hpp"
#include "Sonarch/ASR/TokenConversion.hpp"
#include "Sonarch/ModelNames.hpp"

namespace Sonarch {

enum class AsrModelVersion { v2, v3 };

class AsrModelsError : public std::runtime_error {
 public:
  enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };
  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& location);
  static AsrModelsError downloadFailed(const std::string& message);
  static AsrModelsError loadingFailed(const std::string& message);
  static AsrModelsError modelCompilationFailed(const std::string& message);
  Case errorCase() const { return case_; }

 private:
  AsrModelsError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
  Case case_;
};

struct AsrModels {
  std::shared_ptr<ml::Model> encoder;
  std::shared_ptr<ml::Model> preprocessor;
  std::shared_ptr<ml::Model> decoder;
  std::shared_ptr<ml::Model> joint;
  // The configuration the set was loaded with: its compute units serve the encoder, decoder and joint (the
  // front end always runs on the CPU).
  ml::ModelConfiguration configuration = defaultConfiguration();
  Vocabulary vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  bool usesSplitFrontend() const { return true; }
  // The four bundles of a set.
  static const std::set<std::string>& requiredModelNames() { return ModelNames::ASR::requiredModels; }

  // Processor and accelerator, with low-precision accumulation allowed.
  static ml::ModelConfiguration defaultConfiguration();
  // Processor and accelerator (the processor only when the environment variable CI is set, whatever its
  // value), low-precision accumulation as asked. The model type does not change the answer.
  static ml::ModelConfiguration optimizedConfiguration(ANEOptimizer::ModelType modelType,
                                                       bool enableFP16 = true);
  // Prediction options with no output backings.
  static ml::PredictionOptions optimizedPredictionOptions();

  static Repo repo(AsrModelVersion version);
  // "parakeet-tdt-0.6b-v3-coreml" / "parakeet-tdt-0.6b-v2-coreml": the hub's folder names, kept as the
  // local layout.
  static std::string folderName(AsrModelVersion version);
  // <models directory>/<folder name>.
  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version = AsrModelVersion::v3);
  // The set a directory names: its parent extended by the version's folder name.
  static std::filesystem::path setDirectory(const std::filesystem::path& directory, AsrModelVersion version);
  // The version whose folder name occurs in the path (case-insensitive), v2 tried first.
  static std::optional<AsrModelVersion> inferredVersion(const std::filesystem::path& path);

  // The four bundles and the vocabulary exist in the set directory.
  static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version);
  static bool modelsExist(const std::filesystem::path& directory);

  // Compute units for the encoder, decoder and joint: processor and accelerator, or the processor only when
  // the environment variable CI is set (whatever its value). The model type does not change the answer.
  static ml::ComputeUnits optimizedComputeUnits();
  // Whether the set in the version's default folder is complete and every bundle opens (on the CPU).
  static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3);
  // The same for the set a directory names (setDirectory() with the version the path names, v3 when none).
  static bool isModelValid(const std::filesystem::path& directory);

  // Fetches what is missing and loads the set. Blocking. Throws AsrModelsError or the loader's errors.
  static AsrModels load(const std::filesystem::path& directory, const ml::ModelConfiguration& configuration,
                        AsrModelVersion version = AsrModelVersion::v3);
  // The same with the default configuration, its compute units replaced by `computeUnits` when given.
  static AsrModels load(const std::filesystem::path& directory,
                        std::optional<ml::ComputeUnits> computeUnits = std::nullopt,
                        AsrModelVersion version = AsrModelVersion::v3);
  // load() from the version's default folder.
  static AsrModels loadFromCache(const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                 AsrModelVersion version = AsrModelVersion::v3);
  // load() of v3 from the directory, or from v3's default folder when none is given.
  static AsrModels loadWithAutoRecovery(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<ml::ModelConfiguration>& configuration = std::nullopt);
  // load() of v3 with the default configuration (which already allows low-precision accumulation, so
  // `enableFP16` changes nothing), from the directory or v3's default folder.
  static AsrModels loadWithAcceleratorOptimization(
      const std::optional<std::filesystem::path>& directory = std::nullopt, bool enableFP16 = true);
  // Makes sure the set is on disk and returns the set directory. `force` removes the set's own folder
  // first (never anything else of the given directory).
  static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        bool force = false, AsrModelVersion version = AsrModelVersion::v3);
  static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   std::optional<ml::ComputeUnits> computeUnits = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3);
  // Token id to piece. A missing file is modelNotFound; a file that is not a JSON object of id to text is
  // loadingFailed("Vocabulary parsing failed").
  static Vocabulary loadVocabulary(const std::filesystem::path& setDirectory);
};

}  // namespace Sonarch

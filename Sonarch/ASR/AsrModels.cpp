/*
 * Finds, fetches, checks and loads the transducer model set for one version, and builds the
 * AsrModelsError messages. Every path goes through setDirectory: the given directory's parent
 * joined with the version's folder name. The parent of that folder is the base handed to
 * DownloadUtils. The convenience loaders all end in the load that takes a configuration. That load
 * opens the front end on the CPU, then the encoder, then the decoder and joint together, then
 * fetches the repo if the vocabulary is missing and parses it. A failure at any stage throws
 * before the set is returned.
 */
#include "Sonarch/ASR/AsrModels.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "Platform/ML/ComputeUnits.hpp"
#include "Sonarch/ASR/Streaming/Tokenizer.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"

namespace Sonarch {

namespace {
// A function-local static, so one logger is built on first use and shared by every later call.
const AppLogger& logger() {
  static const AppLogger instance("AsrModels");
  return instance;
}

// Loads a single bundle through the loader and returns null when the returned map lacks that name,
// leaving the choice of error to the caller; only a successful load is logged.
std::shared_ptr<ml::Model> loadOne(AsrModelVersion version, const std::filesystem::path& base,
                                   const std::string& name, ml::ComputeUnits units) {
  auto models = DownloadUtils::loadModels(AsrModels::repo(version), {name}, base, units);
  const auto it = models.find(name);
  if (it == models.end()) return nullptr;
  // A value outside the four known ones is named with its raw number.
  const auto known = ml::computeUnitsName(units);
  // For example, a units value that casts to 7 and has no known name is logged as "unknown(7)".
  const std::string unitsText =
      known != "unknown" ? std::string(known) : "unknown(" + std::to_string(static_cast<int>(units)) + ")";
  logger().info("Loaded " + name + " with compute units: " + unitsText);
  return it->second;
}
}  // namespace

AsrModelsError AsrModelsError::modelNotFound(const std::string& name, const std::filesystem::path& location) {
  return {Case::modelNotFound, "ASR model '" + name + "' not found at: " + location.string()};
}
AsrModelsError AsrModelsError::downloadFailed(const std::string& message) {
  return {Case::downloadFailed, "Failed to download ASR models: " + message};
}
AsrModelsError AsrModelsError::loadingFailed(const std::string& message) {
  return {Case::loadingFailed, "Failed to load ASR models: " + message};
}
// Only this message adds a recovery hint after the caller's text.
AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& message) {
  return {Case::modelCompilationFailed,
          "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading."};
}

Repo AsrModels::repo(AsrModelVersion version) {
  // Every version other than v2 maps to the v3 repo.
  return version == AsrModelVersion::v2 ? Repo::parakeetV2 : Repo::parakeet;
}

std::string AsrModels::folderName(AsrModelVersion version) {
  return repo(version).folderName();
}

std::filesystem::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return DownloadUtils::defaultModelsDirectory() / folderName(version);
}

std::filesystem::path AsrModels::setDirectory(const std::filesystem::path& directory,
                                              AsrModelVersion version) {
  auto trimmed = directory;
  // A path such as "/models/foo/" has an empty filename, so it is first trimmed to "/models/foo".
  // Both spellings then give the same set folder.
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();  // a trailing separator
  // The directory's own last component is replaced, not extended: "/models/foo" becomes
  // "/models/<folder name>", and a bare base "/models" becomes "/<folder name>".
  return trimmed.parent_path() / folderName(version);
}

std::optional<AsrModelVersion> AsrModels::inferredVersion(const std::filesystem::path& path) {
  auto lower = [](std::string text) {
    // Bytes go through unsigned char because std::tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  const auto text = lower(path.string());
  // v2 is tried first, so a path that contains both folder names is taken as v2.
  for (const auto version : {AsrModelVersion::v2, AsrModelVersion::v3}) {
    if (text.find(lower(folderName(version))) != std::string::npos) return version;
  }
  return std::nullopt;
}

bool AsrModels::modelsExist(const std::filesystem::path& directory, AsrModelVersion version) {
  const auto set = setDirectory(directory, version);
  std::error_code ec;
  bool all = true;
  for (const auto& name : ModelNames::ASR::requiredModels)
    all = std::filesystem::exists(set / name, ec) && all;
  // The vocabulary must be a regular file, whereas a bundle only has to exist, as a file or a
  // directory.
  const bool vocabulary = std::filesystem::is_regular_file(set / ModelNames::ASR::vocabularyFile, ec);
  return all && vocabulary;
}

bool AsrModels::modelsExist(const std::filesystem::path& directory) {
  // A path that names no version's folder is checked as a v3 set.
  return modelsExist(directory, inferredVersion(directory).value_or(AsrModelVersion::v3));
}

ml::ModelConfiguration AsrModels::defaultConfiguration() {
  ml::ModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = ml::ComputeUnits::cpuAndAccelerator;
  return configuration;
}

ml::ModelConfiguration AsrModels::optimizedConfiguration(ANEOptimizer::ModelType, bool enableFP16) {
  ml::ModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
  configuration.computeUnits = optimizedComputeUnits();
  return configuration;
}

ml::PredictionOptions AsrModels::optimizedPredictionOptions() {
  return {};
}

ml::ComputeUnits AsrModels::optimizedComputeUnits() {
  // Only the presence of CI counts: it selects CPU-only even when its value is empty.
  return std::getenv("CI") ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndAccelerator;
}

bool AsrModels::isModelValid(AsrModelVersion version) {
  return isModelValid(defaultCacheDirectory(version));
}

bool AsrModels::isModelValid(const std::filesystem::path& directory) {
  // The set checked and the set opened are the same: the version's folder beside the directory.
  const auto version = inferredVersion(directory).value_or(AsrModelVersion::v3);
  const auto set = AsrModels::setDirectory(directory, version);
  // modelsExist rebuilds the same set folder from the directory and the inferred version.
  if (!modelsExist(directory, version)) {
    logger().info("Model validation failed: model files not found");
    return false;
  }
  const std::pair<const char*, const std::string*> bundles[] = {
      {"Preprocessor", &ModelNames::ASR::preprocessorFile},
      {"Encoder", &ModelNames::ASR::encoderFile},
      {"Decoder", &ModelNames::ASR::decoderFile},
      {"Joint", &ModelNames::ASR::jointFile}};
  // Each bundle is opened with CPU-only units and the model is discarded. The first exception logs
  // which bundle failed and returns false, so later bundles are not tried.
  ml::ModelConfiguration configuration;
  configuration.computeUnits = ml::ComputeUnits::cpuOnly;
  for (const auto& [label, name] : bundles) {
    try {
      ml::Model::load(set / *name, configuration);
    } catch (const std::exception& e) {
      logger().error(std::string("Model validation failed: ") + label + " - " + e.what());
      return false;
    }
  }
  return true;
}

Vocabulary AsrModels::loadVocabulary(const std::filesystem::path& setDirectory) {
  const auto path = setDirectory / ModelNames::ASR::vocabularyFile;
  std::error_code ec;
  // A missing file is logged and thrown as modelNotFound before any parsing is tried.
  if (!std::filesystem::exists(path, ec)) {
    logger().warning("Vocabulary file not found at " + path.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(ModelNames::ASR::vocabularyFile, path);
  }
  Vocabulary vocabulary;
  try {
    const Tokenizer tokenizer(path);
    for (const auto& [id, piece] : tokenizer.idToToken()) {
      // Ids that do not fit in an int are skipped without notice, so the vocabulary can hold fewer
      // entries than the file.
      if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max()) {
        vocabulary[static_cast<int>(id)] = piece;
      }
    }
  } catch (const TokenizerError& e) {
    logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + e.what());
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
  logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                path.string());
  return vocabulary;
}

AsrModels AsrModels::load(const std::filesystem::path& directory,
                          std::optional<ml::ComputeUnits> computeUnits, AsrModelVersion version) {
  auto configuration = defaultConfiguration();
  if (computeUnits) configuration.computeUnits = *computeUnits;
  return load(directory, configuration, version);
}

AsrModels AsrModels::loadFromCache(const std::optional<ml::ModelConfiguration>& configuration,
                                   AsrModelVersion version) {
  return load(defaultCacheDirectory(version), configuration.value_or(defaultConfiguration()), version);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<std::filesystem::path>& directory,
                                          const std::optional<ml::ModelConfiguration>& configuration) {
  // The version is always v3. A directory inside a v2 folder therefore resolves to the v3 folder
  // beside it, since setDirectory swaps in v3's name.
  return load(directory.value_or(defaultCacheDirectory(AsrModelVersion::v3)),
              configuration.value_or(defaultConfiguration()), AsrModelVersion::v3);
}

AsrModels AsrModels::loadWithAcceleratorOptimization(const std::optional<std::filesystem::path>& directory,
                                                     bool) {
  const auto target = directory.value_or(defaultCacheDirectory(AsrModelVersion::v3));
  logger().info("Loading ASR models with accelerator optimization from: " + target.string());
  return load(target, defaultConfiguration(), AsrModelVersion::v3);
}

AsrModels AsrModels::load(const std::filesystem::path& directory, const ml::ModelConfiguration& configuration,
                          AsrModelVersion version) {
  logger().info("Loading ASR models from: " + directory.string());
  const auto units = configuration.computeUnits;
  const auto set = setDirectory(directory, version);
  // The base is the folder that holds the set folder; DownloadUtils gets this base and the repo,
  // not the set folder itself.
  const auto base = set.parent_path();

  AsrModels models;
  // The front end is loaded CPU-only whatever the configuration says; only the encoder, decoder
  // and joint use `units`.
  models.preprocessor = loadOne(version, base, ModelNames::ASR::preprocessorFile, ml::ComputeUnits::cpuOnly);
  models.encoder = loadOne(version, base, ModelNames::ASR::encoderFile, units);
  // Both are checked before the decoder and joint are requested, so a failure here loads nothing
  // further.
  if (!models.preprocessor || !models.encoder) {
    throw AsrModelsError::loadingFailed("Failed to load preprocessor or encoder model");
  }
  auto rest = DownloadUtils::loadModels(
      repo(version), {ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile}, base, units);
  // The decoder and joint come from one loader call; either name missing from the returned map
  // fails the whole load.
  if (!rest.contains(ModelNames::ASR::decoderFile) || !rest.contains(ModelNames::ASR::jointFile)) {
    throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");
  }
  models.decoder = rest.at(ModelNames::ASR::decoderFile);
  models.joint = rest.at(ModelNames::ASR::jointFile);

  // The vocabulary belongs to the set: when the bundles were present but it is not, fetch the set's files.
  std::error_code ec;
  // A failed fetch is only logged. loadVocabulary then throws modelNotFound if the file is still
  // absent.
  if (!std::filesystem::exists(set / ModelNames::ASR::vocabularyFile, ec)) {
    try {
      DownloadUtils::downloadRepo(repo(version), base);
    } catch (const std::exception& e) {
      logger().warning(std::string("Fetching the vocabulary failed: ") + e.what());
    }
  }
  models.vocabulary = loadVocabulary(set);
  // The configuration is stored as given, even though the front end was loaded with CPU-only
  // units.
  models.configuration = configuration;
  models.version = version;
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return models;
}

std::filesystem::path AsrModels::download(const std::optional<std::filesystem::path>& directory, bool force,
                                          AsrModelVersion version) {
  const auto target = directory.value_or(defaultCacheDirectory(version));
  logger().info("Downloading ASR models to: " + target.string());
  const auto set = setDirectory(target, version);
  // remove_all is the throwing overload, so a failure to delete ends the download. Without
  // `force`, a complete set returns early and nothing is fetched.
  if (force) {
    // Only the set's own folder goes; the caller's directory may hold anything else.
    std::filesystem::remove_all(set);
  } else if (modelsExist(target, version)) {
    logger().info("ASR models already present at: " + target.string());
    // The returned path is the directory as given (or the default), not the set folder; load turns
    // it back into the set folder through setDirectory.
    return target;
  }
  const auto base = set.parent_path();
  // The compute units here are fixed: CPU-only for the front end, processor and accelerator for
  // the other three, whatever any later load asks for.
  DownloadUtils::loadModels(repo(version), {ModelNames::ASR::preprocessorFile}, base,
                            ml::ComputeUnits::cpuOnly);
  for (const auto& name :
       {ModelNames::ASR::encoderFile, ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile}) {
    DownloadUtils::loadModels(repo(version), {name}, base, ml::ComputeUnits::cpuAndAccelerator);
  }
  std::error_code ec;
  // Unlike in load, a failed vocabulary fetch is not caught here and propagates to the caller.
  if (!std::filesystem::exists(set / ModelNames::ASR::vocabularyFile, ec))
    DownloadUtils::downloadRepo(repo(version), base);
  logger().info("Successfully downloaded ASR models");
  return target;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                     std::optional<ml::ComputeUnits> computeUnits, AsrModelVersion version) {
  // Never forces a fresh fetch. The same version is passed to both steps, so download and load
  // resolve the same set folder.
  return load(download(directory, false, version), computeUnits, version);
}

}  // namespace Sonarch

/*
 * Helpers for finding and identifying models. The path helper chooses between a compiled model and
 * a package model. The variant helper reads the vocabulary size and encoder width, and each
 * variant maps to a tokenizer repository name. loadTokenizer looks through local folders first and
 * falls back to a hub download. Support lookup uses a given table or the fallback one, and the
 * dimension getters read one entry of a feature's shape. formatModelFiles turns repository paths
 * into de-duplicated folder names ordered by the order of allModelVariants.
 */
#include "Parlatrix/Utilities/ModelUtilities.hpp"

#include <algorithm>
#include <set>

#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizerWrapper.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Parlatrix/Utilities/StringUtilities.hpp"
#include "Platform/Hub/HubClient.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace Parlatrix {

std::filesystem::path ModelUtilities::detectModelURL(const std::filesystem::path& folder,
                                                     std::string_view name) {
  // The bundle folder names are those of the published model repositories, which we read as they are.
  const auto compiled = folder / (std::string(name) + ".mlmodelc");
  const auto package =
      folder / (std::string(name) + ".mlpackage") / "Data" / "com.apple.CoreML" / "model.mlmodel";
  std::error_code ec;
  // The package path wins only when the compiled one is absent. If both exist, or neither does,
  // the compiled path is returned, even though it may not exist. A filesystem error in exists
  // counts as "not there".
  if (std::filesystem::exists(package, ec) && !std::filesystem::exists(compiled, ec)) return package;
  return compiled;
}

ModelVariant ModelUtilities::detectVariant(int logitsDim, int encoderDim) {
  // The outer switch tests the vocabulary size and the inner one the encoder width. An unknown
  // width under a known vocabulary falls back to baseEn or base without logging. 51866 ignores the
  // width, and no case returns large.
  switch (logitsDim) {
    case 51864:
      switch (encoderDim) {
        case 384:
          return ModelVariant::tinyEn;
        case 512:
          return ModelVariant::baseEn;
        case 768:
          return ModelVariant::smallEn;
        case 1024:
          return ModelVariant::mediumEn;
        default:
          return ModelVariant::baseEn;
      }
    case 51865:
      switch (encoderDim) {
        case 384:
          return ModelVariant::tiny;
        case 512:
          return ModelVariant::base;
        case 768:
          return ModelVariant::small;
        case 1024:
          return ModelVariant::medium;
        case 1280:
          return ModelVariant::largev2;
        default:
          return ModelVariant::base;
      }
    case 51866:
      return ModelVariant::largev3;
    default:
      Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) +
                     ", defaulting to base variant");
      return ModelVariant::base;
  }
}

std::string ModelUtilities::tokenizerNameForVariant(ModelVariant variant) {
  switch (variant) {
    case ModelVariant::tiny:
      return "openai/whisper-tiny";
    case ModelVariant::tinyEn:
      return "openai/whisper-tiny.en";
    case ModelVariant::base:
      return "openai/whisper-base";
    case ModelVariant::baseEn:
      return "openai/whisper-base.en";
    case ModelVariant::small:
      return "openai/whisper-small";
    case ModelVariant::smallEn:
      return "openai/whisper-small.en";
    case ModelVariant::medium:
      return "openai/whisper-medium";
    case ModelVariant::mediumEn:
      return "openai/whisper-medium.en";
    case ModelVariant::large:
      return "openai/whisper-large";
    case ModelVariant::largev2:
      return "openai/whisper-large-v2";
    case ModelVariant::largev3:
      return "openai/whisper-large-v3";
  }
  // Reached only for a value outside the listed enumerators, since the switch has no default.
  return "openai/whisper-base";
}

std::shared_ptr<const WhisperTokenizer> ModelUtilities::loadTokenizer(
    ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
    const std::vector<std::filesystem::path>& additionalSearchPaths, bool useBackgroundSession,
    const foundation::CancellationToken* cancellation) {
  const std::string repo = tokenizerNameForVariant(variant);
  hub::HubClientOptions options;
  // When tokenizerFolder is nullopt, the hub client chooses its own download base.
  options.downloadBase = tokenizerFolder;
  options.useBackgroundSession = useBackgroundSession;
  const hub::HubClient client(options);
  const auto repoFolder = client.localRepoFolder(repo);

  // Search order is the repository folder, then tokenizerFolder, then the extra paths. The loop
  // stops at the first folder holding tokenizer.json, so later folders are never checked even when
  // that one is then rejected.
  std::vector<std::filesystem::path> searchFolders{repoFolder};
  if (tokenizerFolder) searchFolders.push_back(*tokenizerFolder);
  searchFolders.insert(searchFolders.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

  std::optional<std::filesystem::path> localFolder;
  for (const auto& folder : searchFolders) {
    const auto file = folder / "tokenizer.json";
    std::error_code ec;
    const bool found = std::filesystem::exists(file, ec);
    Logging::debug("Checking for local tokenizer at " + file.string() + " - " +
                   (found ? "found" : "not found"));
    if (found) {
      localFolder = folder;
      Logging::debug("Found local tokenizer at " + folder.string());
      break;
    }
  }
  if (!localFolder) Logging::debug("No tokenizer found in any local search paths");

  if (localFolder) {
    std::error_code ec;
    // A folder with tokenizer.json but without tokenizer_config.json is not used, and the code
    // goes straight to the download rather than to the next folder.
    if (!std::filesystem::exists(*localFolder / "tokenizer_config.json", ec)) {
      Logging::debug("Tokenizer configuration not found in local config");
    } else {
      // A local load failure is only logged at debug level; control then falls through to the
      // download.
      try {
        auto tokenizer = tokenizers::Tokenizer::fromFolder(*localFolder);
        Logging::debug("Loading tokenizer from " + localFolder->string());
        return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), *localFolder);
      } catch (const std::exception& e) {
        Logging::debug(std::string("Error loading local tokenizer: ") + e.what());
      }
    }
  }

  Logging::debug("Downloading tokenizer from Hub at " + repoFolder.string());
  // Only the two tokenizer files are fetched, from revision "main". The cancellation token is
  // copied into an optional when given. Errors from the download or the later tokenizer load
  // propagate to the caller.
  const auto folder = client.snapshot(
      repo, {"tokenizer.json", "tokenizer_config.json"}, "main", {},
      cancellation ? std::optional<foundation::CancellationToken>(*cancellation) : std::nullopt);
  auto tokenizer = tokenizers::Tokenizer::fromFolder(folder);
  return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), folder);
}

ModelSupport ModelUtilities::modelSupport(std::string_view deviceIdentifier,
                                          const ModelSupportConfig* config) {
  // A null config selects the fallback table from Constants.
  const ModelSupportConfig& table = config ? *config : Constants::fallbackModelSupportConfig();
  return table.modelSupport(deviceIdentifier);
}

namespace {
std::optional<int> dimension(const ml::FeatureDescription* feature, std::size_t position) {
  // Gives nullopt for a missing feature, one that is not a multi-array, or a position at or past
  // its rank; otherwise the shape entry is narrowed to int.
  if (feature == nullptr || feature->kind != ml::FeatureKind::multiArray || position >= feature->shape.size())
    return std::nullopt;
  return static_cast<int>(feature->shape[position]);
}
}  // namespace

std::optional<int> ModelUtilities::getModelInputDimention(const ml::Model* model, std::string_view name,
                                                          std::size_t position) {
  // A null model gives nullopt instead of being dereferenced.
  if (model == nullptr) return std::nullopt;
  return dimension(model->description().input(name), position);
}

std::optional<int> ModelUtilities::getModelOutputDimention(const ml::Model* model, std::string_view name,
                                                           std::size_t position) {
  if (model == nullptr) return std::nullopt;
  return dimension(model->description().output(name), position);
}

std::vector<std::string> ModelUtilities::formatModelFiles(const std::vector<std::string>& modelFiles) {
  std::vector<std::string> descriptions;
  std::vector<std::string> filters;
  for (auto variant : allModelVariants) {
    const std::string text(description(variant));
    descriptions.push_back(text);
    // Descriptions that contain "large" match anywhere in the folder text. Every other description
    // d must appear as d followed by "/", and since the folder has only its final slash, its name
    // must end with d.
    filters.push_back(text.find("large") != std::string::npos ? text : text + "/");
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& file : modelFiles) {
    const auto slash = file.find('/');
    // The first path component with one "/" appended: "x/y/z.bin" gives "x/", and a plain "x" also
    // gives "x/".
    const std::string folder = (slash == std::string::npos ? file : file.substr(0, slash)) + "/";
    const bool wanted = std::any_of(filters.begin(), filters.end(), [&](const std::string& f) {
      return folder.find(f) != std::string::npos;
    });
    // seen is keyed by the folder with its slash, so several files from one folder produce one
    // name; folders that match no filter are dropped.
    if (wanted && seen.insert(folder).second) names.push_back(trimmingFromEnd(folder, '/', 1));
  }
  // A name's rank is the index of the first description it contains, in allModelVariants order. A
  // name containing none ranks after all the others.
  const auto rank = [&](const std::string& name) {
    for (std::size_t i = 0; i < descriptions.size(); ++i)
      if (name.find(descriptions[i]) != std::string::npos) return i;
    return descriptions.size();
  };
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const auto ra = rank(a), rb = rank(b);
    // Equal ranks fall back to plain string order.
    return ra != rb ? ra < rb : a < b;
  });
  return names;
}

}  // namespace Parlatrix

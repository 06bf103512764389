#pragma once
// Finding model files, recognising the loaded model's variant, loading its tokenizer (from a local folder
// or the model hub), model support per device and the listing of model folders.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Parlatrix/Core/ModelSupport.hpp"
#include "Parlatrix/Core/ModelSupportConfig.hpp"
#include "Parlatrix/Core/ModelVariant.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizer.hpp"
#include "Platform/Foundation/Cancellation.hpp"

namespace ml {
class Model;
}

namespace Parlatrix {

class ModelUtilities {
 public:
  // "<name>.mlmodelc" in the folder, unless only the package model "<name>.mlpackage/Data/com.apple.CoreML/
  // model.mlmodel" exists.
  static std::filesystem::path detectModelURL(const std::filesystem::path& folder, std::string_view name);

  // The variant from the decoder's vocabulary size and the encoder's width; an unknown vocabulary logs an
  // error and gives base.
  static ModelVariant detectVariant(int logitsDim, int encoderDim);
  static std::string tokenizerNameForVariant(ModelVariant variant);

  // The variant's tokenizer from the first local folder holding "tokenizer.json" (the hub client's
  // repository folder under tokenizerFolder, then tokenizerFolder, then the extra folders), else
  // downloaded from the hub into that repository folder. Throws the hub's or the tokenizer's error; a
  // cancelled token ends the download within about a second (foundation::CancellationError).
  static std::shared_ptr<const WhisperTokenizer> loadTokenizer(
      ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
      const std::vector<std::filesystem::path>& additionalSearchPaths = {}, bool useBackgroundSession = false,
      const foundation::CancellationToken* cancellation = nullptr);

  static ModelSupport modelSupport(std::string_view deviceIdentifier,
                                   const ModelSupportConfig* config = nullptr);

  static std::optional<int> getModelInputDimention(const ml::Model* model, std::string_view name,
                                                   std::size_t position);
  static std::optional<int> getModelOutputDimention(const ml::Model* model, std::string_view name,
                                                    std::size_t position);

  // Repository paths or folder names to the sorted, de-duplicated model folder names.
  static std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles);
};

// Free forms.
inline std::filesystem::path detectModelURL(const std::filesystem::path& folder, std::string_view name) {
  return ModelUtilities::detectModelURL(folder, name);
}
inline std::shared_ptr<const WhisperTokenizer> loadTokenizer(
    ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
    bool useBackgroundSession = false) {
  return ModelUtilities::loadTokenizer(variant, tokenizerFolder, {}, useBackgroundSession);
}
inline ModelSupport modelSupport(std::string_view deviceIdentifier,
                                 const ModelSupportConfig* config = nullptr) {
  return ModelUtilities::modelSupport(deviceIdentifier, config);
}
// The default model and the disabled ones only.
inline std::pair<std::string, std::vector<std::string>> modelSupportDefaultAndDisabled(
    std::string_view deviceIdentifier, const ModelSupportConfig* config = nullptr) {
  auto support = ModelUtilities::modelSupport(deviceIdentifier, config);
  return {support.defaultModel, support.disabled};
}

}  // namespace Parlatrix

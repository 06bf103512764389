#pragma once
// A loaded model: its description and a planned ONNX graph, ready for predictions.
//
// A compiled bundle is a folder <Name>.mlmodelc/ holding model.onnx (weights inside or as ONNX external data
// beside it) and coremldata.bin (the JSON description documented in ModelDescription.hpp). Predictions are
// thread-safe: one Model may serve concurrent calls.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/Onnx/MemoCache.hpp"
#include "Platform/ML/PredictionOptions.hpp"

namespace ml {

namespace onnx {
class Executor;
}

class Model {
 public:
  // Loads a compiled bundle (blocking). Throws ModelError: bundleNotFound, invalidBundle, invalidModel,
  // unsupportedOperator.
  static std::shared_ptr<Model> load(const std::filesystem::path& bundle,
                                     const ModelConfiguration& configuration = {});

  // A file of a compiled bundle that cannot load: missing, or cut short or unreadable.
  struct FileFault {
    std::filesystem::path file;
    bool missing = false;  // else damaged
  };
  // Looks at a compiled bundle's files without loading it: coremldata.bin must be its JSON description
  // and model.onnx a protobuf message whose fields all end inside the file and that holds a graph and its
  // operator sets (the framing only: the weights are not read, so this is quick even for large models).
  // The first file that fails, or none.
  static std::optional<FileFault> inspectBundle(const std::filesystem::path& bundle);

  // Compiles a source model (a bare .onnx file or a .mlpackage folder holding model.onnx and optionally
  // coremldata.bin) into `destinationDirectory`/<Name>.mlmodelc, replacing an older one, and returns that
  // path. The model is fully validated first. Throws ModelError.
  static std::filesystem::path compile(const std::filesystem::path& source,
                                       const std::filesystem::path& destinationDirectory);

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The bundle's name (its folder name without .mlmodelc).
  const std::string& name() const { return name_; }
  const ModelDescription& description() const { return description_; }
  const ModelConfiguration& configuration() const { return configuration_; }
  const std::filesystem::path& bundlePath() const { return path_; }

  // Runs the model. Inputs are looked up by the description's names (extra features are ignored); the
  // result holds every output as a multi-array of the described type. Output backings in `options` receive
  // their outputs (written through their strides) and are returned as the outputs themselves. The token is
  // checked before and after the call (and between graph nodes). Throws ModelError (invalidInput,
  // executionFailed) or foundation::CancellationError.
  DictionaryFeatureProvider prediction(const FeatureProvider& input, const PredictionOptions& options = {},
                                       const foundation::CancellationToken* token = nullptr) const;
  // One prediction per provider, results in the same order (entries may run concurrently).
  std::vector<DictionaryFeatureProvider> predictions(
      const std::vector<const FeatureProvider*>& inputs, const PredictionOptions& options = {},
      const foundation::CancellationToken* token = nullptr) const;

  // Operators of the planned graph (after constant folding and fusion), for diagnostics.
  std::vector<std::string> plannedOperators() const;

  // What the results kept across predictions take and how often they served (see
  // ModelConfiguration::memoizesRepeatedInputs).
  onnx::MemoStatistics memoizationStatistics() const;
  // Gives back the memory of the kept results (e.g. when a transcription is over).
  void discardMemoizedResults() const;

 private:
  Model();
  std::string name_;
  std::filesystem::path path_;
  ModelDescription description_;
  ModelConfiguration configuration_;
  std::unique_ptr<onnx::Executor> executor_;
  struct Binding;
  std::vector<Binding> inputBindings_;
  std::vector<Binding> outputBindings_;
};

}  // namespace ml

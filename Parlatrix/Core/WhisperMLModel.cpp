/*
 * Holds one loaded model behind a mutex, loads and unloads it, reports its state and forwards
 * predictions to a model.
 */
#include "Parlatrix/Core/WhisperMLModel.hpp"

namespace Parlatrix {

// Returns a shared_ptr copy taken under the lock, so the caller keeps the model alive even if it
// is unloaded meanwhile.
std::shared_ptr<ml::Model> WhisperMLModel::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

void WhisperMLModel::setModel(std::shared_ptr<ml::Model> model) {
  std::lock_guard lock(mutex_);
  model_ = std::move(model);
}

void WhisperMLModel::loadModel(const std::filesystem::path& url, ml::ComputeUnits computeUnits,
                               bool prewarmMode) {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  auto loaded = ml::Model::load(url, configuration);  // throws before anything changes
  // Prewarm mode discards the new model and also replaces any held model with null.
  setModel(prewarmMode ? nullptr : std::move(loaded));
}

void WhisperMLModel::unloadModel() {
  setModel(nullptr);
}

// Goes through model(), so the state comes from one locked read.
ModelState WhisperMLModel::modelState() const {
  return model() ? ModelState::loaded : ModelState::unloaded;
}

ml::DictionaryFeatureProvider runPrediction(const ml::Model& model, const ml::FeatureProvider& input,
                                            const ml::PredictionOptions& options,
                                            const foundation::CancellationToken* token) {
  return model.prediction(input, options, token);
}

}  // namespace Parlatrix

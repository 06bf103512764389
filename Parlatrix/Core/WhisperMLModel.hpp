#pragma once
// A component that wraps one compiled model (mel spectrogram, audio encoder, text decoder, prefill).

#include <filesystem>
#include <memory>
#include <mutex>

#include "Parlatrix/Core/ModelState.hpp"
#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"

namespace Parlatrix {

class WhisperMLModel {
 public:
  virtual ~WhisperMLModel() = default;

  virtual std::shared_ptr<ml::Model> model() const;
  virtual void setModel(std::shared_ptr<ml::Model> model);

  // Loads the compiled model at `url` with the compute units (blocking). In prewarm mode the loaded
  // model is dropped again: the load only warms the caches. A failure leaves the held model as it was.
  virtual void loadModel(const std::filesystem::path& url, ml::ComputeUnits computeUnits,
                         bool prewarmMode = false);
  virtual void unloadModel();

  // unloaded without a model, loaded with one.
  ModelState modelState() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ml::Model> model_;
};

// Runs a prediction of the model. The engine's waits are blocking calls on worker threads, so this is
// the model's own (thread-safe) prediction; its errors reach the caller unchanged.
ml::DictionaryFeatureProvider runPrediction(const ml::Model& model, const ml::FeatureProvider& input,
                                            const ml::PredictionOptions& options = {},
                                            const foundation::CancellationToken* token = nullptr);

}  // namespace Parlatrix

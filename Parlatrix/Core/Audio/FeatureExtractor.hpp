#pragma once
// The mel-spectrogram model's wrapper: "audio" [window] in, "melspectrogram_features" [1, mels, 1, frames]
// out. The engine loads and unloads its model.

#include <memory>
#include <mutex>

#include "Parlatrix/Core/Audio/FeatureExtracting.hpp"
#include "Platform/ML/Model.hpp"

namespace Parlatrix {

class FeatureExtractor : public FeatureExtracting {
public:
  FeatureExtractor() = default;
  explicit FeatureExtractor(std::shared_ptr<ml::Model> model) : model_(std::move(model)) {}

  // Each call uses the model set at its start; setting it is safe while others predict.
  virtual std::shared_ptr<ml::Model> model() const;
  virtual void setModel(std::shared_ptr<ml::Model> model);

  std::optional<int> melCount() const override;
  std::optional<int> windowSamples() const override;

  // Fails with WhisperError.audioProcessingFailed("FeatureExtractor input must be MLMultiArray") for any
  // other value, WhisperError.modelsUnavailable("Models are unavailable") without a model, and
  // foundation::CancellationError when the token is cancelled (before any prediction). A failing
  // prediction's error passes through.
  std::optional<ml::MultiArray> logMelSpectrogram(const ml::FeatureValue& audio,
                                                  const foundation::CancellationToken* token = nullptr) override;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<ml::Model> model_;
};

}  // namespace Parlatrix

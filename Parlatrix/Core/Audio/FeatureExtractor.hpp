#pragma once
// The mel-spectrogram model's wrapper: "audio" [window] in, "melspectrogram_features" [1, mels, 1, frames]
// out. The engine loads and unloads its model.

#include <memory>

#include "Parlatrix/Core/Audio/FeatureExtracting.hpp"
#include "Parlatrix/Core/WhisperMLModel.hpp"
#include "Platform/ML/Model.hpp"

namespace Parlatrix {

class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
 public:
  FeatureExtractor() = default;
  explicit FeatureExtractor(std::shared_ptr<ml::Model> model) { setModel(std::move(model)); }

  // Each call uses the model set at its start; setting it is safe while others predict.
  std::optional<int> melCount() const override;
  std::optional<int> windowSamples() const override;

  // Fails with WhisperError.audioProcessingFailed("FeatureExtractor input must be a multi-array") for any
  // other value, WhisperError.modelsUnavailable("Models are unavailable") without a model, and
  // foundation::CancellationError when the token is cancelled (before any prediction). A failing
  // prediction's error passes through.
  std::optional<ml::MultiArray> logMelSpectrogram(
      const ml::FeatureValue& audio, const foundation::CancellationToken* token = nullptr) override;
};

}  // namespace Parlatrix

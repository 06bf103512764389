#pragma once
// The audio-encoder model's wrapper: "melspectrogram_features" in, "encoder_output_embeds"
// [1, width, 1, positions] out. The engine loads and unloads its model.

#include <memory>

#include "Parlatrix/Core/Audio/AudioEncoding.hpp"
#include "Parlatrix/Core/WhisperMLModel.hpp"
#include "Platform/ML/Model.hpp"

namespace Parlatrix {

class AudioEncoder : public AudioEncoding, public WhisperMLModel {
 public:
  AudioEncoder() = default;
  explicit AudioEncoder(std::shared_ptr<ml::Model> model) { setModel(std::move(model)); }

  std::optional<int> embedSize() const override;
  virtual std::optional<int> sequenceLength() const;

  // Fails with WhisperError.audioProcessingFailed("AudioEncoder input must be a multi-array") for any other
  // value, then as the array form.
  std::optional<ml::MultiArray> encodeFeatures(const ml::FeatureValue& features,
                                               const foundation::CancellationToken* token = nullptr) override;
  // Fails with WhisperError.modelsUnavailable("Models are unavailable") without a model and
  // foundation::CancellationError when the token is cancelled (before any prediction); a failing
  // prediction's error passes through.
  virtual std::optional<ml::MultiArray> encodeFeatures(const ml::MultiArray& features,
                                                       const foundation::CancellationToken* token = nullptr);
};

}  // namespace Parlatrix

/*
 * Runs the audio-encoder model on log-mel features and reports the shape of what it returns. The
 * feature-value form accepts only a multi-array and hands it to the array form. The array form
 * checks for a model and for cancellation, then runs one prediction under an "EncodeAudio"
 * signpost, and returns the "encoder_output_embeds" array marked read-only. Width and position
 * count are read from axes 1 and 3 of that output's [1, width, 1, positions] shape.
 */
#include "Parlatrix/Core/Audio/AudioEncoder.hpp"

#include "Parlatrix/Core/Audio/ModelFeatureDimension.hpp"
#include "Parlatrix/Core/Audio/SignpostScope.hpp"
#include "Parlatrix/Core/WhisperError.hpp"

namespace Parlatrix {

std::optional<int> AudioEncoder::embedSize() const {
  return modelFeatureDimension(model(), "encoder_output_embeds", FeatureSide::output, 1);
}

std::optional<int> AudioEncoder::sequenceLength() const {
  return modelFeatureDimension(model(), "encoder_output_embeds", FeatureSide::output, 3);
}

std::optional<ml::MultiArray> AudioEncoder::encodeFeatures(const ml::FeatureValue& features,
                                                           const foundation::CancellationToken* token) {
  const ml::MultiArray* array = features.multiArrayPointer();
  if (!array) throw WhisperError::audioProcessingFailed("AudioEncoder input must be a multi-array");
  return encodeFeatures(*array, token);
}

std::optional<ml::MultiArray> AudioEncoder::encodeFeatures(const ml::MultiArray& features,
                                                           const foundation::CancellationToken* token) {
  // The model is read once here and used for both the availability check and the prediction.
  const auto current = model();
  if (!current) throw WhisperError::modelsUnavailable("Models are unavailable");
  // Cancellation is checked before the prediction starts, so a cancelled token costs no model run.
  if (token) token->checkCancellation();
  const SignpostScope signpost("EncodeAudio", Logging::audioEncoding().signposter);
  const ml::DictionaryFeatureProvider input{{"melspectrogram_features", ml::FeatureValue(features)}};
  const auto output = runPrediction(*current, input, {}, token);
  const auto embeddings = output.featureValue("encoder_output_embeds");
  // An output without the embeddings key gives an absent result, not an error.
  if (!embeddings) return std::nullopt;
  // Every decoder step of the window reads it as it is: read-only, a step's kept results know it by its
  // memory instead of comparing it again.
  std::optional<ml::MultiArray> embeds = embeddings->multiArrayValue();
  if (embeds) embeds->makeReadOnly();
  return embeds;
}

}  // namespace Parlatrix

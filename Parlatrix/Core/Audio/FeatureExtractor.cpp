/*
 * Reports feature sizes from the shapes the model declares, and runs the model on one window to
 * get log-mel features.
 */
#include "Parlatrix/Core/Audio/FeatureExtractor.hpp"

#include "Parlatrix/Core/Audio/ModelFeatureDimension.hpp"
#include "Parlatrix/Core/Audio/SignpostScope.hpp"
#include "Parlatrix/Core/WhisperError.hpp"

namespace Parlatrix {

// The mel count is dimension 1 of the [1, mels, 1, frames] output. It is absent when there is no
// model or the dimension is dynamic.
std::optional<int> FeatureExtractor::melCount() const {
  return modelFeatureDimension(model(), "melspectrogram_features", FeatureSide::output, 1);
}

// The window length is dimension 0 of the "audio" input.
std::optional<int> FeatureExtractor::windowSamples() const {
  return modelFeatureDimension(model(), "audio", FeatureSide::input, 0);
}

std::optional<ml::MultiArray> FeatureExtractor::logMelSpectrogram(
    const ml::FeatureValue& audio, const foundation::CancellationToken* token) {
  const ml::MultiArray* samples = audio.multiArrayPointer();
  if (!samples) throw WhisperError::audioProcessingFailed("FeatureExtractor input must be a multi-array");
  // The model is read once, so a model swapped in during the call does not change the one used for
  // this prediction.
  const auto current = model();
  if (!current) throw WhisperError::modelsUnavailable("Models are unavailable");
  if (token) token->checkCancellation();
  // The signpost interval covers the prediction and closes even when the prediction throws.
  const SignpostScope signpost("ExtractAudioFeatures", Logging::featureExtractor().signposter);
  const ml::DictionaryFeatureProvider input{{"audio", ml::FeatureValue(*samples)}};
  const auto output = runPrediction(*current, input, {}, token);
  const auto features = output.featureValue("melspectrogram_features");
  // A prediction that has no "melspectrogram_features" output yields nothing rather than an error.
  if (!features) return std::nullopt;
  return features->multiArrayValue();
}

}  // namespace Parlatrix

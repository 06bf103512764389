/*
 * Presents the mel features to the audio encoder as a feature provider with the single feature
 * melspectrogram_features; any other name yields no value.
 */
#include "Parlatrix/Core/Models/AudioEncoderInput.hpp"

namespace Parlatrix {

AudioEncoderInput::AudioEncoderInput(ml::MultiArray melspectrogram_features_)
    : melspectrogram_features(std::move(melspectrogram_features_)) {}

std::vector<std::string> AudioEncoderInput::featureNames() const {
  return {"melspectrogram_features"};
}

std::optional<ml::FeatureValue> AudioEncoderInput::featureValue(std::string_view name) const {
  if (name == "melspectrogram_features") return ml::FeatureValue(melspectrogram_features);
  return std::nullopt;
}

}  // namespace Parlatrix

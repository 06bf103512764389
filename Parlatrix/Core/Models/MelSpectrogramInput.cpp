/*
 * Wraps the audio window as a feature provider whose only feature is audio; looking up any other
 * name yields no value.
 */
#include "Parlatrix/Core/Models/MelSpectrogramInput.hpp"

namespace Parlatrix {

MelSpectrogramInput::MelSpectrogramInput(ml::MultiArray audio_) : audio(std::move(audio_)) {}

std::vector<std::string> MelSpectrogramInput::featureNames() const {
  return {"audio"};
}

std::optional<ml::FeatureValue> MelSpectrogramInput::featureValue(std::string_view name) const {
  if (name == "audio") return ml::FeatureValue(audio);
  return std::nullopt;
}

}  // namespace Parlatrix

/*
 * Gives typed access to the mel model's result through a shared provider, either the prediction's
 * own or a dictionary holding one array. melspectrogram_features throws transcriptionFailed when
 * the lookup does not find it; the shaped form converts to Float16 only when the type differs.
 */
#include "Parlatrix/Core/Models/MelSpectrogramOutput.hpp"

#include "Parlatrix/Core/Models/ModelOutputAccess.hpp"

namespace Parlatrix {

MelSpectrogramOutput::MelSpectrogramOutput(std::shared_ptr<const ml::FeatureProvider> features)
    : provider_(std::move(features)) {}

MelSpectrogramOutput::MelSpectrogramOutput(ml::MultiArray melspectrogram_features)
    : provider_(std::make_shared<ml::DictionaryFeatureProvider>(
          std::vector<std::pair<std::string, ml::FeatureValue>>{
              {"melspectrogram_features", ml::FeatureValue(melspectrogram_features)}})) {}

ml::MultiArray MelSpectrogramOutput::melspectrogram_features() const {
  return requiredArray(*provider_, "melspectrogram_features");
}
ml::MultiArray MelSpectrogramOutput::melspectrogram_featuresShapedArray() const {
  return asHalf(melspectrogram_features());
}

}  // namespace Parlatrix

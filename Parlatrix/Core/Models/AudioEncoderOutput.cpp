/*
 * Gives typed access to the audio encoder's result through a shared provider, either the
 * prediction's own or a dictionary built from one array. encoder_output_embeds throws
 * transcriptionFailed when the lookup does not find that array, and the shaped form converts to
 * Float16 only when needed.
 */
#include "Parlatrix/Core/Models/AudioEncoderOutput.hpp"

#include "Parlatrix/Core/Models/ModelOutputAccess.hpp"

namespace Parlatrix {

AudioEncoderOutput::AudioEncoderOutput(std::shared_ptr<const ml::FeatureProvider> features)
    : provider_(std::move(features)) {}

AudioEncoderOutput::AudioEncoderOutput(ml::MultiArray encoder_output_embeds)
    : provider_(std::make_shared<ml::DictionaryFeatureProvider>(
          std::vector<std::pair<std::string, ml::FeatureValue>>{
              {"encoder_output_embeds", ml::FeatureValue(encoder_output_embeds)}})) {}

ml::MultiArray AudioEncoderOutput::encoder_output_embeds() const {
  return requiredArray(*provider_, "encoder_output_embeds");
}
ml::MultiArray AudioEncoderOutput::encoder_output_embedsShapedArray() const {
  return asHalf(encoder_output_embeds());
}

}  // namespace Parlatrix

/*
 * Offers the prefill model its two inputs, and featureNames lists them in the order task,
 * language. featureValue matches names exactly and yields no value for anything else.
 */
#include "Parlatrix/Core/Models/TextDecoderCachePrefillInput.hpp"

namespace Parlatrix {

TextDecoderCachePrefillInput::TextDecoderCachePrefillInput(ml::MultiArray task_, ml::MultiArray language_)
    : task(std::move(task_)), language(std::move(language_)) {}

std::vector<std::string> TextDecoderCachePrefillInput::featureNames() const {
  return {"task", "language"};
}

std::optional<ml::FeatureValue> TextDecoderCachePrefillInput::featureValue(std::string_view name) const {
  if (name == "task") return ml::FeatureValue(task);
  if (name == "language") return ml::FeatureValue(language);
  return std::nullopt;
}

}  // namespace Parlatrix

/*
 * Names each task and converts it to and from a JSON object keyed by the task's name.
 */
#include "Parlatrix/Core/DecodingTask.hpp"

namespace Parlatrix {

std::string_view description(DecodingTask task) {
  return task == DecodingTask::transcribe ? "transcribe" : "translate";
}

foundation::Json encodeDecodingTask(DecodingTask task) {
  foundation::Json out = foundation::Json::object();
  out[std::string(description(task))] = foundation::Json::object();
  return out;
}

DecodingTask decodeDecodingTask(const foundation::Json& value) {
  if (!value.is_object()) throw foundation::JsonError("invalid value for \"task\": expected an object");
  int found = 0;
  DecodingTask task = DecodingTask::transcribe;
  // Counts how many case keys appear, and each one found must hold an object. Other keys are
  // ignored, so {"translate": {}, "x": 1} decodes to translate, while {} or an object with both
  // case keys throws.
  for (DecodingTask candidate : allDecodingTasks) {
    auto it = value.find(std::string(description(candidate)));
    if (it == value.end()) continue;
    if (!it->is_object())
      throw foundation::JsonError("invalid value for \"task\": expected an object for the case");
    ++found;
    task = candidate;
  }
  if (found != 1) throw foundation::JsonError("Invalid number of keys found, expected one.");
  return task;
}

}  // namespace Parlatrix

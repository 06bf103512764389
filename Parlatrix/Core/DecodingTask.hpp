#pragma once
// Transcribe or translate. JSON: an object with exactly one key naming the case, whose value is {}.

#include <array>
#include <string_view>

#include "Platform/Foundation/Json.hpp"

namespace Parlatrix {

enum class DecodingTask { transcribe, translate };

constexpr std::array<DecodingTask, 2> allDecodingTasks = {DecodingTask::transcribe, DecodingTask::translate};
std::string_view description(DecodingTask task);
foundation::Json encodeDecodingTask(DecodingTask task);
// Throws JsonError("Invalid number of keys found, expected one.") unless exactly one case key is present.
DecodingTask decodeDecodingTask(const foundation::Json& value);

}  // namespace Parlatrix

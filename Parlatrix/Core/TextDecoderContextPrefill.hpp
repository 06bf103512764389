#pragma once
// The optional prefill model: maps a task and a language to the key/value cache of the prompt start.

#include "Parlatrix/Core/WhisperMLModel.hpp"

namespace Parlatrix {

class TextDecoderContextPrefill : public WhisperMLModel {};

}  // namespace Parlatrix

/*
 * Implements the error's description and the mapping from each error case to its enumerator's own
 * name as text.
 */
#include "Parlatrix/Core/WhisperError.hpp"

#include "Parlatrix/Utilities/Logging.hpp"

namespace Parlatrix {

// Returns a copy of message_, the same text given to runtime_error, so this and what() always
// agree.
std::string WhisperError::errorDescription() const {
  Logging::error(message_);
  return message_;
}

// Each result views a string literal, so it stays valid for the whole program.
std::string_view caseName(WhisperError::Case errorCase) {
  switch (errorCase) {
    case WhisperError::Case::tokenizerUnavailable:
      return "tokenizerUnavailable";
    case WhisperError::Case::modelsUnavailable:
      return "modelsUnavailable";
    case WhisperError::Case::prefillFailed:
      return "prefillFailed";
    case WhisperError::Case::audioProcessingFailed:
      return "audioProcessingFailed";
    case WhisperError::Case::decodingLogitsFailed:
      return "decodingLogitsFailed";
    case WhisperError::Case::segmentingFailed:
      return "segmentingFailed";
    case WhisperError::Case::loadAudioFailed:
      return "loadAudioFailed";
    case WhisperError::Case::prepareDecoderInputsFailed:
      return "prepareDecoderInputsFailed";
    case WhisperError::Case::transcriptionFailed:
      return "transcriptionFailed";
    case WhisperError::Case::decodingFailed:
      return "decodingFailed";
    case WhisperError::Case::microphoneUnavailable:
      return "microphoneUnavailable";
    case WhisperError::Case::initializationError:
      return "initializationError";
  }
  // Reached only when errorCase holds a value outside the twelve enumerators, such as one made by
  // casting an integer.
  return "unknown";
}

}  // namespace Parlatrix

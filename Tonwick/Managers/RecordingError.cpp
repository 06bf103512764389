#include "Tonwick/Managers/RecordingError.hpp"

#include <string>

namespace Tonwick {

std::string_view RecordingError::description(Case c) {
  switch (c) {
    case Case::noSourceSelected:
      return "No audio source selected";
    case Case::invalidSource:
      return "The selected source is not valid";
    case Case::captureSetupFailed:
      return "Failed to setup audio capture";
    case Case::fileCreationFailed:
      return "Failed to create output file";
    case Case::noMicrophoneSelected:
      return "No microphone selected for dual capture";
  }
  return "Failed to setup audio capture";
}

RecordingError::RecordingError(Case c) : std::runtime_error(std::string(description(c))), case_(c) {}

TranscriptSaveError::TranscriptSaveError(const std::string& reason)
    : std::runtime_error("The recording is saved, but its transcript could not be saved: " + reason) {}

}  // namespace Tonwick

/*
 * Gives each device-capture error case its fixed text, which the constructor passes on as what(),
 * so callers can show the message and still switch on errorCase().
 */
#include "Tonwick/Services/Audio/DeviceCaptureError.hpp"

namespace Tonwick {

// description() may run in the base initializer before case_ is set because it is static and reads
// only its argument.
DeviceCaptureError::DeviceCaptureError(Case c) : std::runtime_error(description(c)), case_(c) {}

const char* DeviceCaptureError::description(Case c) {
  switch (c) {
    case Case::engineCreationFailed:
      return "Failed to create audio engine";
    case Case::engineNotConfigured:
      return "Audio engine not configured. Call setupCapture first.";
    case Case::inputNodeUnavailable:
      return "Input node is not available";
    case Case::invalidInputFormat:
      return "Invalid input format from audio device";
    case Case::deviceNotFound:
      return "Audio device not found";
    case Case::deviceEnumerationFailed:
      return "Failed to enumerate audio devices";
    case Case::permissionDenied:
      return "Microphone permission was denied";
    case Case::deviceDisconnected:
      return "The audio device was disconnected";
    case Case::soundServerLost:
      return "The sound server is not available";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Audio device error";
}

}  // namespace Tonwick

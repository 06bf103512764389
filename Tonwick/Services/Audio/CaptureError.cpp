/*
 * Gives each capture error case its fixed text, which the constructor passes on as what(), so
 * callers can show the message and still switch on errorCase().
 */
#include "Tonwick/Services/Audio/CaptureError.hpp"

namespace Tonwick {

// description() may run in the base initializer before case_ is set because it is static and reads
// only its argument.
CaptureError::CaptureError(Case c) : std::runtime_error(description(c)), case_(c) {}

const char* CaptureError::description(Case c) {
  switch (c) {
    case Case::noDisplayAvailable:
      return "No display available for capture";
    case Case::streamCreationFailed:
      return "Failed to create capture stream";
    case Case::streamNotConfigured:
      return "Capture stream not configured. Call setupCapture first.";
    case Case::captureAlreadyRunning:
      return "Capture is already running";
    case Case::permissionDenied:
      return "The sound server refused access to its playback streams";
    case Case::applicationNotPlaying:
      return "The application is not playing any sound";
    case Case::noOutputAvailable:
      return "No sound output available for capture";
    case Case::soundServerLost:
      return "The sound server is not available";
    case Case::captureEnded:
      return "The recorded sound stopped: the application quit or the output was removed";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Capture error";
}

}  // namespace Tonwick

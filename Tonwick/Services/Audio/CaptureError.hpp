#pragma once
// Errors of application and system-audio capture; what() is the user-facing description.

#include <stdexcept>

namespace Tonwick {

class CaptureError : public std::runtime_error {
 public:
  enum class Case {
    noDisplayAvailable,
    streamCreationFailed,
    streamNotConfigured,
    captureAlreadyRunning,
    permissionDenied,
    applicationNotPlaying,  // the application has no playback stream to record
    noOutputAvailable,      // the sound server has no output to record from
    soundServerLost,        // the sound server is not there, or went away while recording
    captureEnded,           // the server ended the recording: the application quit or the output went away
  };

  explicit CaptureError(Case c);
  Case errorCase() const { return case_; }
  static const char* description(Case c);

 private:
  Case case_;
};

}  // namespace Tonwick

#pragma once
// Errors of input-device capture; what() is the user-facing description.

#include <stdexcept>

namespace Tonwick {

class DeviceCaptureError : public std::runtime_error {
 public:
  enum class Case {
    engineCreationFailed,
    engineNotConfigured,
    inputNodeUnavailable,
    invalidInputFormat,
    deviceNotFound,
    deviceEnumerationFailed,
    permissionDenied,
    deviceDisconnected,  // the device went away while recording
    soundServerLost,     // the sound server went away while recording
  };

  explicit DeviceCaptureError(Case c);
  Case errorCase() const { return case_; }
  static const char* description(Case c);

 private:
  Case case_;
};

}  // namespace Tonwick

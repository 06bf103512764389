#pragma once
// Failures of the recording manager itself (set-up of a recording); the capture back-ends and the
// writer report their own error types.

#include <stdexcept>
#include <string>
#include <string_view>

namespace Tonwick {

class RecordingError : public std::runtime_error {
 public:
  enum class Case {
    noSourceSelected,
    invalidSource,
    captureSetupFailed,
    fileCreationFailed,
    noMicrophoneSelected
  };

  explicit RecordingError(Case c);
  Case errorCase() const { return case_; }
  static std::string_view description(Case c);

  friend bool operator==(const RecordingError& a, const RecordingError& b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

// The transcript of a finished recording could not be written beside it (a full disk, a folder in the
// way). The recording itself is saved; the message says so and names the reason.
class TranscriptSaveError : public std::runtime_error {
 public:
  explicit TranscriptSaveError(const std::string& reason);
};

}  // namespace Tonwick

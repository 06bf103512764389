#pragma once
// Failures of the recording manager itself (set-up of a recording); the capture back-ends and the
// writer report their own error types.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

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
  // The transcript kept while the recording ran: its file, and the end of the last words in it (seconds).
  struct Kept {
    std::filesystem::path file;
    double until = 0;
    bool elsewhere = false;  // in another folder than the recording's (its drive was full): named whole
  };
  // `audioProblem`: what already went wrong with the recording's audio (it is said first, and the
  // transcript's failure after it). `kept`: the words that are on the disk all the same, and where.
  explicit TranscriptSaveError(const std::string& reason, const std::string& audioProblem = {},
                               const std::optional<Kept>& kept = std::nullopt);
};

// The output folder cannot take the recording: it cannot be made, a part of its path is a file, or the
// system refuses new files there. The message names the folder and says why in plain words.
// Why `folder` takes no new file, from the error that showed it, in plain words (no full stop).
std::string outputFolderReason(const std::filesystem::path& folder, std::error_code code);

class OutputFolderError : public std::runtime_error {
 public:
  OutputFolderError(const std::filesystem::path& folder, std::error_code code);
  const std::filesystem::path& folder() const { return folder_; }
  std::error_code code() const { return code_; }

 private:
  std::filesystem::path folder_;
  std::error_code code_;
};

// What the disk said when it refused a recording's audio, in plain words without a full stop ("the disk
// is full"); `error` is the errno.
std::string diskProblem(int error);

// The disk refused a recording's audio (full, a size limit, a drive error, the drive gone). The message
// says what and where: "The recording cannot be written: the disk is full (folder "…")."
class RecordingWriteError : public std::runtime_error {
 public:
  RecordingWriteError(const std::filesystem::path& folder, int error);
  int error() const { return error_; }
  // "the disk is full (folder "…")"
  const std::string& reason() const { return reason_; }

 private:
  int error_;
  std::string reason_;
};

// A recording whose audio ended before the user's stop (`stoppedAt`, seconds) because the disk refused
// it, or whose file could not be finished. `kept` is the length the file holds; `reason` is
// RecordingWriteError::reason(). The message says that the audio ended early, when, why and where, and
// what is kept.
class RecordingStoppedEarlyError : public std::runtime_error {
 public:
  RecordingStoppedEarlyError(const std::filesystem::path& file, const std::string& reason,
                             std::optional<double> stoppedAt, double kept, bool finished);
  // The same, and the file that holds its transcript, until when ("… Its transcript until 00:04 is in
  // "Notes.md".").
  RecordingStoppedEarlyError(const RecordingStoppedEarlyError& audio,
                             const TranscriptSaveError::Kept& transcript);
  bool finished() const { return finished_; }
  // The seconds of audio the file holds.
  double kept() const { return kept_; }

 private:
  bool finished_;
  double kept_;
};

// A recording ended without a file holding its sound: nothing reached it, or its file vanished (the
// folder was deleted, the drive unplugged). `cause`, when known, is why (a write or capture failure).
// `notSavedAgain`: its file had no name left at the stop (moved to another drive, or removed) and could
// not be saved again beside its first name; `cause` says why, and `part` names the file that holds what
// could be copied, if any.
class RecordingNotSavedError : public std::runtime_error {
 public:
  enum class Reason { nothingRecorded, fileMissing, notSavedAgain };
  RecordingNotSavedError(Reason reason, const std::filesystem::path& file, const std::string& cause = {},
                         const std::optional<std::filesystem::path>& part = std::nullopt,
                         std::optional<double> partSeconds = std::nullopt);
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// The recording's file had no name left at the stop: it was moved to another drive (a copy, then the
// first name removed: everything recorded after the copy was only in the file Tonwick held) or removed.
// The whole recording is saved again as `file`, a new file beside its first name `first`; `transcript`,
// when known, is the file that holds its transcript. Not a failure: the message says where both are.
class RecordingSavedAgainNotice : public std::runtime_error {
 public:
  RecordingSavedAgainNotice(const std::filesystem::path& first, const std::filesystem::path& file,
                            const std::optional<std::filesystem::path>& transcript = std::nullopt);
  const std::filesystem::path& first() const { return first_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path first_, file_;
};

}  // namespace Tonwick

/*
 * Builds the sentences the user sees for each recording failure and hands each one to
 * std::runtime_error. Each constructor gets its text from a helper in the anonymous namespace and
 * keeps only the fields its accessors return. diskProblem and outputFolderReason turn errno values
 * and error codes into lower-case phrases with no full stop, so callers can set them inside a
 * longer sentence. RecordingWriteError uses diskProblem for both its message and its reason. The
 * second RecordingStoppedEarlyError constructor extends an earlier error's what() with where the
 * transcript is.
 */
#include "Tonwick/Managers/RecordingError.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "Tonwick/Models/TimeTexts.hpp"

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
  // Reached only by a Case value outside the listed enumerators, which then reads as a set-up
  // failure.
  return "Failed to setup audio capture";
}

RecordingError::RecordingError(Case c) : std::runtime_error(std::string(description(c))), case_(c) {}

namespace {
std::string transcriptFailureText(const std::string& reason, const std::string& audioProblem,
                                  const std::optional<TranscriptSaveError::Kept>& kept) {
  // With no kept transcript, the wording depends on whether the audio already failed: alone it
  // says the recording is saved, otherwise it follows the audio's problem with "either".
  if (!kept) {
    return audioProblem.empty() ? "The recording is saved, but its transcript could not be saved: " + reason
                                : audioProblem + " Its transcript could not be saved either: " + reason;
  }
  const std::string words = "its transcript until " + TimeTexts::lengthText(kept->until) + " is in \"" +
                            kept->file.filename().string() + "\"; the rest could not be saved: " + reason;
  // The phrase `words` starts lower-case so it can follow "; ". After an audio problem it must
  // start a new sentence, so " I" replaces its first letter: "its transcript until …" becomes "
  // Its transcript until …".
  return audioProblem.empty() ? "The recording is saved; " + words : audioProblem + " I" + words.substr(1);
}
}  // namespace

TranscriptSaveError::TranscriptSaveError(const std::string& reason, const std::string& audioProblem,
                                         const std::optional<Kept>& kept)
    : std::runtime_error(transcriptFailureText(reason, audioProblem, kept)) {}

std::string diskProblem(int error) {
  switch (error) {
    case ENOSPC:
      return "the disk is full";
    case EDQUOT:
      return "the disk is full (your share of it is used up)";
    case EFBIG:
      return "the file has reached the largest size allowed there";
    case EIO:
      return "the drive reported an error";
    case EROFS:
      return "the drive has become read-only";
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESTALE:
      return "the drive or the folder is gone";
    case EACCES:
    case EPERM:
      return "writing there is no longer allowed";
    default:
      break;
  }
  // Any other errno falls back to the system's own message. Its first letter is lowered so it
  // reads mid-sentence like the phrases above, and an empty message is left as it is.
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// `reason_` is the message without its opening words and full stop, ready for
// RecordingStoppedEarlyError. diskProblem is evaluated twice, once for each string.
RecordingWriteError::RecordingWriteError(const std::filesystem::path& folder, int error)
    : std::runtime_error("The recording cannot be written: " + diskProblem(error) + " (folder \"" +
                         folder.string() + "\")."),
      error_(error),
      reason_(diskProblem(error) + " (folder \"" + folder.string() + "\")") {}

namespace {
std::string stoppedEarlyText(const std::filesystem::path& file, const std::string& reason,
                             std::optional<double> stoppedAt, double kept, bool finished) {
  const std::string name = "\"" + file.filename().string() + "\"";
  // Without `stoppedAt` the audio ran to the stop and only the file's end failed, so no time is
  // named.
  std::string text = stoppedAt ? "The recording stopped early at " + TimeTexts::lengthText(*stoppedAt) + ": "
                               : std::string("The end of the recording could not be written: ");
  text += reason + ".";
  // Three outcomes: a finished file keeps everything up to the stop time. An unfinished file that
  // stopped early gives the kept length separately. An unfinished file with no stop time gives
  // only the kept length.
  if (finished)
    text += " The audio up to then is saved in " + name + ".";
  else if (stoppedAt)
    text += " Its end could not be written: " + TimeTexts::lengthText(kept) + " of audio are kept in " +
            name + ".";
  else
    text += " " + TimeTexts::lengthText(kept) + " of audio are kept in " + name + ".";
  return text;
}
}  // namespace

RecordingStoppedEarlyError::RecordingStoppedEarlyError(const std::filesystem::path& file,
                                                       const std::string& reason,
                                                       std::optional<double> stoppedAt, double kept,
                                                       bool finished)
    : std::runtime_error(stoppedEarlyText(file, reason, stoppedAt, kept, finished)),
      finished_(finished),
      kept_(kept) {}

// The transcript file is named by its file name alone when it sits beside the audio. When
// `elsewhere` is set it is named by its whole path, since it is in another folder.
RecordingStoppedEarlyError::RecordingStoppedEarlyError(const RecordingStoppedEarlyError& audio,
                                                       const TranscriptSaveError::Kept& transcript)
    : std::runtime_error(std::string(audio.what()) + " Its transcript until " +
                         TimeTexts::lengthText(transcript.until) + " is in \"" +
                         (transcript.elsewhere ? transcript.file : transcript.file.filename()).string() +
                         "\"."),
      finished_(audio.finished_),
      kept_(audio.kept_) {}

namespace {

namespace fs = std::filesystem;

// The nearest part of the path that exists but is not a folder.
std::optional<fs::path> fileInTheWay(const fs::path& folder) {
  std::error_code ec;
  // Climbs from the folder towards the root and stops at an empty path or at the root itself. The
  // root is never tested.
  for (fs::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    // The error_code overloads keep a failing check from throwing; exists() then reports false,
    // and the climb goes on.
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace

std::string outputFolderReason(const fs::path& folder, std::error_code code) {
  // Only errno-style categories are matched against the errno names; any other category's value
  // could mean something else, so it falls through to its own message().
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case EACCES:
      case EPERM:
        return "you are not allowed to create files there";
      case EROFS:
        return "it is on a read-only drive";
      case ENOSPC:
      case EDQUOT:
        return "the disk is full";
      case ENAMETOOLONG:
        return "the file name would be too long (try a shorter label)";
      case ENOTDIR:
      case EEXIST:
        // Names the offending file when the climb finds one; otherwise the phrase stays general.
        if (auto file = fileInTheWay(folder)) return "\"" + file->string() + "\" is a file, not a folder";
        return "a part of its path is a file, not a folder";
      case ENOENT: {
        std::error_code ec;
        // ENOENT for a folder that does exist means the name could not be created inside it, not
        // that the folder is missing.
        if (fs::is_directory(folder, ec)) return "the system does not allow files to be created there";
        return "it does not exist and cannot be created";
      }
      default:
        break;
    }
  }
  return code.message();
}

OutputFolderError::OutputFolderError(const fs::path& folder, std::error_code code)
    : std::runtime_error("Cannot save the recording in the folder \"" + folder.string() +
                         "\": " + outputFolderReason(folder, code) + "."),
      folder_(folder),
      code_(code) {}

namespace {
std::string notSavedText(RecordingNotSavedError::Reason reason, const fs::path& file,
                         const std::string& cause, const std::optional<fs::path>& part,
                         std::optional<double> partSeconds) {
  using Reason = RecordingNotSavedError::Reason;
  switch (reason) {
    case Reason::fileMissing:
      return "The recording was not saved: its file \"" + file.string() +
             "\" is gone (was the folder deleted or the drive removed?)";
    case Reason::notSavedAgain: {
      // Part of it saved: said as such, not as a recording that was not saved.
      std::string text =
          std::string(part ? "Only part of the recording was saved" : "The recording was not saved") +
          ": its file \"" + file.string() +
          "\" was moved to another drive or removed while it recorded, and it could not be "
          "saved again" +
          (part ? " whole" : "") + " in \"" + file.parent_path().string() + "\": " + cause;
      if (part) {
        // A part file in the recording's own folder is named by its file name; one elsewhere is
        // named by its full path.
        text += ". What could be copied is in \"" +
                (part->parent_path() == file.parent_path() ? part->filename() : *part).string() + "\"";
        // Finished to what it holds, or by the next start.
        if (!partSeconds)
          text += ", finished at the next start";
        else if (*partSeconds < 1)
          text += ": less than the first second of the recording";
        else
          text += ": the first " + TimeTexts::lengthText(*partSeconds) + " of the recording";
      }
      return text;
    }
    // Falls out of the switch to the shared "Nothing was recorded" text below.
    case Reason::nothingRecorded:
      break;
  }
  // An empty cause means no failure was reported, so the text says no sound arrived before the
  // stop.
  return "Nothing was recorded" +
         (cause.empty() ? std::string(": no sound arrived before the stop") : ": " + cause);
}
}  // namespace

RecordingNotSavedError::RecordingNotSavedError(Reason reason, const fs::path& file, const std::string& cause,
                                               const std::optional<fs::path>& part,
                                               std::optional<double> partSeconds)
    : std::runtime_error(notSavedText(reason, file, cause, part, partSeconds)), reason_(reason) {}

RecordingSavedAgainNotice::RecordingSavedAgainNotice(const fs::path& first, const fs::path& file,
                                                     const std::optional<fs::path>& transcript)
    : std::runtime_error(
          "The recording's file \"" + first.filename().string() +
          "\" was moved to another drive or removed while it recorded. The whole recording is "
          "saved again as \"" +
          file.filename().string() + "\" in \"" + file.parent_path().string() + "\"" +
          (transcript ? ", its transcript as \"" + transcript->filename().string() + "\"" : "") + "."),
      first_(first),
      file_(file) {}

}  // namespace Tonwick

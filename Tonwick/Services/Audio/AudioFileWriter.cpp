/*
 * Writes one recording through an AudioFileSink and runs the writes and the close one at a time on
 * the writer's serial queue. The sink, the created_ stamp and the closed_ stamp are changed only
 * inside writeQueue_.sync. open() validates the spec first, then creates the folder, the file and
 * the stamp of the file as created. A close that fails is followed by finishing what reached the
 * disk, and the seconds kept are recorded. Comparing the device and inode at close with those at
 * creation decides whether isOwnUnchangedFile can answer true. finishUnfinishedRecordings works
 * separately: it writes one session-log line for each file left by an earlier run.
 */
#include "Tonwick/Services/Audio/AudioFileWriter.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/UnfinishedFile.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"
#include "Tonwick/Models/TimeTexts.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"

namespace Tonwick {
namespace {

void print(const std::string& text) {
  Console::print("[Tonwick] " + text);
}

// Who and what the file at `path` is now; nothing when it cannot be told.
template <typename Stamp>
std::optional<Stamp> stampOf(const std::filesystem::path& path) {
  // lstat does not follow links, so a symbolic link at the path gives no stamp, just as any file
  // that is not regular does. Times become nanoseconds: 2 s and 5 ns give 2000000005.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return Stamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size), ns(st.st_mtim),
               ns(st.st_ctim)};
}

FileWriterError translate(const audio::AudioFileError& e) {
  using Kind = audio::AudioFileError::Kind;
  // The starting value covers any kind that the switch does not name. The platform's message is
  // always attached as the detail.
  FileWriterError error = FileWriterError::unsupportedFormat();
  switch (e.kind()) {
    case Kind::unsupported:
      error = FileWriterError::unsupportedFormat();
      break;
    case Kind::creation:
      error = FileWriterError::fileCreationFailed(e.status());
      break;
    case Kind::configuration:
      error = FileWriterError::formatConfigurationFailed(e.status());
      break;
    case Kind::write:
      error = FileWriterError::writeFailed(e.status());
      break;
    case Kind::invalidBuffer:
      error = FileWriterError::invalidBuffer();
      break;
    case Kind::notOpen:
      error = FileWriterError::fileNotOpen();
      break;
  }
  error.withDetail(e.what());
  return error;
}

}  // namespace

audio::AudioFileSpec AudioFileWriter::fileSpec(const AudioFormatConfig& config) {
  audio::AudioFileSpec spec;
  // The rate and channel count are set for every format. AAC sets no encoding and passes the bit
  // rate on; for WAV and FLAC the bit rate is left as it is.
  spec.sampleRate = rawValue(config.sampleRate);
  spec.channelCount = channelCount(config.channels);
  switch (config.fileFormat) {
    case AudioFileFormat::wav:
      spec.type = audio::AudioFileType::wav;
      // 32-bit WAV is floating point, 16 and 24 are integer.
      spec.encoding = config.bitDepth == BitDepth::bit16   ? audio::SampleEncoding::int16
                      : config.bitDepth == BitDepth::bit24 ? audio::SampleEncoding::int24
                                                           : audio::SampleEncoding::float32;
      break;
    case AudioFileFormat::flac:
      spec.type = audio::AudioFileType::flac;
      // FLAC has no float encoding, so its 32-bit choice is int32 where WAV's is float32.
      spec.encoding = config.bitDepth == BitDepth::bit16   ? audio::SampleEncoding::int16
                      : config.bitDepth == BitDepth::bit24 ? audio::SampleEncoding::int24
                                                           : audio::SampleEncoding::int32;
      break;
    case AudioFileFormat::aac:
      spec.type = audio::AudioFileType::m4a;
      spec.bitRate = config.bitRate;
      break;
  }
  return spec;
}

AudioFileWriter::AudioFileWriter(std::filesystem::path outputPath, AudioFormatConfig formatConfig)
    : outputPath_(std::move(outputPath)), formatConfig_(formatConfig) {}

AudioFileWriter::~AudioFileWriter() {
  // A writer dropped without close() still leaves a whole file; one already closed only logs again.
  close();
}

bool AudioFileWriter::canWrite(const AudioFormatConfig& config) {
  try {
    // Only validates; nothing is created on disk.
    audio::AudioFileSink::validate(fileSpec(config));
    return true;
  } catch (const audio::AudioFileError&) {
    return false;
  }
}

void AudioFileWriter::open() {
  if (isOpen_) return;
  print("Opening file: " + outputPath_.string());
  print("Format: " + std::string(rawValue(formatConfig_.fileFormat)) +
        ", SampleRate: " + foundation::formatDouble(rawValue(formatConfig_.sampleRate)) +
        ", BitDepth: " + std::to_string(rawValue(formatConfig_.bitDepth)));
  const audio::AudioFileSpec spec = fileSpec(formatConfig_);
  // For AAC, several of the progress messages below are left out.
  const bool isAAC = formatConfig_.fileFormat == AudioFileFormat::aac;
  try {
    // Refuse what no encoder can write before anything is created.
    audio::AudioFileSink::validate(spec);
  } catch (const audio::AudioFileError& e) {
    throw translate(e);
  }
  const auto folder = outputPath_.parent_path();
  if (!folder.empty()) {
    // A failure goes to the caller as the file system reported it.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // create_directories reports no error for a folder that already exists. A path that exists but
    // is not a folder passes it, so is_directory is checked too. An error from that check is kept
    // rather than replaced.
    if (!ec && !std::filesystem::is_directory(folder, ec) && !ec)
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) throw std::filesystem::filesystem_error("cannot create directory", folder, ec);
    if (!isAAC) print("Created directory: " + folder.string());
  }
  try {
    // The sink is built outside the queue, and only its handover happens on the queue. Resetting
    // closed_ makes isOwnUnchangedFile false from now until the next close.
    auto file = std::make_unique<audio::AudioFileSink>(outputPath_, spec);
    writeQueue_.sync([&] {
      file_ = std::move(file);
      created_ = stampOf<FileStamp>(outputPath_);
      closed_.reset();
    });
  } catch (const audio::AudioFileError& e) {
    FileWriterError error = translate(e);
    if (!isAAC)
      print("The file writer could not create the file: " + std::string(error.what()) + " (" +
            error.detail() + ")");
    throw error;
  }
  if (!isAAC) print("File created");
  // Set only after the file exists, so a throw above leaves the writer closed and a later open()
  // tries again.
  isOpen_ = true;
  print("File opened successfully");
}

void AudioFileWriter::write(const audio::PCMBuffer& buffer) {
  writeQueue_.sync([&] { writeOnQueue(buffer); });
}

void AudioFileWriter::writeOnQueue(const audio::PCMBuffer& buffer) {
  if (!file_) throw FileWriterError::fileNotOpen();
  if (samplesWritten_ == 0 && formatConfig_.fileFormat != AudioFileFormat::aac) {
    print("First write - Buffer format: " + buffer.format().description());
    print("First write - File processing format: " + file_->processingFormat().description());
  }
  try {
    file_->write(buffer);
  } catch (const audio::AudioFileError& e) {
    throw translate(e);
  }
  // Counts frames, and only after a successful write. Progress is logged only when the total lands
  // exactly on a multiple of 100000. With 1024-frame buffers that happens every 3125 buffers
  // (3200000 frames).
  const std::int64_t total = samplesWritten_ += buffer.frameLength();
  if (total % 100000 == 0) {
    print("Progress: " + std::to_string(total) + " samples written");
  }
}

void AudioFileWriter::close() {
  // close and write go through the same queue, so closing never interleaves with a write.
  writeQueue_.sync([&] { closeOnQueue(); });
}

void AudioFileWriter::closeOnQueue() {
  // A second call finds no sink and only checks and logs the file again.
  print("Closing file with " + std::to_string(samplesWritten_.load()) + " samples");
  std::filesystem::path shown = outputPath_;  // where the file is, as far as this writer knows
  bool unfinished = false;
  if (file_) {
    // A positive status is an errno and is reported through strerror; any other non-zero status is
    // reported as an encoder failure.
    if (const std::int32_t status = file_->close(); status != 0) {
      closeFailure_ = status;
      print("WARNING: The file could not be finished: " +
            std::string(status > 0 ? std::strerror(status) : "the encoder failed"));
      // What reached the disk is made whole now, as the next start would: cutting a torn end or setting
      // the header's length needs no room. It is the file this writer created, wherever it is now.
      const audio::FinishedFile kept = file_->finishAfterFailedClose();
      // None when the finishing found not one frame of audio in it. Else what decodes; when its length
      // cannot be read back (a header without one, a read that failed), about what was written: the
      // audio is still on the disk either way.
      keptSeconds_ = kept.holdsNoAudio ? 0.0
                     : kept.readable && kept.seconds > 0
                         ? kept.seconds
                         : double(samplesWritten_.load()) / rawValue(formatConfig_.sampleRate);
      // From here on, the checks below look at the place where the finishing left the file.
      shown = kept.file;
      unfinished = !kept.finished();
      if (kept.outcome == audio::FinishedFile::Outcome::notYet) {
        print("WARNING: The file could not be finished yet: " + kept.problem +
              (kept.markerKept ? "; Tonwick tries again at its next start" : "; it is left as it is"));
      } else if (kept.outcome == audio::FinishedFile::Outcome::leftAsItIs) {
        print("WARNING: The file is left as it is: " + kept.problem);
      } else if (!kept.problem.empty()) {
        print("WARNING: The length of the file could not be read back: " + kept.problem);
      }
    }
    // The sink is released before the stamp is taken, so the size and times are those of the
    // closed file.
    file_.reset();
    // As this writer leaves it, when it is still the file it created.
    const auto now = stampOf<FileStamp>(outputPath_);
    // A different device or inode means the path now names another file; closed_ then stays empty,
    // and isOwnUnchangedFile stays false.
    if (created_ && now && now->device == created_->device && now->inode == created_->inode) closed_ = now;
  }
  isOpen_ = false;

  std::error_code ec;
  // exists() returns false when it fails with an error too, so such a file is reported as missing.
  if (!std::filesystem::exists(shown, ec)) {
    print("WARNING: File does not exist after closing: " + shown.string());
    return;
  }
  const auto size = std::filesystem::file_size(shown, ec);
  if (ec) {
    print("Could not get file attributes: " + ec.message());
    return;
  }
  // closeFailure_ persists, so a later close() of the same writer prints the same label again.
  print((unfinished      ? "File kept unfinished: "
         : closeFailure_ ? "File finished: "
                         : "File saved successfully: ") +
        shown.filename().string());
  print("File size: " + std::to_string(static_cast<std::int64_t>(size)) + " bytes");
  print("Full path: " + shown.string());
}

bool AudioFileWriter::isOwnUnchangedFile() {
  bool unchanged = false;
  // All five stamp fields must match, so a file that was resized, touched, replaced or removed
  // gives false. It runs on the queue so it cannot see a close halfway done.
  writeQueue_.sync([&] { unchanged = !file_ && closed_ && stampOf<FileStamp>(outputPath_) == closed_; });
  return unchanged;
}

std::vector<std::filesystem::path> AudioFileWriter::finishUnfinishedRecordings(
    const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  // Every file returned is listed, whatever its outcome.
  for (const audio::FinishedFile& file : audio::finishUnfinishedFiles(folder)) {
    found.push_back(file.file);
    const std::string name = "\"" + file.file.filename().string() + "\"";
    using Outcome = audio::FinishedFile::Outcome;
    // notYet is always a warning, even when the file is readable. A file left as it is that cannot
    // be read falls through to the error line at the end.
    if (file.outcome == Outcome::notYet) {
      SessionLogger::shared().log(LogLevel::warn, "Recording",
                                  "The recording " + name + ", left unfinished when Tonwick stopped, " +
                                      "could not be finished yet: " + file.problem +
                                      ". Nothing of it was changed; Tonwick tries again at its next start");
    } else if (file.outcome == Outcome::leftAsItIs && file.readable) {
      SessionLogger::shared().log(LogLevel::warn, "Recording",
                                  "The recording " + name + ", left unfinished when Tonwick stopped, " +
                                      "is left as it is: " + file.problem + "; " +
                                      TimeTexts::lengthText(file.seconds) + " of audio play");
    } else if (file.readable) {
      const std::string length = TimeTexts::lengthText(file.seconds);
      // A file that needed repair is a warning; one that was already whole is only info.
      SessionLogger::shared().log(
          file.repaired ? LogLevel::warn : LogLevel::info, "Recording",
          (file.repaired ? "Finished the recording " + name + ", left unfinished when Tonwick stopped: "
                         : "The recording " + name + ", left open when Tonwick stopped, is whole: ") +
              length + " of audio kept");
    } else {
      SessionLogger::shared().log(LogLevel::error, "Recording",
                                  "The recording " + name + ", left unfinished when Tonwick stopped, " +
                                      "cannot be finished: " + file.problem);
    }
  }
  return found;
}

}  // namespace Tonwick

#pragma once
// An encoded audio file being written: WAV or FLAC (libsndfile, libFLAC for 32-bit FLAC) or AAC in an
// MPEG-4 file (FFmpeg). It takes non-interleaved float32 buffers at exactly the file's rate and channel
// count and finishes the file on close(), on destruction, or when the process is told to exit
// (finishOpenWritersForExit). About once a second of audio what was written is made durable (header
// sizes, fragments, the bytes on the disk), so a kill, a crash or a power cut loses at most about a
// second; a hidden marker beside the file says it is being written until it is finished (see
// UnfinishedFile.hpp). Thread-safe: writes and close are serialised.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Platform/Audio/AudioFileSpec.hpp"
#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/UnfinishedFile.hpp"

namespace audio {

class AudioFileBackend;

class AudioFileSink {
 public:
  // Creates the folder and the file and starts the encoder. Throws AudioFileError: `unsupported` for a
  // combination the encoder cannot produce (checked before anything is created), else `creation` or
  // `configuration`; a failed open leaves no file behind.
  AudioFileSink(std::filesystem::path path, const AudioFileSpec& spec);
  ~AudioFileSink();

  // Throws AudioFileError(unsupported) when no file of this kind can be written; touches nothing.
  static void validate(const AudioFileSpec& spec);
  AudioFileSink(const AudioFileSink&) = delete;
  AudioFileSink& operator=(const AudioFileSink&) = delete;

  // Appends a buffer. Throws AudioFileError: `invalidBuffer` for another rate, channel count or layout
  // than processingFormat(); `notOpen` after close; `write` with the errno when the disk refuses.
  void write(const PCMBuffer& buffer);

  // Finishes the file. Idempotent; never throws. Returns 0, or the status of a failure while finishing
  // (also of a write that failed earlier, as on a full disk: the encoder could not write the file's end).
  // A file that could not be finished keeps its marker, still held by this sink.
  std::int32_t close();
  // After a close that failed: finishes what reached the disk as the next start would (a torn end cut,
  // the header's length set), while this sink still holds the marker. It works on the file this sink
  // created, held open since, wherever its name is now (renamed or moved while it was written); a file
  // that took its first name meanwhile is never touched. The result names the file where it is now. The
  // marker goes, unless the file could not be finished now and is still at its first name: then it
  // stays for the next start (markerKept). Never throws.
  FinishedFile finishAfterFailedClose();

  bool isOpen() const;
  std::int64_t framesWritten() const;
  const std::filesystem::path& path() const { return path_; }
  const AudioFileSpec& spec() const { return spec_; }
  // Non-interleaved float32 at the file's rate and channel count.
  const Format& processingFormat() const { return processingFormat_; }

 private:
  std::filesystem::path path_;
  AudioFileSpec spec_;
  Format processingFormat_;
  mutable std::mutex mutex_;
  std::unique_ptr<AudioFileBackend> backend_;
  std::unique_ptr<UnfinishedMarker> marker_;
  int file_ = -1;                         // the file it created (a path descriptor)
  std::uint64_t device_ = 0, inode_ = 0;  // and who it is
  std::int64_t framesWritten_ = 0;
  std::int64_t sinceCheckpoint_ = 0;
};

}  // namespace audio

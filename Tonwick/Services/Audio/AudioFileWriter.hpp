#pragma once
// Turns the PCM buffers of one recording into one audio file (WAV, FLAC or AAC in .m4a).
// Created with the output path and the recording's format; open() before the first buffer, write()
// every buffer (32-bit float, non-interleaved, the file's rate and channel count), close() at the end.
// Destruction closes too, and audio::finishOpenWritersForExit() finishes the file when the process is
// told to stop.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Audio/AudioFileSpec.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Tonwick/Models/AudioFormatConfig.hpp"
#include "Tonwick/Services/Audio/FileWriterError.hpp"

namespace Tonwick {

class AudioFileWriter {
 public:
  // Nothing touches the disk here.
  AudioFileWriter(std::filesystem::path outputPath, AudioFormatConfig formatConfig);
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  // Creates the folder and the file and starts the encoder; does nothing when already open.
  // A folder that cannot be created throws std::filesystem::filesystem_error as the file system reported
  // it. Otherwise throws FileWriterError: unsupportedFormat for a combination no encoder can write (nothing
  // is created), fileCreationFailed / formatConfigurationFailed with the status (no file is left behind).
  void open();

  // Appends one buffer, synchronously on the writer's queue. Throws FileWriterError: invalidBuffer for a
  // buffer of another rate, channel count or layout; fileNotOpen when the file is not open; writeFailed
  // with the status (ENOSPC for a full disk) when the disk refuses. A failed write counts nothing.
  void write(const audio::PCMBuffer& buffer);

  // Finishes the file and logs what is on disk. Never throws; safe to call again (it then finds nothing to
  // finish and only logs again). Destruction calls it too, also after an explicit close.
  void close();
  // Why the file could not be finished (a full disk or a drive error while its end was written): the
  // system's errno, 0 when it was finished. What was written before stays readable up to about the last
  // second, and is made whole at once where it can be (keptSeconds()).
  std::int32_t closeFailure() const { return closeFailure_.load(); }
  // After a close that failed: the seconds of audio the file holds once what could be saved of it is made
  // whole (a torn last fragment or frame dropped, the header's sizes set). When that cannot be read back
  // from the file, the seconds this writer was handed and wrote. 0 only when that finishing walked the
  // file and found not one frame of audio in it (a disk that filled before the first was stored).
  double keptSeconds() const { return keptSeconds_.load(); }
  // True when the file at outputPath() is the one this writer created, and nothing changed, moved or
  // replaced it since the writer closed it (same file, size and times). False when it cannot be told,
  // and while it is open.
  bool isOwnUnchangedFile();

  // Finishes the recordings in `folder` that an earlier run left unfinished (it was killed, crashed or
  // lost power while writing them) and says so in the session log. Returns the files it found.
  static std::vector<std::filesystem::path> finishUnfinishedRecordings(const std::filesystem::path& folder);

  bool isOpen() const { return isOpen_.load(); }
  std::int64_t samplesWritten() const { return samplesWritten_.load(); }
  const std::filesystem::path& outputPath() const { return outputPath_; }
  const AudioFormatConfig& formatConfig() const { return formatConfig_; }

  // The encoder settings a configuration maps to.
  static audio::AudioFileSpec fileSpec(const AudioFormatConfig& config);
  // True when an encoder can write this format (AAC, for one, takes no rate above 96 kHz).
  static bool canWrite(const AudioFormatConfig& config);

 private:
  void writeOnQueue(const audio::PCMBuffer& buffer);
  void closeOnQueue();

  std::filesystem::path outputPath_;
  AudioFormatConfig formatConfig_;
  std::atomic<std::int64_t> samplesWritten_{0};
  std::atomic<bool> isOpen_{false};
  std::atomic<std::int32_t> closeFailure_{0};
  std::atomic<double> keptSeconds_{0};
  std::unique_ptr<audio::AudioFileSink> file_;
  // The file this writer created, as it left it at its close. On the writer's queue only.
  struct FileStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = -1, modified = 0, changed = 0;  // modified, changed: ns
    bool operator==(const FileStamp&) const = default;
  };
  std::optional<FileStamp> created_;
  std::optional<FileStamp> closed_;
  foundation::SerialQueue writeQueue_{"com.tonwick.filewriter"};
};

}  // namespace Tonwick

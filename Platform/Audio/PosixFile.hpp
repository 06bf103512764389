#pragma once
// A file descriptor opened for writing, with the errno of its last failure kept for error reports.
// The encoders write through it so that a full disk is reported as ENOSPC instead of a library code.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace audio {

class PosixFile {
 public:
  // Creates or truncates `path` (mode 0644 less the umask). Throws AudioFileError(creation, errno).
  explicit PosixFile(const std::filesystem::path& path);
  ~PosixFile();
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Writes everything or returns the bytes written before a failure (then lastError() is set).
  std::size_t write(const void* data, std::size_t bytes);
  std::size_t read(void* data, std::size_t bytes);
  // lseek; -1 on failure.
  std::int64_t seek(std::int64_t offset, int whence);
  std::int64_t tell();
  std::int64_t length();
  // fdatasync: what was written survives a power cut. Failures are kept in lastError() only.
  void syncData();
  // fsync then close; returns false (lastError() set) when either fails. Idempotent.
  bool close();

  int lastError() const { return lastError_; }
  // The errno of the first write that failed, 0 while every write reached the file. An encoder that
  // reports success after such a failure has not finished the file.
  int writeError() const { return writeError_; }
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  int lastError_ = 0;
  int writeError_ = 0;
};

// Creates the folder that will hold `file` with its parents. Throws AudioFileError(creation, errno).
void createParentDirectory(const std::filesystem::path& file);

}  // namespace audio

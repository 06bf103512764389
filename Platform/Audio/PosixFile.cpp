/*
 * Wraps a write-only POSIX descriptor. Reads and writes loop over partial transfers and retry on
 * EINTR. Each failure stores its errno in lastError_, and the first failed write is also kept in
 * writeError_. close() fsyncs before closing and sets the descriptor to -1, so the destructor's
 * later call does nothing.
 */
#include "Platform/Audio/PosixFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Platform/Audio/AudioFileError.hpp"

namespace audio {

PosixFile::PosixFile(const std::filesystem::path& path) {
  // O_TRUNC empties an existing file, and O_CLOEXEC keeps the descriptor out of child processes.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    const int e = errno;
    throw AudioFileError(AudioFileError::Kind::creation, e,
                         "cannot create " + path.string() + ": " + std::strerror(e));
  }
}

PosixFile::~PosixFile() {
  close();
}

std::size_t PosixFile::write(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(fd_, p + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      lastError_ = errno;
      // Only the first failure is kept here; later failures update lastError_ alone.
      if (!writeError_) writeError_ = errno;
      break;
    }
    // A write that moves zero bytes is reported as ENOSPC, which also stops the loop from
    // spinning.
    if (n == 0) {
      lastError_ = ENOSPC;
      if (!writeError_) writeError_ = ENOSPC;
      break;
    }
    done += std::size_t(n);
  }
  return done;
}

std::size_t PosixFile::read(void* data, std::size_t bytes) {
  auto* p = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::read(fd_, p + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is end of file: the short count is returned and lastError_ is left unchanged.
    if (n <= 0) {
      if (n < 0) lastError_ = errno;
      break;
    }
    done += std::size_t(n);
  }
  return done;
}

std::int64_t PosixFile::seek(std::int64_t offset, int whence) {
  const off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) lastError_ = errno;
  return r;
}

std::int64_t PosixFile::tell() {
  return ::lseek(fd_, 0, SEEK_CUR);
}

std::int64_t PosixFile::length() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

void PosixFile::syncData() {
  if (fd_ >= 0 && ::fdatasync(fd_) != 0 && errno != EINVAL) lastError_ = errno;
}

bool PosixFile::close() {
  if (fd_ < 0) return true;
  bool ok = true;
  // EINVAL, from a descriptor that cannot be synced, does not count as a failure.
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    lastError_ = errno;
    ok = false;
  }
  if (::close(fd_) != 0) {
    lastError_ = errno;
    ok = false;
  }
  // The descriptor is dropped even when close fails, so it is never closed twice.
  fd_ = -1;
  return ok;
}

void createParentDirectory(const std::filesystem::path& file) {
  const auto folder = file.parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    // When no error was reported but the path is not a folder, ENOTDIR is reported.
    const int e = ec ? ec.value() : ENOTDIR;
    throw AudioFileError(AudioFileError::Kind::creation, e,
                         "cannot create folder " + folder.string() + ": " + std::strerror(e));
  }
}

}  // namespace audio

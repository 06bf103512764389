/*
 * Converts an audio file into mono float samples at a target rate, spools them into a private
 * temporary file, and memory-maps that file read-only as a sample source. The in-memory array
 * source and the disk-backed source share a single clipping rule for copies. makeDiskBackedSource
 * pushes the file through the converter pump block by block, appends each converted block to the
 * file, then flushes, closes and maps it. The file is removed on any failure; once a source has
 * been handed out, only cleanup() removes it. Copies of a disk-backed source share one mapping and
 * unmap it when the last copy goes.
 */
#include "Sonarch/Shared/StreamingAudioSampleSource.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Sonarch/Shared/ConverterPump.hpp"

namespace Sonarch {
namespace fs = std::filesystem;

namespace {

// Frames per read from the source file; this also sizes the output buffer below.
constexpr std::uint32_t inputFrames = 16384;

// The clipping rule shared by both sources; `read(first, n, to)` copies n samples from sample `first`.
template <class Read>
void copyClipped(std::int64_t sampleCount, float* destination, std::int64_t offset, std::int64_t count,
                 Read&& read) {
  // Positions outside the source leave the destination untouched, and nothing is zero-filled. With
  // 100 samples, offset -3 and count 10: skip is 3 and n is 7, so destination[3..9] receive
  // samples 0..6.
  if (count < 1 || sampleCount == 0) return;
  std::int64_t skip = 0;
  if (offset < 0) {
    skip = -offset;  // destination positions before the first sample stay untouched
    offset = 0;
    if (skip >= count) return;
  }
  if (offset >= sampleCount) return;
  // With 100 samples, offset 95 and count 10, n is 5: destination[0..4] are filled and [5..9] are
  // left as they were.
  const std::int64_t n = std::min(count - skip, sampleCount - offset);
  read(offset, n, destination + skip);
}

// Owns a write-only descriptor for the spool file and closes it on destruction unless
// flushAndClose has already done so.
class WriteHandle {
 public:
  explicit WriteHandle(const fs::path& path) {
    // O_EXCL makes an existing file at this path an error rather than something to overwrite; 0600
    // keeps the file readable only by its owner.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0)
      throw StreamingAudioError::processingFailed("Failed to create temporary audio buffer at " +
                                                  path.string());
  }
  ~WriteHandle() { close(); }
  WriteHandle(const WriteHandle&) = delete;
  WriteHandle& operator=(const WriteHandle&) = delete;

  // Loops because write may accept only part of the buffer; EINTR is retried, while an error or a
  // zero-byte write throws.
  void append(const void* data, std::size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
      const ssize_t n = ::write(fd_, p, bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw std::system_error(errno, std::generic_category(), "Failed to write the temporary audio buffer");
      p += n;
      bytes -= static_cast<std::size_t>(n);
    }
  }
  void flushAndClose() {
    // EINVAL is tolerated because it comes from descriptors that do not support syncing; any other
    // failure throws before the close.
    if (::fsync(fd_) != 0 && errno != EINVAL)
      throw std::system_error(errno, std::generic_category(), "Failed to flush the temporary audio buffer");
    // fd_ is cleared before close, so the destructor does not close a second time even when close
    // throws.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
      throw std::system_error(errno, std::generic_category(), "Failed to close the temporary audio buffer");
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Removes the file unless released: every failure of the factory leaves nothing behind.
class RemoveOnFailure {
 public:
  // Must be declared before the WriteHandle so it is destroyed after it, which removes the file
  // only once its descriptor is closed.
  explicit RemoveOnFailure(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnFailure() {
    if (!released_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  void release() { released_ = true; }

 private:
  fs::path path_;
  bool released_ = false;
};

}  // namespace

// A read-only mapping of the whole file; data stays null for an empty file, and then munmap is
// never called.
struct DiskBackedAudioSampleSource::Mapping {
  const std::byte* data = nullptr;
  std::size_t bytes = 0;
  ~Mapping() {
    if (data != nullptr) ::munmap(const_cast<std::byte*>(data), bytes);
  }
};

// memmove copies straight out of the shared sample vector, with the bounds already clipped by
// copyClipped.
void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  copyClipped(sampleCount(), destination, offset, count, [&](std::int64_t first, std::int64_t n, float* to) {
    std::memmove(to, samples_->data() + first, static_cast<std::size_t>(n) * sizeof(float));
  });
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(fs::path fileURL) : fileURL_(std::move(fileURL)) {
  const int fd = ::open(fileURL_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + fileURL_.string());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "Cannot read the size of " + fileURL_.string());
  }
  // The mapping is held by shared_ptr, so copies of the source share it and the pages stay mapped
  // until the last copy is gone.
  auto mapping = std::make_shared<Mapping>();
  mapping->bytes = static_cast<std::size_t>(info.st_size);
  // mmap is skipped for a zero-length file; sampleCount is then 0, so copyClipped returns before
  // touching the null data.
  if (mapping->bytes > 0) {
    void* address = ::mmap(nullptr, mapping->bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "Cannot map " + fileURL_.string());
    }
    mapping->data = static_cast<const std::byte*>(address);
  }
  ::close(fd);
  // Integer division drops any trailing bytes that do not fill a whole sample.
  sampleCount_ = static_cast<std::int64_t>(mapping->bytes) / floatStride;
  mappedData_ = std::move(mapping);
}

// Reports the file size taken at construction, including any trailing partial sample.
std::int64_t DiskBackedAudioSampleSource::mappedByteCount() const {
  return static_cast<std::int64_t>(mappedData_->bytes);
}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                              std::int64_t count) const {
  copyClipped(sampleCount_, destination, offset, count, [&](std::int64_t first, std::int64_t n, float* to) {
    std::memmove(to, mappedData_->data + first * floatStride, static_cast<std::size_t>(n * floatStride));
  });
}

// Ignores errors, so it is harmless when the file is already gone; the mapping itself stays valid
// until it is released.
void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ec;
  fs::remove(fileURL_, ec);
}

// "Input" with 16384 frames becomes "Failed to allocate input buffer (16384 frames)".
StreamingAudioError StreamingAudioError::failedToAllocateBuffer(const std::string& label,
                                                                std::uint64_t requestedFrames) {
  std::string lower = label;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return processingFailed("Failed to allocate " + lower + " buffer (" + std::to_string(requestedFrames) +
                          " frames)");
}

fs::path StreamingAudioSourceFactory::makeTemporaryURL() {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  // When no temp directory can be found, /tmp is used; the UUID in the name keeps concurrent
  // conversions from colliding.
  if (ec) folder = "/tmp";
  return folder / ("sonarch-streaming-" + foundation::makeUuid() + ".raw");
}

StreamingAudioSourceFactory::Result StreamingAudioSourceFactory::makeDiskBackedSource(
    const fs::path& audioFile, int targetSampleRate) const {
  const auto start = std::chrono::steady_clock::now();
  const fs::path file = makeTemporaryURL();
  // fs::remove with an error_code also copes with the case where the file was never created, for
  // instance when the reader or the rate check throws before the WriteHandle exists.
  RemoveOnFailure removal(file);
  try {
    audio::AudioFileReader reader(audioFile);
    const audio::Format input = reader.processingFormat();
    // Checked after the reader opens, so an unreadable file is reported first; a zero rate would
    // also divide by zero in the cap computation.
    if (targetSampleRate <= 0)
      throw StreamingAudioError::processingFailed("Unsupported target sample rate " +
                                                  std::to_string(targetSampleRate));
    const audio::Format output = audio::Format::standard(targetSampleRate, 1);

    WriteHandle handle(file);
    std::unique_ptr<audio::AudioConverter> converter;
    try {
      converter = std::make_unique<audio::AudioConverter>(input, output);
    } catch (const std::exception&) {
      throw StreamingAudioError::processingFailed("Unsupported audio format " + input.description() +
                                                  "; failed to create converter");
    }
    logger_.debug("Streaming conversion " + foundation::formatDouble(input.sampleRate()) + "Hz\u00D7" +
                  std::to_string(input.channelCount()) + "ch \u2192 " +
                  foundation::formatDouble(output.sampleRate()) + "Hz\u00D7" +
                  std::to_string(output.channelCount()) + "ch");

    std::int64_t written = 0;
    try {
      std::optional<audio::PCMBuffer> inputBuffer, outputBuffer;
      try {
        inputBuffer.emplace(input, inputFrames);
      } catch (const std::exception&) {
        throw StreamingAudioError::failedToAllocateBuffer("Input", inputFrames);
      }
      // Sized so that one input block's worth of output fits: for 44100 Hz in and 16000 Hz out,
      // ceil(16000 × 16384 / 44100) = 5945 frames, with at least 1024.
      const double cap = std::ceil(output.sampleRate() * inputFrames / input.sampleRate());
      try {
        outputBuffer.emplace(output, std::max<std::uint32_t>(static_cast<std::uint32_t>(cap), 1024));
      } catch (const std::exception&) {
        throw StreamingAudioError::failedToAllocateBuffer("Output", static_cast<std::uint64_t>(cap));
      }
      // Returns the number of samples the callback was given; each converted block is appended to
      // the file as raw floats in memory order.
      written = pumpFileThroughConverter(
          reader, *converter, *inputBuffer, *outputBuffer,
          [&](const float* samples, std::size_t n) { handle.append(samples, n * sizeof(float)); },
          readBlock_);
    } catch (const ConverterPumpError& e) {
      // Pump errors become processingFailed, with a prefix chosen by the error's kind; other kinds
      // keep the bare message.
      const auto failure =
          StreamingAudioError::processingFailed(e.kind() == ConverterPumpError::Kind::conversion
                                                    ? std::string("Audio conversion failed: ") + e.what()
                                                : e.kind() == ConverterPumpError::Kind::reading
                                                    ? std::string("Failed while reading audio: ") + e.what()
                                                    : std::string(e.what()));
      logger_.error(std::string("Streaming conversion failed before file mapping: ") + failure.what());
      throw failure;
    } catch (const StreamingAudioError& e) {
      logger_.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
      throw;
    } catch (const std::exception& e) {
      logger_.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
      throw;
    }
    // The data is flushed and the descriptor closed before mapping, so the mapping sees every
    // written byte.
    handle.flushAndClose();

    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec) logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(written));
    DiskBackedAudioSampleSource source(file);
    // A mismatch is only logged; the mapped count, taken from the file size, is the one the source
    // uses.
    if (source.sampleCount() != written)
      logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                      ", tracked=" + std::to_string(written) + "); continuing");
    const double loadDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Released only after the source is built, so a failed mapping still removes the file.
    removal.release();
    return {std::move(source), loadDuration};
  } catch (const StreamingAudioError&) {
    throw;
  } catch (const std::exception& e) {
    logger_.error(std::string("Streaming audio source creation failed: ") + e.what());
    throw StreamingAudioError::processingFailed(e.what());
  }
}

}  // namespace Sonarch

#pragma once
// Random access to a recording's mono 32-bit float samples, window by window, from memory or from a
// memory-mapped raw sample file, so that a long recording never has to be held as one array.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/ConverterPump.hpp"

namespace Sonarch {

class StreamingAudioSampleSource {
 public:
  virtual ~StreamingAudioSampleSource() = default;
  virtual std::int64_t sampleCount() const = 0;
  // Copies samples [offset, offset + count) that exist into destination[0, count): a negative offset
  // skips the positions before the first sample (offset -5, count 10 fills positions 5...9 with samples
  // 0...4); positions without a sample are left as they are. Never fails in the two sources here.
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public StreamingAudioSampleSource {
 public:
  explicit ArrayAudioSampleSource(std::vector<float> samples)
      : samples_(std::make_shared<const std::vector<float>>(std::move(samples))) {}
  explicit ArrayAudioSampleSource(std::shared_ptr<const std::vector<float>> samples)
      : samples_(std::move(samples)) {}

  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_->size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
  const std::vector<float>& samples() const { return *samples_; }

 private:
  std::shared_ptr<const std::vector<float>> samples_;
};

// A raw sample file (no header: little-endian 32-bit floats, mono, at the rate it was made for), mapped
// into memory. Copies share the mapping and the file; cleanup() on any of them deletes the file.
class DiskBackedAudioSampleSource final : public StreamingAudioSampleSource {
 public:
  // Maps the file. Throws std::system_error when it cannot be opened or mapped.
  explicit DiskBackedAudioSampleSource(std::filesystem::path fileURL);

  std::int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
  const std::filesystem::path& fileURL() const { return fileURL_; }
  std::int64_t mappedByteCount() const;
  // Deletes the file (failures, such as a file already gone, are ignored). The mapping stays readable.
  void cleanup() const;

 private:
  struct Mapping;
  std::shared_ptr<const Mapping> mappedData_;
  static constexpr std::int64_t floatStride = 4;
  std::filesystem::path fileURL_;
  std::int64_t sampleCount_ = 0;
};

// The factory's failure: "Processing failed: <text>".
class StreamingAudioError : public std::runtime_error {
 public:
  static StreamingAudioError processingFailed(const std::string& text) { return StreamingAudioError(text); }
  static StreamingAudioError failedToAllocateBuffer(const std::string& label, std::uint64_t requestedFrames);
  const std::string& text() const { return text_; }

 private:
  explicit StreamingAudioError(const std::string& text)
      : std::runtime_error("Processing failed: " + text), text_(text) {}
  std::string text_;
};

class StreamingAudioSourceFactory {
 public:
  struct Result {
    DiskBackedAudioSampleSource source;
    double loadDuration;  // seconds
  };

  StreamingAudioSourceFactory() = default;
  // Reads the file's blocks with `readBlock` in place of the reader's own read (tests make a read fail
  // midway with it).
  explicit StreamingAudioSourceFactory(BlockReader readBlock) : readBlock_(std::move(readBlock)) {}

  // Converts the audio file while streaming to mono 32-bit float at the target rate into a new raw file
  // in the temporary folder (created exclusively, mode 0600, "sonarch-streaming-<UUID>.raw") and maps it.
  // The caller owns the file and deletes it with cleanup(). On any failure the file is removed and a
  // StreamingAudioError is thrown.
  Result makeDiskBackedSource(const std::filesystem::path& audioFile, int targetSampleRate) const;

  // Where a new raw sample file goes (never fails, creates nothing).
  static std::filesystem::path makeTemporaryURL();

 private:
  AppLogger logger_{"StreamingAudioSourceFactory"};
  BlockReader readBlock_;
};

}  // namespace Sonarch

#pragma once
// One encoder behind AudioFileSink. Implementations are not thread-safe; the sink serialises calls.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Platform/Audio/AudioFileSpec.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace audio {

class AudioFileBackend {
 public:
  virtual ~AudioFileBackend() = default;
  // Appends a non-interleaved float32 buffer already checked against the file's format.
  // Throws AudioFileError(write, status); nothing of a failed buffer counts as written.
  virtual void write(const PCMBuffer& buffer) = 0;
  // Makes what was written so far survive a crash, a kill or a power cut: sizes in the header brought
  // up to date, the bytes on the disk. Called about once a second of audio; never throws.
  virtual void checkpoint() = 0;
  // Finishes the file (trailer, header sizes, flush). Never throws; returns the errno-like status of a
  // failure, 0 on success. Called exactly once.
  virtual std::int32_t finish() = 0;
  // The descriptor the file is written through, until finish().
  virtual int descriptor() const = 0;
};

// Throw AudioFileError(unsupported) for what the encoder cannot produce; touch nothing.
void checkSndFileSpec(const AudioFileSpec& spec);
void checkFlacSpec(const AudioFileSpec& spec);
void checkAacSpec(const AudioFileSpec& spec);

// Each throws AudioFileError: unsupported (before touching the disk), creation or configuration.
// On failure nothing is left at `path`.
std::unique_ptr<AudioFileBackend> makeSndFileBackend(const std::filesystem::path& path,
                                                     const AudioFileSpec& spec);
std::unique_ptr<AudioFileBackend> makeFlacBackend(const std::filesystem::path& path,
                                                  const AudioFileSpec& spec);
std::unique_ptr<AudioFileBackend> makeAacBackend(const std::filesystem::path& path,
                                                 const AudioFileSpec& spec);

}  // namespace audio

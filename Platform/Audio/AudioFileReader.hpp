#pragma once
// Reads an audio file (WAV, FLAC, MP3, M4A/AAC, Ogg, ...) as non-interleaved float32 frames at the file's
// own rate and channel count, from a settable frame position. Frame counts are 64-bit.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace audio {

class AudioFileReaderError : public std::runtime_error {
 public:
  enum class Kind { notFound, unreadable, noAudio, decodeFailed, invalidBuffer };
  AudioFileReaderError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class AudioFileReader {
 public:
  // Opens the file's first audio stream. Throws AudioFileReaderError.
  explicit AudioFileReader(const std::filesystem::path& path);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;
  AudioFileReader(AudioFileReader&&) noexcept;
  AudioFileReader& operator=(AudioFileReader&&) noexcept;

  const std::filesystem::path& path() const;
  // 32-bit float, non-interleaved, the file's rate and channel count: what read() fills.
  const Format& processingFormat() const;
  // Length in frames as the container declares it (exact for WAV, FLAC and M4A; an estimate for some
  // MP3 files). read() goes on until the real end either way.
  std::int64_t length() const;
  // Seconds, length() / rate.
  double duration() const;

  // The next frame read() returns. Setting it seeks (sample-exact); beyond the end, reads return 0.
  std::int64_t framePosition() const;
  void setFramePosition(std::int64_t frame);

  // Decodes up to min(frameCount, buffer capacity) frames into `buffer` (which must have the processing
  // format) and sets its frame length. Returns the number of frames read; 0 only at the end of the file.
  // Throws AudioFileReaderError(unreadable), naming the file, when it cannot be read further (the system
  // refuses a read, damage the format cannot pass over); a damaged frame the decoder can skip is skipped.
  std::uint32_t read(PCMBuffer& buffer, std::optional<std::uint32_t> frameCount = std::nullopt);

  // Reads everything from the current position to the end.
  PCMBuffer readAll();

  // Codec name as FFmpeg reports it ("pcm_s16le", "flac", "aac", "mp3", ...), and the stored bits per
  // sample of lossless codecs (0 for lossy ones).
  const std::string& codecName() const;
  int bitsPerSample() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace audio

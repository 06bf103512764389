#pragma once
// Cuts a live, possibly irregular stream of audio into fixed-length, overlapping chunks for models that
// work on windows. Blocks of any size are converted to mono 32-bit float at the stream's rate, placed on
// the stream's timeline (gaps become silence, overlaps are overwritten), kept in a bounded buffer and cut
// into chunks of chunkSize samples that advance by skipSize. Chunks are pulled, or pushed to a bound
// callback as soon as a write makes them available. One lock guards the state: the test for a chunk and
// its cut are one step, so several readers never cut the same chunk.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Sonarch/Shared/AudioConverter.hpp"

namespace Sonarch {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public std::runtime_error {
 public:
  enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
  explicit AudioStreamError(Case c);
  Case errorCase() const { return case_; }

 private:
  Case case_;
};

class AudioStream {
 public:
  struct Chunk {
    std::vector<float> chunk;
    double chunkStartTime;  // stream time of the chunk's first sample, seconds
  };
  // Receives each pushed chunk on the writing thread; an exception ends the write with it.
  using ChunkCallback = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;

  // chunkSkip defaults to chunkDuration; the buffer holds bufferCapacitySeconds (default chunkSkip +
  // chunkDuration). Throws AudioStreamError.
  AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
              double streamStartTime = 0,
              AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
              AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::startSilent,
              double sampleRate = 16000, std::optional<double> bufferCapacitySeconds = std::nullopt);

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  std::int64_t chunkSize() const { return chunkSize_; }
  std::int64_t skipSize() const { return skipSize_; }
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  bool hasNewChunk() const;

  // Samples at the stream's rate; `time` (seconds) is where the block ends on the stream's timeline.
  void write(std::span<const float> samples, std::optional<double> time = std::nullopt);
  // A buffer in any format, converted to the stream's rate first (AudioConverterError passes out).
  void write(const audio::PCMBuffer& buffer, std::optional<double> time = std::nullopt);
  // A sample buffer in the layout a capture back-end delivers it (see AudioConverter::extractPCMBuffer),
  // converted to the stream's rate without the same-format shortcut.
  void writeSampleBuffer(const audio::PCMBuffer& sampleBuffer, std::optional<double> time = std::nullopt);

  std::optional<Chunk> readChunkIfAvailable();
  template <class Body>
  auto withChunkIfAvailable(Body&& body)
      -> std::optional<decltype(body(std::declval<const std::vector<float>&>(), 0.0))> {
    auto next = readChunkIfAvailable();
    if (!next) return std::nullopt;
    return body(next->chunk, next->chunkStartTime);
  }

  void bind(ChunkCallback callback);
  // Each chunk is handed to `callback` on the stream's one worker thread, in order; the write goes on at
  // once. Failures of the callback are dropped. Chunks wait for the worker without limit; destroying the
  // stream waits until the worker has handed out every chunk cut so far. The callback may release the
  // stream's last owner: the stream then ends at once and the worker hands out the remaining chunks alone.
  void bindDetached(ChunkCallback callback);
  void unbind();

 private:
  void writeContiguousSamples(std::span<const float> samples, std::optional<double> time);
  void forgetOldest(std::int64_t count);
  void appendZeros(std::int64_t count, std::int64_t beforeAdding);
  void append(const float* samples, std::int64_t count);
  std::int64_t prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cappingWriteIndexAt,
                                                std::int64_t shiftWriteIndexTo);
  std::int64_t appendShift() const;
  std::optional<Chunk> cutChunkLocked();

  double sampleRate_;
  double chunkDuration_;
  double chunkSkip_;
  std::int64_t chunkSize_ = 0;
  std::int64_t skipSize_ = 0;
  AudioStreamChunkingStrategy chunkingStrategy_;

  mutable std::mutex mutex_;
  std::int64_t writeIndex_ = 0;
  ChunkCallback callback_;
  bool detachedCallback_ = false;
  std::int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0;
  std::vector<float> buffer_;
  std::optional<AudioConverter> converter_;
  // Made by the first bindDetached; declared last so that it is destroyed (and drained) first.
  std::unique_ptr<foundation::SerialQueue> worker_;
};

}  // namespace Sonarch

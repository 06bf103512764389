/*
 * Cuts a stream of mono samples at a fixed rate into chunks of chunkSize_ samples, each starting
 * skipSize_ after the last and stamped with its start time. The write methods convert incoming
 * samples, align them with an optional timestamp and append them to buffer_ under mutex_. Each
 * write then cuts every ready chunk and hands it to the bound callback outside the lock, either
 * inline or on a serial queue. Without a callback, readChunkIfAvailable cuts one chunk on demand.
 * writeIndex_, bufferStartTime_ and temporaryChunkSize_ are shared state that every path changes
 * only under mutex_.
 */
#include "Sonarch/Shared/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Sonarch {
namespace {

const char* describe(AudioStreamError::Case c) {
  switch (c) {
    case AudioStreamError::Case::bufferTooSmall:
      return "The audio stream's buffer is smaller than one chunk.";
    case AudioStreamError::Case::invalidChunkSkip:
      return "The audio stream's chunk skip is shorter than one sample or longer than a chunk.";
    case AudioStreamError::Case::invalidChunkDuration:
      return "The audio stream's chunk duration is shorter than one sample.";
  }
  // Reached only for a value outside the enumeration.
  return "";
}

// Nearest integer, halves away from zero.
std::int64_t rounded(double value) {
  return static_cast<std::int64_t>(std::llround(value));
}

}  // namespace

AudioStreamError::AudioStreamError(Case c) : std::runtime_error(describe(c)), case_(c) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy,
                         AudioStreamStartupStrategy startupStrategy, double sampleRate,
                         std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy) {
  const double chunk = chunkDuration_ * sampleRate_;
  const double skip = chunkSkip_ * sampleRate_;
  // At least half a sample, so rounding yields one or more; NaN and infinity fail as well.
  if (!(chunk >= 0.5) || !std::isfinite(chunk))
    throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
  chunkSize_ = rounded(chunk);
  if (!(skip >= 0.5) || !std::isfinite(skip))
    throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
  skipSize_ = rounded(skip);
  if (chunkSize_ < skipSize_) throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
  // The default room is one chunk plus one skip.
  const double capacitySeconds = bufferCapacitySeconds.value_or(chunkSkip_ + chunkDuration_);
  const double capacity = capacitySeconds * sampleRate_;
  if (!(capacity >= static_cast<double>(chunkSize_) - 0.5) || !std::isfinite(capacity) ||
      rounded(capacity) < chunkSize_)
    throw AudioStreamError(AudioStreamError::Case::bufferTooSmall);
  // The buffer starts as zeros, which startSilent relies on.
  buffer_.assign(static_cast<std::size_t>(rounded(capacity)), 0.0f);
  converter_.emplace(audio::Format::standard(sampleRate_, 1), false);

  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // Treats the buffer as already holding chunkSize_ - skipSize_ samples of silence, so the
      // first chunk is due after one skip. Example, 16 kHz with 1 s chunks and 0.25 s skip:
      // writeIndex_ is 12000, and the first chunk arrives after 4000 samples, starting 0.75 s
      // before streamStartTime.
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      writeIndex_ = 0;
      // Chunks start one skip long and grow by a skip each time until they reach chunkSize_.
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      writeIndex_ = 0;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

bool AudioStream::hasNewChunk() const {
  std::lock_guard lock(mutex_);
  return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> time) {
  writeContiguousSamples(samples, time);
}

void AudioStream::write(const audio::PCMBuffer& buffer, std::optional<double> time) {
  const auto samples = converter_->resampleBuffer(buffer);
  writeContiguousSamples(samples, time);
}

void AudioStream::writeSampleBuffer(const audio::PCMBuffer& sampleBuffer, std::optional<double> time) {
  const auto samples = converter_->resampleSampleBuffer(sampleBuffer);
  writeContiguousSamples(samples, time);
}

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> time) {
  if (samples.empty()) return;
  const auto count = static_cast<std::int64_t>(samples.size());
  {
    std::lock_guard lock(mutex_);
    if (time) {
      // The absolute sample index where these samples would end if appended as they are; `time` is
      // compared against it as their intended end.
      const std::int64_t end = rounded(bufferStartTime_ * sampleRate_) + writeIndex_ + count;
      const std::int64_t gap = rounded(sampleRate_ * *time) - end;
      // Late samples get silence in front. Example, 16 kHz, start 0, writeIndex_ 1000, 500
      // samples, time 0.1 s: end is 1500, target is 1600, so 100 zeros go in first.
      if (gap > 0) {
        appendZeros(gap, count);
      } else if (gap < 0) {
        // Early samples move the write position back so they overwrite the overlap; moving past
        // the buffer's start shifts the start time back instead.
        writeIndex_ += gap;
        if (writeIndex_ < 0) {
          bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
          writeIndex_ = 0;
        }
      }
    }
    append(samples.data(), count);
  }
  // Chunks are cut under the lock but delivered outside it, so a callback may call back into the
  // stream. The loop repeats until no chunk is ready or the callback is gone.
  while (true) {
    std::optional<Chunk> chunk;
    ChunkCallback callback;
    foundation::SerialQueue* worker = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!callback_) return;
      chunk = cutChunkLocked();
      if (!chunk) return;
      callback = callback_;
      if (detachedCallback_) worker = worker_.get();
    }
    if (worker) {
      // Detached calls run in order on the worker and their exceptions are swallowed; an inline
      // callback's exceptions reach the writer.
      worker->async([callback, chunk = std::move(*chunk)] {
        try {
          callback(chunk.chunk, chunk.chunkStartTime);
        } catch (...) {
        }
      });
    } else {
      callback(chunk->chunk, chunk->chunkStartTime);
    }
  }
}

std::int64_t AudioStream::appendShift() const {
  // On overflow, useMostRecent keeps only the current chunk length of newest samples, while
  // useFixedSkip forgets just the overflow.
  return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent
             ? temporaryChunkSize_
             : static_cast<std::int64_t>(buffer_.size());
}

std::int64_t AudioStream::prepareToAppendAndReturnNumAdded(std::int64_t count,
                                                           std::int64_t cappingWriteIndexAt,
                                                           std::int64_t shiftWriteIndexTo) {
  // An append past cappingWriteIndexAt forgets the oldest samples so that it ends at
  // shiftWriteIndexTo. writeIndex_ can then go negative, which drops the head of the new samples
  // too. Example, capacity 20000, writeIndex_ 100, 30000 samples, fixed skip: 10100 are forgotten,
  // writeIndex_ becomes -10000, and the last 20000 samples are added.
  std::int64_t end = writeIndex_ + count;
  if (end > cappingWriteIndexAt) {
    forgetOldest(end - shiftWriteIndexTo);
    end = shiftWriteIndexTo;
  }
  if (end < 1) {
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ >= 0) return count;
  const std::int64_t added = count + writeIndex_;
  writeIndex_ = 0;
  return added;
}

void AudioStream::append(const float* samples, std::int64_t count) {
  const auto capacity = static_cast<std::int64_t>(buffer_.size());
  const std::int64_t added = prepareToAppendAndReturnNumAdded(count, capacity, appendShift());
  if (added <= 0) return;
  // Copies only the newest `added` samples, skipping any head that was dropped.
  std::memcpy(buffer_.data() + writeIndex_, samples + (count - added),
              static_cast<std::size_t>(added) * sizeof(float));
  writeIndex_ += added;
}

void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
  const auto capacity = static_cast<std::int64_t>(buffer_.size());
  // Both limits are lowered by the samples that follow the zeros, so room stays for them.
  const std::int64_t added =
      prepareToAppendAndReturnNumAdded(count, capacity - beforeAdding, appendShift() - beforeAdding);
  if (added <= 0) return;
  std::fill_n(buffer_.data() + writeIndex_, added, 0.0f);
  writeIndex_ += added;
}

void AudioStream::forgetOldest(std::int64_t count) {
  // When every stored sample is forgotten nothing is moved, and writeIndex_ drops to zero or
  // below.
  if (count < writeIndex_)
    std::memmove(buffer_.data(), buffer_.data() + count,
                 static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
  writeIndex_ -= count;
  bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::optional<AudioStream::Chunk> AudioStream::cutChunkLocked() {
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  const std::int64_t w = writeIndex_;
  const std::int64_t t = temporaryChunkSize_;
  Chunk out;
  // Fixed skip takes the oldest t samples. During ramp-up the start stays put and only the next
  // chunk's length grows.
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
    out.chunk.assign(buffer_.begin(), buffer_.begin() + t);
    out.chunkStartTime = bufferStartTime_;
    if (t == chunkSize_)
      forgetOldest(skipSize_);
    else
      temporaryChunkSize_ = std::min(chunkSize_, t + skipSize_);
  } else {
    // Most recent takes the last t samples. A full chunk leaves chunkSize_ - skipSize_ samples, so
    // the next chunk needs skipSize_ more.
    out.chunk.assign(buffer_.begin() + (w - t), buffer_.begin() + w);
    out.chunkStartTime = bufferStartTime_ + static_cast<double>(w - t) / sampleRate_;
    if (t == chunkSize_)
      forgetOldest(w - (chunkSize_ - skipSize_));
    else
      temporaryChunkSize_ = std::min(chunkSize_, t + skipSize_);
  }
  return out;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
  std::lock_guard lock(mutex_);
  return cutChunkLocked();
}

void AudioStream::bind(ChunkCallback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
  detachedCallback_ = false;
}

void AudioStream::bindDetached(ChunkCallback callback) {
  std::lock_guard lock(mutex_);
  // The worker is created once and kept across later rebinds.
  if (!worker_) worker_ = std::make_unique<foundation::SerialQueue>("Sonarch.AudioStream.queue");
  callback_ = std::move(callback);
  detachedCallback_ = true;
}

void AudioStream::unbind() {
  std::lock_guard lock(mutex_);
  // detachedCallback_ is left as it is, and calls already queued keep their own copy of the
  // callback.
  callback_ = nullptr;
}

}  // namespace Sonarch

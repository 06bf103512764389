/*
 * Mixes a source stream and a microphone stream into blocks of mixFrameCount frames in the output
 * format. Each input is copied into its own ring under lock_, and the microphone is first
 * resampled to the output rate. After every input, produceDueBlocks takes blocks out under lock_,
 * then mixes them and hands them to the delegate with lock_ released. productionLock_ keeps that
 * take-and-deliver loop to one thread at a time. The source keeps the clock until the microphone
 * has delivered maxSourceLag_ frames with no source in between.
 */
#include "Tonwick/Services/Audio/AudioMixer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Platform/Capture/StreamResampler.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"
#include "Tonwick/Services/Audio/LevelMeter.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"

namespace Tonwick {

// One second of frames per channel; the oldest frames give way when it is full.
class AudioMixer::RingBuffer {
 public:
  RingBuffer(std::uint32_t channels, std::int64_t capacity)
      : buffer_(channels, std::vector<float>(static_cast<std::size_t>(capacity), 0.0f)),
        capacity_(capacity) {}

  std::int64_t count() const { return count_; }

  void write(const audio::PCMBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.channelCount();
    // Empty buffers and buffers without channel data leave the ring unchanged.
    if (frames == 0 || channels == 0 || !buffer.floatChannelData(0)) return;
    const std::uint32_t stride = buffer.stride();
    for (std::size_t j = 0; j < buffer_.size(); ++j) {
      // A buffer with fewer channels repeats its last channel: a mono buffer fills both channels
      // of a stereo ring. Channels beyond the ring's count are ignored.
      const float* in =
          buffer.floatChannelData(std::min<std::uint32_t>(static_cast<std::uint32_t>(j), channels - 1));
      auto& ring = buffer_[j];
      std::int64_t index = writeIndex_;
      for (std::uint32_t f = 0; f < frames; ++f) {
        ring[static_cast<std::size_t>(index)] = in[std::size_t(f) * stride];
        if (++index == capacity_) index = 0;
      }
    }
    // When the ring overflows, the reader skips the overwritten frames. Capacity 48000 with 47000
    // waiting, plus 2000 written, moves readIndex_ on by 1000 and leaves 48000 waiting.
    writeIndex_ = (writeIndex_ + frames) % capacity_;
    count_ += frames;
    if (count_ > capacity_) {  // overwritten frames are dropped from the front
      readIndex_ = (readIndex_ + (count_ - capacity_)) % capacity_;
      count_ = capacity_;
    }
  }

  // Moves `frames` frames into the first frames of each channel of `out`.
  void read(std::uint32_t frames, audio::PCMBuffer& out) {
    // The caller must keep frames ≤ count() and give `out` at least the ring's channel count;
    // takeDueBlock does.
    for (std::size_t j = 0; j < buffer_.size(); ++j) {
      float* dst = out.floatChannelData(static_cast<std::uint32_t>(j));
      std::int64_t index = readIndex_;
      for (std::uint32_t f = 0; f < frames; ++f) {
        dst[f] = buffer_[j][static_cast<std::size_t>(index)];
        if (++index == capacity_) index = 0;
      }
    }
    readIndex_ = (readIndex_ + frames) % capacity_;
    count_ -= frames;
  }

  // The samples are not zeroed; with a count of 0 they are never read.
  void clear() { writeIndex_ = readIndex_ = count_ = 0; }

 private:
  std::vector<std::vector<float>> buffer_;
  std::int64_t capacity_;
  std::int64_t writeIndex_ = 0;
  std::int64_t readIndex_ = 0;
  std::int64_t count_ = 0;
};

struct AudioMixer::Block {
  audio::PCMBuffer source;
  std::optional<audio::PCMBuffer> microphone;
  // Volumes and levels are copied under lock_, so mixing outside the lock uses the values of the
  // moment the block was taken.
  float sourceVolume;
  float microphoneVolume;
  AudioLevels sourceLevels;
  AudioLevels microphoneLevels;
};

namespace {

std::string describe(const audio::Format& f) {
  return foundation::formatDouble(f.sampleRate()) + "Hz " + std::to_string(f.channelCount()) + "ch";
}

}  // namespace

AudioMixer::AudioMixer(double sampleRate, std::uint32_t channelCount)
    : outputFormat_(audio::Format::standard(sampleRate, channelCount)) {
  if (!outputFormat_.isValid()) throw std::invalid_argument("AudioMixer: invalid output format");
  // Long enough that a busy GUI thread (which delivers the source) does not count as a silent source.
  maxSourceLag_ = static_cast<std::int64_t>(sampleRate * 0.5);
  sourceRing_ = std::make_unique<RingBuffer>(channelCount, maxBufferedFrames);
  micRing_ = std::make_unique<RingBuffer>(channelCount, maxBufferedFrames);
}

AudioMixer::~AudioMixer() = default;

void AudioMixer::configureMicrophoneFormat(const audio::Format& format) {
  std::lock_guard guard(lock_);
  micSourceFormat_ = format;
  // When only the channel counts differ, no converter is made, because the ring maps the channels.
  // An invalid format at another rate gets none either; receiveMicrophoneBuffer then creates one
  // from the first buffer.
  if (format.sampleRate() == outputFormat_.sampleRate() &&
      format.channelCount() == outputFormat_.channelCount()) {
    micConverter_.reset();
    Console::print("[AudioMixer] Mic format matches output, no conversion needed");
    return;
  }
  // Channels are matched when the ring takes the frames; only the rate needs a converter.
  micConverter_.reset();
  if (format.sampleRate() != outputFormat_.sampleRate() && format.isValid()) {
    micConverter_ = std::make_unique<capture::StreamResampler>(
        format.sampleRate(), outputFormat_.sampleRate(), format.channelCount());
  }
  Console::print("[AudioMixer] Configured mic converter: " + describe(format) + " → " +
                 describe(outputFormat_));
}

void AudioMixer::receiveSourceBuffer(const audio::PCMBuffer& buffer, const AudioTime&) {
  {
    std::lock_guard guard(lock_);
    // Source buffers go into the ring unconverted. Any source delivery restarts the lag count that
    // lets the microphone take over the clock.
    sourceRing_->write(buffer);
    micFramesSinceSource_ = 0;
    lastSourceLevels_ = LevelMeter::calculateLevels(buffer);
  }
  produceDueBlocks();
}

void AudioMixer::receiveMicrophoneBuffer(const audio::PCMBuffer& buffer, const AudioTime&) {
  {
    std::lock_guard guard(lock_);
    const audio::PCMBuffer* usable = &buffer;
    std::optional<audio::PCMBuffer> converted;
    if (buffer.sampleRate() != outputFormat_.sampleRate()) {
      // A microphone that was not announced, or changed its rate, still gets converted.
      if (!micConverter_ || micConverter_->inputRate() != buffer.sampleRate() ||
          micConverter_->channelCount() != buffer.channelCount()) {
        try {
          micConverter_ = std::make_unique<capture::StreamResampler>(
              buffer.sampleRate(), outputFormat_.sampleRate(), buffer.channelCount());
        } catch (const std::exception& e) {
          Console::print(std::string("[AudioMixer] Conversion error: ") + e.what());
          return;
        }
      }
      converted = micConverter_->process(buffer);
      if (!converted) {
        Console::print("[AudioMixer] Conversion error: unknown");
        return;
      }
      // `converted` lives until the end of this block, so `usable` stays valid through the writes
      // below.
      usable = &*converted;
    }
    micRing_->write(*usable);
    micFramesSinceSource_ += usable->frameLength();
    // Empty buffers keep the previous levels.
    if (usable->frameLength() > 0) lastMicLevels_ = LevelMeter::calculateLevels(*usable);
  }
  produceDueBlocks();
}

std::optional<AudioMixer::Block> AudioMixer::takeDueBlock() {
  std::lock_guard guard(lock_);
  const std::int64_t sourceWaiting = sourceRing_->count();
  const std::int64_t micWaiting = micRing_->count();
  std::uint32_t sourceFrames;
  // Example: the source holds 300 frames and the microphone a full block, after maxSourceLag_
  // microphone frames with no source. The 300 source frames start the block and the rest is
  // silence. The lag count is not reset here, so the microphone keeps the clock until source
  // frames arrive.
  if (sourceWaiting >= mixFrameCount) {
    sourceFrames = mixFrameCount;
  } else if (micWaiting >= mixFrameCount && micFramesSinceSource_ >= maxSourceLag_) {
    // The source has delivered nothing for a while: the microphone keeps the clock and the source's gap
    // is silence.
    sourceFrames = static_cast<std::uint32_t>(sourceWaiting);
  } else {
    return std::nullopt;
  }
  Block block{audio::PCMBuffer(outputFormat_, mixFrameCount),
              std::nullopt,
              sourceVolume(),
              microphoneVolume(),
              lastSourceLevels_,
              lastMicLevels_};
  block.source.setFrameLength(mixFrameCount);
  block.source.silence();
  sourceRing_->read(sourceFrames, block.source);
  // A microphone without a full block is left out of this block; its frames wait for a later one.
  if (micWaiting >= mixFrameCount) {
    block.microphone.emplace(outputFormat_, mixFrameCount);
    block.microphone->setFrameLength(mixFrameCount);
    micRing_->read(mixFrameCount, *block.microphone);
  }
  return block;
}

void AudioMixer::produceDueBlocks() {
  // Held across each take and its delivery, so blocks reach the delegate in the order they were
  // taken even when both inputs call this at once.
  std::lock_guard production(productionLock_);
  while (auto block = takeDueBlock()) {
    const std::uint32_t channels = outputFormat_.channelCount();
    audio::PCMBuffer output(outputFormat_, mixFrameCount);
    output.setFrameLength(mixFrameCount);
    for (std::uint32_t c = 0; c < channels; ++c) {
      float* out = output.floatChannelData(c);
      const float* src = block->source.floatChannelData(c);
      for (std::uint32_t i = 0; i < mixFrameCount; ++i) out[i] = block->sourceVolume * src[i];
      if (block->microphone) {
        const float* mic = block->microphone->floatChannelData(c);
        for (std::uint32_t i = 0; i < mixFrameCount; ++i) {
          float y = out[i] + block->microphoneVolume * mic[i];
          // Only sums louder than full scale are bent back: 1.5 becomes tanh(1.5) ≈ 0.905. A block
          // without the microphone is scaled only.
          if (std::fabs(y) > 1.0f) y = std::tanh(y);
          out[i] = y;
        }
      }
    }
    const AudioTime time{0, outputFormat_.sampleRate()};
    // The delegate is locked separately for each call, so one that goes away between them gets
    // only the buffer.
    if (auto d = delegate.lock()) d->audioMixerDidProduceMixedBuffer(output, time);
    if (auto d = delegate.lock()) d->audioMixerDidUpdateLevels(block->sourceLevels, block->microphoneLevels);
  }
}

void AudioMixer::reset() {
  std::lock_guard guard(lock_);
  // The converter and the microphone format stay as configured.
  sourceRing_->clear();
  micRing_->clear();
  lastSourceLevels_ = {};
  lastMicLevels_ = {};
  micFramesSinceSource_ = 0;
}

std::int64_t AudioMixer::sourceFramesWaiting() const {
  std::lock_guard guard(lock_);
  return sourceRing_->count();
}

std::int64_t AudioMixer::microphoneFramesWaiting() const {
  std::lock_guard guard(lock_);
  return micRing_->count();
}

}  // namespace Tonwick

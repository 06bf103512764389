#pragma once
// Mixes a source (an application or the whole system) with a microphone into blocks of 1024 frames:
// source x sourceVolume + microphone x microphoneVolume, softly clipped (tanh) where the sum leaves
// -1..1. Both inputs wait in one-second rings; the microphone is converted to the output rate first.
//
// Every due block is produced, in order, even when both capture threads deliver at once. The source
// clocks the mix; when the source delivers nothing while the microphone delivers `maxSourceLagFrames`
// (0.5 s), the microphone clocks it instead and the missing source reads as silence, so the file keeps
// time.
//
// Threads: the receivers may be called from any two threads; the delegate is called, without the ring
// lock, on the thread whose buffer completed the block.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Tonwick/Services/Audio/AudioLevels.hpp"
#include "Tonwick/Services/Audio/AudioMixerDelegate.hpp"
#include "Tonwick/Services/Audio/AudioTime.hpp"

namespace capture {
class StreamResampler;
}

namespace Tonwick {

class AudioMixer {
 public:
  static constexpr std::uint32_t mixFrameCount = 1024;
  static constexpr std::int64_t maxBufferedFrames = 48000;

  // Throws std::invalid_argument when rate and channels make no valid format.
  AudioMixer(double sampleRate, std::uint32_t channelCount);
  ~AudioMixer();
  AudioMixer(const AudioMixer&) = delete;
  AudioMixer& operator=(const AudioMixer&) = delete;

  std::weak_ptr<AudioMixerDelegate> delegate;

  float sourceVolume() const { return sourceVolume_.load(std::memory_order_relaxed); }
  void setSourceVolume(float volume) { sourceVolume_.store(volume, std::memory_order_relaxed); }
  float microphoneVolume() const { return microphoneVolume_.load(std::memory_order_relaxed); }
  void setMicrophoneVolume(float volume) { microphoneVolume_.store(volume, std::memory_order_relaxed); }

  const audio::Format& outputFormat() const { return outputFormat_; }
  // Microphone frames that may arrive without any source buffer before the microphone clocks the mix.
  std::int64_t maxSourceLagFrames() const { return maxSourceLag_; }

  void configureMicrophoneFormat(const audio::Format& format);
  void receiveSourceBuffer(const audio::PCMBuffer& buffer, const AudioTime& time);
  void receiveMicrophoneBuffer(const audio::PCMBuffer& buffer, const AudioTime& time);
  // Empties both rings and zeroes the last levels; the microphone format stays.
  void reset();

  // Frames waiting in each ring (for tests and diagnostics).
  std::int64_t sourceFramesWaiting() const;
  std::int64_t microphoneFramesWaiting() const;

 private:
  class RingBuffer;
  struct Block;

  std::optional<Block> takeDueBlock();
  void produceDueBlocks();

  audio::Format outputFormat_;
  std::atomic<float> sourceVolume_{1.0f};
  std::atomic<float> microphoneVolume_{0.7f};
  std::int64_t maxSourceLag_;

  mutable std::mutex lock_;    // rings, converter, microphone format, last levels
  std::mutex productionLock_;  // one producer at a time: blocks leave in the order they were read
  std::unique_ptr<RingBuffer> sourceRing_;
  std::unique_ptr<RingBuffer> micRing_;
  std::unique_ptr<capture::StreamResampler> micConverter_;
  std::optional<audio::Format> micSourceFormat_;
  AudioLevels lastSourceLevels_;
  AudioLevels lastMicLevels_;
  std::int64_t micFramesSinceSource_ = 0;  // microphone frames received since the last source buffer
};

}  // namespace Tonwick

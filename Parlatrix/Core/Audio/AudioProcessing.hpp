#pragma once
// The engine's audio front-end interface: live capture from an input device, the captured 16 kHz mono
// samples with their relative energies, and the window cutter. File loading is type-level on
// AudioProcessor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Parlatrix/Core/Audio/WaveformImage.hpp"
#include "Platform/Foundation/Channel.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

// Called with every captured buffer's samples, on the capture's thread (or on the thread that stops the
// capture, for the last short buffer). It must not start, pause, resume or stop the capture itself.
using AudioBufferCallback = std::function<void(const std::vector<float>& samples)>;

// A live capture delivered as a stream of sample buffers. The consumer reads `samples` until it ends (a
// capture failure ends it with that error) and calls finish() when it stops listening, which stops the
// capture. Finishing twice is harmless.
struct LiveAudioStream {
  std::shared_ptr<foundation::Channel<std::vector<float>>> samples;
  std::function<void()> finish;
};

class AudioProcessing {
 public:
  virtual ~AudioProcessing() = default;

  // Every sample captured since the last start or purge (a copy, taken under the capture lock).
  virtual std::vector<float> audioSamples() const = 0;
  virtual std::size_t audioSampleCount() const = 0;
  // Drops the oldest samples so that at most keepingLast remain; a negative count is treated as 0.
  virtual void purgeAudioSamples(std::int64_t keepingLast) = 0;
  virtual std::vector<float> relativeEnergy() const = 0;
  virtual int relativeEnergyWindow() const = 0;
  virtual void setRelativeEnergyWindow(int window) = 0;

  // Starts capturing from the device (the default input when absent), in place of any capture running.
  // Throws when the device cannot be opened; a device that is not there is an error, never a silent switch
  // to another device. Returns the number of this capture, for stopCapture().
  virtual std::uint64_t startRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                                           AudioBufferCallback callback = nullptr) = 0;
  // The same, delivered as a stream; a failed start ends the stream at once with the error.
  virtual LiveAudioStream startStreamingRecordingLive(
      std::optional<std::uint32_t> inputDeviceID = std::nullopt) = 0;
  virtual void pauseRecording() = 0;
  virtual void stopRecording() = 0;
  // Stops the capture the start that returned `capture` began (paused or resumed since, on any device),
  // and nothing else: when another start has replaced it, that start's capture runs on.
  virtual void stopCapture(std::uint64_t capture) = 0;
  virtual void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                                   AudioBufferCallback callback = nullptr) = 0;

  // One model window: samples from startAt, trimmed or zero-padded to exactly toLength, as a [toLength]
  // float array. Absent (and logged) when startAt lies outside the samples.
  virtual std::optional<ml::MultiArray> padOrTrim(std::span<const float> audioArray, std::int64_t startAt,
                                                  std::int64_t toLength) = 0;

  // A bitmap of trunc(width) x trunc(height) pixels whose bytes are the first width x height samples'
  // raw bytes (WaveformImage.hpp). Throws WhisperError::audioProcessingFailed when the size is not at
  // least one pixel each way (or is not a finite number that fits) or the samples are too few to fill it.
  static WaveformImage createWaveformImage(std::span<const float> audio, double width, double height);
};

}  // namespace Parlatrix

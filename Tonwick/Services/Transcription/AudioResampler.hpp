#pragma once
// Turns audio into the 16 kHz mono float samples that the speech engine and the diarizer read: live,
// from the buffers of a recording in progress, handed on in windows of `chunkDuration` seconds; and
// from a whole file.
//
// Threads: configureInputFormat() and receiveBuffer() run on the capture threads, clearBuffer() and
// flush() on the GUI thread; one lock serialises them. Windows are handed to the delegate on the calling
// thread after the lock is released.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Tonwick/Services/Transcription/TranscriptionServicing.hpp"

namespace Tonwick {

class AudioResamplerDelegate {
 public:
  virtual ~AudioResamplerDelegate() = default;
  // One window: `startSample` counts the 16 kHz samples produced since the last clearBuffer() before the
  // window's first one (samples dropped by the cap included), so the window's time in the recording is
  // startSample / 16000 s. `generation` is the value of clearBuffer()'s count when the window was made.
  virtual void audioResamplerDidProduceSamples(std::vector<float> samples, double duration,
                                               std::int64_t startSample, std::uint64_t generation) = 0;
};

class AudioResamplerError : public std::runtime_error {
 public:
  enum class Kind { conversionFailed, bufferCreationFailed, converterCreationFailed, noAudioData };
  explicit AudioResamplerError(Kind kind, const std::string& message = {});
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class AudioResampler : public LiveAudioResampling {
 public:
  static constexpr double outputSampleRate = 16000.0;
  static constexpr double maxBufferDuration = 30.0;

  AudioResampler();
  ~AudioResampler() override;

  // The owner clears it (nullptr) before it goes away; a hand-off in progress finishes first.
  void setDelegate(AudioResamplerDelegate* delegate);
  void setChunkDuration(double seconds);
  double chunkDuration() const;

  // Rebuilds the converter whenever anything in the format changes.
  void configureInputFormat(const audio::Format& format) override;
  void receiveBuffer(const audio::PCMBuffer& buffer) override;
  // Drops the samples not yet handed on, starts the sample count afresh and returns the new generation.
  std::uint64_t clearBuffer();
  // Takes the samples not yet handed on (with the index of their first sample), leaving the
  // accumulator empty; the sample count goes on.
  std::pair<std::vector<float>, std::int64_t> takeRemainder();

  // The whole file as 16 kHz mono samples. Throws the reader's errors or AudioResamplerError.
  static std::vector<float> loadAudioFile(const std::filesystem::path& url,
                                          const foundation::CancellationToken* cancellation = nullptr);

 private:
  std::optional<std::vector<float>> convertToMono16k(const audio::PCMBuffer& buffer);

  mutable std::mutex lock_;
  std::mutex delegateLock_;  // held while a window is handed on, so the delegate cannot vanish meanwhile
  AudioResamplerDelegate* delegate_ = nullptr;
  double chunkDuration_ = 3.0;
  std::vector<float> accumulatedSamples_;
  std::unique_ptr<audio::AudioConverter> converter_;
  std::optional<audio::Format> inputFormat_;
  std::int64_t producedSamples_ = 0;  // since the last clearBuffer(), handed on or dropped or held
  std::uint64_t generation_ = 0;
};

}  // namespace Tonwick

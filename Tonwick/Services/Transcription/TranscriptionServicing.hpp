#pragma once
// What the recording manager needs of the transcription service: live transcription around a
// recording, the transcript, and speaker labelling. The application's TranscriptionService
// implements it; tests use a fake.
//
// Threads: everything but the resampler and loadAudioFile() is called on the GUI thread, and every
// completion runs on the GUI thread (possibly before the call returns). The resampler is fed from
// the capture threads.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"

namespace Tonwick {

// The live resampler: turns recorded buffers into 16 kHz mono windows for transcription.
class LiveAudioResampling {
 public:
  virtual ~LiveAudioResampling() = default;
  // Rebuilds the converter only when the rate or the channel count changes. Any thread.
  virtual void configureInputFormat(const audio::Format& format) = 0;
  // Appends the buffer's audio; whole windows go to the service. Any thread.
  virtual void receiveBuffer(const audio::PCMBuffer& buffer) = 0;
};

class TranscriptionServicing {
 public:
  virtual ~TranscriptionServicing() = default;

  // The main window's live-transcription switch.
  virtual bool isLiveTranscriptionEnabled() const = 0;
  // The stored "diarizationEnabled" setting.
  virtual bool isDiarizationEnabled() const = 0;
  // True once the diarization models are prepared and loaded.
  virtual bool isDiarizationReady() const = 0;
  virtual LiveAudioResampling& audioResampler() = 0;

  // Loads the speech model when needed and starts transcribing live windows; never fails (a model
  // that cannot be made ready leaves the service in its error state and the recording goes on).
  virtual void startLiveTranscription(std::function<void()> done) = 0;
  // Drops the samples not yet handed on and waits (bounded) for a window still being transcribed.
  virtual void stopLiveTranscription(std::function<void()> done) = 0;
  // The service's current transcript; absent when it holds no segments.
  virtual std::optional<TranscriptionResult> getResult() const = 0;

  // Prepares (downloading on first use) the diarization models when enabled; gives readiness.
  virtual void ensureDiarizationReady(std::function<void(bool ready)> done) = 0;
  // Labels the transcript's segments with speakers found in the 16 kHz mono samples. On failure
  // `error` is set and `result` is to be ignored.
  virtual void applyDiarization(
      TranscriptionResult transcript, std::vector<float> samples,
      std::function<void(TranscriptionResult result, std::exception_ptr error)> done) = 0;

  // Reads a whole audio file as 16 kHz mono float samples. Blocking: called off the GUI thread.
  virtual std::vector<float> loadAudioFile(const std::filesystem::path& file) = 0;
};

}  // namespace Tonwick

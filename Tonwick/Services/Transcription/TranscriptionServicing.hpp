#pragma once
// What the recording manager needs of the transcription service: live transcription around a
// recording, the transcript, and speaker labelling. The application's TranscriptionService
// implements it; tests use a fake.
//
// Threads: everything but the resampler and loadAudioFile() is called on the GUI thread, and every
// completion runs on the GUI thread (possibly before the call returns). The resampler is fed from
// the capture threads.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Tonwick/Services/Transcription/LiveTranscriptWords.hpp"
#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"

namespace Tonwick {

// The live resampler: turns recorded buffers into 16 kHz mono windows for transcription.
class LiveAudioResampling {
 public:
  virtual ~LiveAudioResampling() = default;
  // Rebuilds the converter when the format changes. Any thread.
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

  // Begins a live transcription for the recording that starts now and gives its id, which the stop
  // hands to getResult(); absent when none begins (switched off, or refused while a file is being
  // transcribed: the service then says why). `done` runs once the model is loaded (or could not be):
  // a model that cannot be made ready leaves the service in its error state and the recording goes on.
  virtual std::optional<std::uint64_t> startLiveTranscription(std::function<void()> done) = 0;
  // Drops the samples not yet handed on and waits (bounded) for a window still being transcribed.
  virtual void stopLiveTranscription(std::function<void()> done) = 0;
  // The transcript of the live transcription `liveSession`; absent when it holds no segments, or when
  // the service's transcript is another one's by now (a file's, a later recording's).
  virtual std::optional<TranscriptionResult> getResult(std::uint64_t liveSession) const = 0;
  // The words of the live transcription `liveSession` as they are made, readable on any thread: each
  // segment is there before it reaches the GUI thread. Null when the service keeps none for it.
  virtual std::shared_ptr<const LiveTranscriptWords> liveWords(std::uint64_t liveSession) const {
    (void)liveSession;
    return nullptr;
  }

  // How labelling a recording's speakers ended.
  struct SpeakerLabelling {
    enum class Outcome { labelled, modelsNotReady, failed };
    Outcome outcome = Outcome::labelled;
    std::string reason;  // modelsNotReady, failed: why the transcript has no speakers
  };
  // Labels the transcript of the recording `audioFile` with its speakers. Never downloads: when the
  // diarization models are neither prepared nor on disk, the transcript comes back unchanged at once.
  // On failure the transcript comes back unchanged as well; `labelling` says why.
  virtual void labelRecordingSpeakers(
      TranscriptionResult transcript, const std::filesystem::path& audioFile,
      std::function<void(TranscriptionResult result, SpeakerLabelling labelling)> done) = 0;
};

}  // namespace Tonwick

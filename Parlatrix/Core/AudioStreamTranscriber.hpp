#pragma once
// Transcribes the microphone while it records: the whole buffer is transcribed again and again from the
// end of the last confirmed segment; all but the newest few segments of each pass are confirmed. An
// energy gate skips passes while the input stays quiet, and a window stops early when its newest tokens
// repeat or its average log-probability drops below the options' thresholds. Every state change is
// reported with the state before and after.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Parlatrix/Core/Audio/AudioEncoding.hpp"
#include "Parlatrix/Core/Audio/AudioProcessing.hpp"
#include "Parlatrix/Core/Audio/FeatureExtracting.hpp"
#include "Parlatrix/Core/DecodingOptions.hpp"
#include "Parlatrix/Core/SegmentSeeking.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizer.hpp"
#include "Parlatrix/Core/TextDecoding.hpp"
#include "Parlatrix/Core/TranscribeTask.hpp"
#include "Parlatrix/Core/TranscriptionSegment.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/SerialQueue.hpp"

namespace Parlatrix {

class AudioStreamTranscriber : public std::enable_shared_from_this<AudioStreamTranscriber> {
 public:
  struct State {
    bool isRecording = false;
    int currentFallbacks = 0;
    int lastBufferSize = 0;
    float lastConfirmedSegmentEndSeconds = 0;
    std::vector<float> bufferEnergy;
    std::string currentText;
    std::vector<TranscriptionSegment> confirmedSegments;
    std::vector<TranscriptionSegment> unconfirmedSegments;
    std::vector<std::string> unconfirmedText;
    friend bool operator==(const State&, const State&) = default;
  };
  using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;

  // `recordPermission` asks for the microphone (default: whether the sound server offers an input).
  AudioStreamTranscriber(
      std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
      std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
      std::shared_ptr<const WhisperTokenizer> tokenizer, std::shared_ptr<AudioProcessing> audioProcessor,
      DecodingOptions decodingOptions, int requiredSegmentsForConfirmation = 2, float silenceThreshold = 0.3f,
      int compressionCheckWindow = 60, bool useVAD = true, StateChangeCallback stateChangeCallback = {},
      std::function<bool()> recordPermission = {});
  virtual ~AudioStreamTranscriber();

  // Starts live capture and runs the loop until stopStreamTranscription(); returns when the loop ends.
  // Each start begins a new session: the per-recording state (buffer size, confirmed end, segments and
  // texts) starts afresh, as the capture starts with an empty buffer. A capture that cannot start is
  // thrown and leaves the transcriber stopped; a failed pass is logged and ends the loop.
  // A loop belongs to its session: when a newer session begins, the older loop's pass is cancelled, what
  // it would still write is dropped, and it ends; the newer loop runs once it has.
  virtual void startStreamTranscription();
  // Ends the session; the loop ends after the pass under way. A stop that lands while a start is under
  // way wins: that start's capture does not run after it.
  virtual void stopStreamTranscription();

  State state() const;

  // Whether a window should stop now: false when its newest compressionCheckWindow tokens compress
  // beyond the options' compression-ratio threshold (only when one is set) or its average
  // log-probability is below the options' log-probability threshold; nothing otherwise.
  std::optional<bool> earlyStop(const TranscriptionProgress& progress) const;

 private:
  void setState(const std::function<void(State&)>& change);
  // Applies the change only while `session` is the newest one; false when a newer one has begun.
  bool setStateOf(std::uint64_t session, const std::function<void(State&)>& change);
  // Whether `session` is the newest one and still recording.
  bool isCurrent(std::uint64_t session) const;
  std::uint64_t stopCount() const;
  void transcriptionStep(std::uint64_t session, const foundation::CancellationToken& superseded);
  std::shared_ptr<TranscriptionResult> transcribeBuffer(std::uint64_t session,
                                                        const std::vector<float>& samples, float fromSeconds,
                                                        const foundation::CancellationToken& superseded);
  void progressStep(std::uint64_t session, const TranscriptionProgress& progress);

  const int requiredSegmentsForConfirmation_;
  const bool useVAD_;
  const float silenceThreshold_;
  const int compressionCheckWindow_;
  std::shared_ptr<TranscribeTask> transcribeTask_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  const DecodingOptions decodingOptions_;
  StateChangeCallback stateChangeCallback_;
  std::function<bool()> recordPermission_;

  std::mutex startMutex_;               // one start at a time: the running check and the start are one act
  std::mutex loopMutex_;                // held by the running loop: one loop at a time
  mutable std::recursive_mutex mutex_;  // serialises the steps; a state callback may read the state
  State state_;
  std::uint64_t session_ = 0;                 // number of the newest session (under mutex_)
  std::uint64_t stops_ = 0;                   // stops so far (under mutex_)
  std::optional<std::uint64_t> capture_;      // the running session's capture, until a stop takes it
  foundation::CancellationToken superseded_;  // the newest session's; cancelled when a newer one begins
  // Buffer and progress steps run here, one after another, off the capture and decoder threads.
  std::unique_ptr<foundation::SerialQueue> steps_;
};

}  // namespace Parlatrix

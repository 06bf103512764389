#pragma once
// Live transcription of one audio source with sliding windows. Buffers of any format are pushed from any
// thread and return at once; one worker thread converts them to 16 kHz mono, cuts overlapping windows
// (left context + centre + right context), decodes each with the source's decoder state carried from window
// to window, keeps a confirmed and a volatile transcript, and publishes one update per window. Each window
// reports only the tokens of its centre, so window seams neither repeat nor lose tokens.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Channel.hpp"
#include "Sonarch/ASR/AsrManager.hpp"
#include "Sonarch/ASR/AsrModels.hpp"
#include "Sonarch/ASR/Streaming/SlidingWindowSchedule.hpp"
#include "Sonarch/ASR/Streaming/StreamingAsrTypes.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/AudioConverter.hpp"

namespace Sonarch {

class StreamingAsrManager {
 public:
  using UpdateStream = std::shared_ptr<foundation::Channel<StreamingTranscriptionUpdate>>;

  explicit StreamingAsrManager(StreamingAsrConfig config = StreamingAsrConfig::defaultPreset());
  // Cancels and waits for the worker.
  ~StreamingAsrManager();
  StreamingAsrManager(const StreamingAsrManager&) = delete;
  StreamingAsrManager& operator=(const StreamingAsrManager&) = delete;

  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;
  const StreamingAsrConfig& config() const { return config_; }

  // Loads the default model set (fetching it when missing), then start(models, source).
  void start(AudioSource source);
  // A set missing a model is StreamingAsrError::modelsNotLoaded. Checks the configuration against the set's
  // window (StreamingAsrError::invalidConfiguration), builds a transducer manager on the set, primes the
  // source's decoder state and starts the worker. A second start is StreamingAsrError::streamAlreadyExists.
  void start(const AsrModels& models, AudioSource source);

  // Queues the buffer and returns at once; false (and the buffer dropped) once finish() or cancel() ended the
  // input.
  bool streamAudio(const audio::PCMBuffer& buffer);

  // A new stream of updates that replaces the earlier one as the destination (the earlier one gets nothing
  // more). A reader stops by finishing its channel; that clears the destination only while it is the current
  // one. finish() ends the current stream after the last update.
  UpdateStream transcriptionUpdates();

  // Ends the input, waits until every queued buffer is decoded and the tail flushed, and returns the text of
  // all tokens. When windows were decoded and every one failed, throws that failure. Later calls return the
  // same text.
  std::string finish();
  // Ends the input without waiting: buffers already queued are still decoded and the tail flushed on the
  // worker, so a later finish() returns the whole text. Audio pushed afterwards is dropped.
  void endInput();
  // Clears transcripts, positions and the source's decoder state. Buffers queued before the call belong to
  // the old session and are decoded first (their results discarded); audio pushed after it counts from
  // sample 0.
  void reset();
  // Ends input and updates and stops the worker at its next window (without waiting).
  void cancel();

  // The longest window the model set takes, when it declares one.
  static std::optional<std::int64_t> modelWindowSamples(const AsrModels& models);

  // Window counters: decoded successfully, failed.
  int decodedWindows() const;
  int failedWindows() const;

 private:
  struct ResetRequest {
    std::promise<void> done;
  };
  // A buffer to decode, or a reset taking its place among them.
  struct InputItem {
    std::shared_ptr<const audio::PCMBuffer> buffer;
    std::shared_ptr<ResetRequest> reset;
  };

  void run();
  void appendAndDecode(const std::vector<float>& samples);
  void flushRemaining();
  // Regular windows while their right context is there, or (flush) the pieces of the tail.
  void decodeWindows(bool flush);
  void processWindow(const SlidingWindowSchedule::Window& window);
  void trimBuffer();
  void updateTranscriptionState(const std::string& text, float confidence, double seconds);
  void publish(StreamingTranscriptionUpdate update);
  void attemptErrorRecovery(const StreamingAsrError& error);
  void resetDecoderForRecovery();
  void applyReset();
  int seamFrames() const;
  void answerReset(ResetRequest& request);
  std::int64_t receivedEnd() const {
    return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
  }

  AppLogger logger_;
  AppLogger resultLogger_;
  StreamConverter audioConverter_;  // one live stream: the resampler's state carries across buffers
  const StreamingAsrConfig config_;
  foundation::BlockingQueue<InputItem> input_;
  foundation::CancellationToken cancellation_;

  // Worker-owned (also touched by the caller before the worker starts and after it ended).
  std::unique_ptr<AsrManager> asrManager_;
  SlidingWindowSchedule schedule_;
  std::vector<float> sampleBuffer_;
  std::int64_t bufferStartIndex_ = 0;
  int processedChunks_ = 0;
  std::vector<std::pair<int, std::int64_t>> recentTokens_;  // id and sample position of the last reported

  // Shared with callers, under mutex_.
  mutable std::mutex mutex_;
  UpdateStream destination_;
  AudioSource audioSource_ = AudioSource::microphone;
  int segmentIndex_ = 0;
  int lastProcessedFrame_ = 0;
  std::vector<int> accumulatedTokens_;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  int decodedWindows_ = 0;
  int failedWindows_ = 0;
  std::exception_ptr lastWindowError_;

  // Lifecycle, under lifecycleMutex_.
  std::mutex lifecycleMutex_;
  std::thread worker_;
  bool started_ = false;
  std::exception_ptr taskError_;
  std::optional<std::string> finalText_;
};

}  // namespace Sonarch

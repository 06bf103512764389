#pragma once
// Transcribes one array of 16 kHz mono samples window by window: cut and pad, log-mel, encode, decode
// with temperature fallback, cut into segments (and words), report, and finally build the result.
// Components are shared with the engine; subclasses may replace the window hooks, run and the
// finalisation.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Parlatrix/Core/Audio/AudioEncoding.hpp"
#include "Parlatrix/Core/Audio/AudioProcessing.hpp"
#include "Parlatrix/Core/Audio/FeatureExtracting.hpp"
#include "Parlatrix/Core/DecodingOptions.hpp"
#include "Parlatrix/Core/DecodingResult.hpp"
#include "Parlatrix/Core/SegmentSeeking.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizer.hpp"
#include "Parlatrix/Core/TextDecoding.hpp"
#include "Parlatrix/Core/TranscriptionResult.hpp"
#include "Parlatrix/Core/TranscriptionTimings.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Progress.hpp"

namespace Parlatrix {

using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

class TranscribeTask {
 public:
  TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<foundation::Progress> progress,
                 std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
                 std::shared_ptr<FeatureExtracting> featureExtractor,
                 std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                 std::shared_ptr<const WhisperTokenizer> tokenizer);
  virtual ~TranscribeTask() = default;
  TranscribeTask(const TranscribeTask&) = delete;
  TranscribeTask& operator=(const TranscribeTask&) = delete;

  virtual TranscriptionTimings timings() const;
  virtual void setTimings(TranscriptionTimings timings);
  virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const { return tokenizer_; }
  virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
    tokenizer_ = std::move(tokenizer);
  }
  virtual SegmentDiscoveryCallback segmentDiscoveryCallback() const { return segmentDiscoveryCallback_; }
  virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
    segmentDiscoveryCallback_ = std::move(callback);
  }
  const std::shared_ptr<foundation::Progress>& progress() const { return progress_; }

  // Hooks around every window with segments (the defaults do nothing).
  virtual void windowPreprocess(const ml::MultiArray& window, std::int64_t seek, std::int64_t segmentSize);
  virtual std::vector<TranscriptionSegment> windowPostProcess(
      std::int64_t seek, std::int64_t segmentSize, std::vector<TranscriptionSegment> originalSegments);

  // The whole array. Throws WhisperError, the components' errors, or foundation::CancellationError when
  // `cancellation` is cancelled (checked between the stages of every window; the decoder is asked to
  // end the window early).
  virtual std::shared_ptr<TranscriptionResult> run(
      std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions,
      const TranscriptionCallback& callback = {},
      const foundation::CancellationToken* cancellation = nullptr);

  virtual std::shared_ptr<TranscriptionResult> finalizeTranscriptionResult(
      const std::vector<int>& tokens, std::vector<TranscriptionSegment> segments,
      const std::optional<std::string>& language, const TranscriptionTimings& timings);

  // The temperatures of the attempts, in half precision: temperature + i * increment, i = 0...count.
  static std::vector<float> temperatureList(float temperature, float increment, int fallbackCount);
  // Shortest decimal text that reads back as the same half-precision value.
  static std::string shortestHalfText(float value);

 private:
  struct RunState;
  DecodingResult decodeWithFallback(const ml::MultiArray& encoderSegment, const DecodingOptions& options,
                                    const TranscriptionCallback& callback, RunState& state,
                                    const foundation::CancellationToken* cancellation);
  // Timings are written by run and read by progress wrappers on the decoder's callback thread.
  template <typename F>
  void updateTimings(F&& f) {
    std::lock_guard lock(timingsMutex_);
    f(timings_);
  }

  mutable std::mutex timingsMutex_;
  TranscriptionTimings timings_;
  std::shared_ptr<foundation::Progress> progress_;
  std::shared_ptr<AudioEncoding> audioEncoder_;
  std::shared_ptr<FeatureExtracting> featureExtractor_;
  std::shared_ptr<SegmentSeeking> segmentSeeker_;
  std::shared_ptr<TextDecoding> textDecoder_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  SegmentDiscoveryCallback segmentDiscoveryCallback_;
  // What a progress wrapper reads; it holds this weakly, never the task.
  struct WindowCounters {
    std::mutex mutex;
    double windows = 0;
  };
  std::shared_ptr<WindowCounters> counters_ = std::make_shared<WindowCounters>();
};

}  // namespace Parlatrix

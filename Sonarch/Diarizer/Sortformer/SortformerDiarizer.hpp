#pragma once
// Streaming speaker diarization with the Sortformer model, for up to four speakers: 16 kHz mono audio in,
// per-frame (80 ms) speaker probabilities and a timeline of speaker turns out. Audio becomes NeMo log-mel
// features incrementally; features are cut into chunks with left and right context; each chunk runs through
// the model with the FIFO and speaker cache, which the state updater then advances.
//
// Feed audio with addAudio/process or processSamples and call flush() at the end of a stream to diarize its
// tail; or hand a whole recording to processComplete. One lock makes every operation atomic (model runs
// included), so audio may be fed from one thread and results polled from another. The timeline returned by
// reference is the live object: a reader on another thread must synchronise itself.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Sonarch/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Sonarch/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonarch/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Sonarch/Diarizer/Sortformer/SortformerTimeline.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class SortformerDiarizer {
 public:
  // (processed samples, total samples, chunks done)
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

  explicit SortformerDiarizer(
      SortformerConfig config = SortformerConfig::defaultConfig(),
      SortformerPostProcessingConfig postProcessingConfig = SortformerPostProcessingConfig::defaultConfig());

  // Loads the model (a source model or a compiled bundle; SortformerModels::load) and installs it. Load
  // failures leave the diarizer as it was.
  void initialize(const std::filesystem::path& mainModelPath);
  void initialize(SortformerModels models);

  bool isAvailable() const;
  SortformerTimeline timeline() const;  // a copy, taken under the lock
  SortformerStreamingState state() const;
  std::int64_t numFramesProcessed() const;
  const SortformerConfig& config() const { return config_; }

  // Buffers samples (even without a model) and computes features when the next chunk needs them.
  // Samples that are not finite numbers: SortformerError::invalidAudioData, nothing buffered. After flush(),
  // until reset(): SortformerError::invalidState (the same for processSamples).
  void addAudio(std::span<const float> samples);
  // Runs every chunk whose features are complete; absent when none was. SortformerError::notInitialized
  // without a model.
  std::optional<SortformerChunkResult> process();
  std::optional<SortformerChunkResult> processSamples(std::span<const float> samples);
  // Ends the stream: the buffered audio (padded to whole mel frames) and the features not yet cut are run as
  // the last chunk, whose right context becomes confirmed too; the timeline is finalized. Absent when nothing
  // was pending. Start the next stream with reset(): audio fed before that is refused.
  std::optional<SortformerChunkResult> flush();
  // Diarizes a whole recording, its tail included, and returns the finalized timeline. Empty audio gives an
  // empty timeline. Like flush(), it ends the stream: streaming afterwards starts with reset().
  SortformerTimeline processComplete(const std::vector<float>& samples,
                                     const ProgressCallback& progress = {});
  // The same for an audio file of any rate and channel count (converted to 16 kHz mono first).
  SortformerTimeline processComplete(const std::filesystem::path& audioFile,
                                     const ProgressCallback& progress = {});

  // A new stream with the loaded model: state, buffers, timeline and frame count start over.
  void reset();
  // Releases the model and the buffers; initialize() may be called again.
  void cleanup();

 private:
  void installLocked(SortformerModels models);
  void resetBuffersLocked();
  void requireOpenStreamLocked() const;
  void preprocessAudioToFeaturesLocked();
  std::optional<std::pair<std::vector<float>, std::int64_t>> getNextChunkFeaturesLocked();
  std::optional<SortformerChunkResult> processLocked();
  StreamingUpdateResult runChunkLocked(const std::vector<float>& features, std::int64_t melLength,
                                       std::int64_t leftContext, std::int64_t rightContext);

  mutable std::mutex lock_;
  SortformerTimeline timeline_;
  SortformerStreamingState state_;
  std::int64_t numFramesProcessed_ = 0;
  SortformerConfig config_;
  AppLogger logger_{"SortformerDiarizerPipeline"};
  SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  NeMoMelSpectrogram melSpectrogram_;
  std::vector<float> audioBuffer_;
  float lastAudioSample_ = 0;
  std::vector<float> featureBuffer_;
  std::int64_t startFeat_ = 0;
  std::int64_t diarizerChunkIndex_ = 0;
  bool streamEnded_ = false;  // flush() or processComplete() ran; reset() or a new model clears it
};

}  // namespace Sonarch

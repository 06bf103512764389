#pragma once
// Voice activity with the Silero network: one speech probability per window of 4096 samples (256 ms) of
// 16 kHz mono audio, the recurrent state threaded from window to window; on top of the probabilities,
// offline speech segmentation (padded spans with hysteresis, minimum lengths and splitting of long spans at
// the best pause) and streaming start/end events.
//
// The model bundle (silero-vad-unified-256ms-v6.0.0.mlmodelc) takes "audio_input" [1, 4160] (64 samples of
// the previous window, then the 4096 new ones), "hidden_state" and "cell_state" [1, 128], and gives
// "vad_output" (element 0 is the probability), "new_hidden_state" and "new_cell_state".
//
// Every operation takes the manager's lock, so one manager may be shared by threads; calls run one at a
// time.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonarch/Shared/ANEMemoryOptimizer.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/AudioConverter.hpp"
#include "Sonarch/VAD/VadTypes.hpp"

namespace Sonarch {

class VadManager {
 public:
  static constexpr std::int64_t chunkSize = 4096;
  static constexpr int sampleRate = 16000;

  // Loads the model from `modelDirectory`/silero-vad-coreml (the models directory of the application when
  // absent), fetching the repository when the bundle is missing. Throws the loader's errors, or
  // VadError::modelLoadingFailed when the bundle is not among the loaded models.
  explicit VadManager(VadConfig config = VadConfig::defaultConfig(),
                      const std::optional<std::filesystem::path>& modelDirectory = std::nullopt);
  // Uses a loaded model; loads nothing.
  VadManager(VadConfig config, std::shared_ptr<ml::Model> vadModel);

  bool isAvailable() const;
  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }

  // One window: a chunk of other than 4096 samples is cut to its first 4096 or extended by repeating its
  // last sample (zeros when empty). An absent state is VadState::initial(). Samples that are not finite
  // numbers: VadError::invalidAudioData.
  VadResult processChunk(std::span<const float> chunk,
                         const std::optional<VadState>& inputState = std::nullopt);

  // One result per window of 4096 samples (the last may be shorter), the state carried through.
  std::vector<VadResult> process(std::span<const float> samples16k);
  std::vector<VadResult> process(const audio::PCMBuffer& buffer);  // converted to 16 kHz mono
  std::vector<VadResult> process(const std::filesystem::path& audioFile);
  std::vector<VadResult> processAudioSamples(std::span<const float> samples16k);

  // Offline segmentation (throws VadError::invalidConfiguration for a configuration outside its ranges).
  std::vector<VadSegment> segmentSpeech(
      std::span<const float> samples16k,
      const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
  std::vector<VadSegment> segmentSpeech(
      const std::vector<VadResult>& results, std::int64_t totalSamples,
      const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
  std::vector<std::vector<float>> segmentSpeechAudio(
      std::span<const float> samples16k,
      const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

  // Streaming: start from makeStreamState() and pass each returned state to the next call.
  static VadStreamState makeStreamState() { return VadStreamState::initial(); }
  VadStreamResult processStreamingChunk(
      std::span<const float> chunk, const VadStreamState& state,
      const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
      bool returnSeconds = false, int timeResolution = 2);

  // Speech ranges in samples from per-window probabilities (windows of 4096 samples), before conversion
  // to seconds; `threshold` is the speech threshold of a configuration without a negative threshold. A
  // configuration outside its ranges: VadError::invalidConfiguration.
  static std::vector<std::pair<std::int64_t, std::int64_t>> detectSpeechSampleRanges(
      std::span<const float> probabilities, std::int64_t audioLengthSamples, float threshold,
      const VadSegmentationConfig& config);

 private:
  VadResult processChunkLocked(std::span<const float> chunk, const VadState& state);
  std::vector<VadResult> processAudioSamplesLocked(std::span<const float> samples);
  std::vector<VadSegment> segmentLocked(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;

  AppLogger logger_{"VadManager"};
  VadConfig config_;
  AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<ml::Model> vadModel_;
  mutable std::recursive_mutex lock_;
};

}  // namespace Sonarch

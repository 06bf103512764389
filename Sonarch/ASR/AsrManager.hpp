#pragma once
// The offline transducer recognizer: holds a model set and one decoder state per audio source, and
// transcribes sample arrays, buffers and files. Up to 240000 samples (15 s) run as one block through the
// front end, the encoder and the token-and-duration decoder. Not safe for overlapping calls: callers
// serialise them.
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Sonarch/ASR/AsrModels.hpp"
#include "Sonarch/ASR/AsrTypes.hpp"
#include "Sonarch/ASR/ProgressEmitter.hpp"
#include "Sonarch/ASR/TDT/TdtDecoderState.hpp"
#include "Sonarch/ASR/TDT/TdtDecoderV3.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/AudioConverter.hpp"

namespace Sonarch {

class AsrManager {
 public:
  static constexpr int blockSamples = 240000;
  static constexpr int minimumSamples = 16000;

  // Starts filling the shared array cache (sharedMLArrayCache()) with the front end's input arrays in the
  // background; the preprocessor takes its inputs from it.
  explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig());
  // The arrays the recognizer prewarms: the front end's samples and length, and a decoder state.
  static std::vector<std::pair<std::vector<std::int64_t>, ml::DataType>> prewarmedShapes();

  void initialize(const AsrModels& models);
  bool isAvailable() const;
  const ASRConfig& config() const { return config_; }
  const Vocabulary& vocabulary() const { return vocabulary_; }

  // 16 kHz mono samples. Throws ASRError (notInitialized, invalidAudioData, processingFailed) and passes
  // model errors on. Audio longer than one block is transcribed in overlapping chunks, with progress.
  ASRResult transcribe(const std::vector<float>& samples, AudioSource source = AudioSource::microphone);
  ASRResult transcribe(const audio::PCMBuffer& buffer, AudioSource source = AudioSource::microphone);
  // A file estimated longer than config().streamingThreshold samples (with streaming enabled) is converted
  // into a temporary sample file read a window at a time; any other is converted whole. Reader errors
  // pass on unchanged.
  ASRResult transcribe(const std::filesystem::path& file, AudioSource source = AudioSource::microphone);
  // The disk-backed road: the temporary sample file is removed on every path.
  ASRResult transcribeStreaming(const std::filesystem::path& file,
                                AudioSource source = AudioSource::microphone);

  // Progress of long transcriptions (more than one block): 0.0 first, 1.0 last.
  ProgressEmitter::Stream transcriptionProgressStream() { return progressEmitter_.currentStream(); }

  struct StreamingChunk {
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    int encoderSequenceLength = 0;
  };
  // One window of a live stream with the source's own decoder state, kept from window to window; tokens
  // repeated from `previousTokens` at the seam are removed.
  StreamingChunk transcribeStreamingChunk(std::vector<float> samples, AudioSource source,
                                          const std::vector<int>& previousTokens, bool isLastChunk);

  // Primes the decoder states (both, or one source's).
  void resetDecoderState();
  void resetDecoderState(AudioSource source);
  void resetState();
  void cleanup();

  struct Inference {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0;
  };
  // A padded block through the front end and the encoder, ready for decoding.
  struct EncodedBlock {
    ml::MultiArray encoder;  // "encoder", [1, 1024, T] or [1, T, 1024]
    int sequenceLength = 0;  // "encoder_length"
    int audioFrames = 0;     // encoder frames of the block's real samples
  };
  // One padded block through the three stages.
  Inference executeMLInferenceWithTimings(const std::vector<float>& paddedSamples,
                                          std::optional<int> originalLength,
                                          std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                          int contextFrameAdjustment, bool isLastChunk,
                                          int globalFrameOffset);
  // The two halves of executeMLInferenceWithTimings. Encoding touches nothing of the recognizer but its
  // models, so it may run on another thread while the same recognizer decodes an earlier block; its
  // prediction times go to `times`. A cancelled token stops it between graph nodes.
  EncodedBlock encodeBlock(const std::vector<float>& paddedSamples, std::optional<int> originalLength,
                           PredictionTimes& times,
                           const foundation::CancellationToken* token = nullptr) const;
  Inference decodeBlock(const EncodedBlock& block, std::optional<int> actualAudioFrames,
                        TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
                        int globalFrameOffset, TdtSeamCheckpoints* checkpoints = nullptr);
  // Adds prediction times measured elsewhere (on an encoding thread) to predictionTimes().
  void addPredictionTimes(const PredictionTimes& times) { predictionTimes_ += times; }

  // The block result of a hypothesis for `sampleCount` samples that took `processingTime` seconds.
  ASRResult assembleResult(const TdtHypothesis& hypothesis, std::size_t sampleCount,
                           double processingTime) const;

  // Real samples of a block of n: n rounded up to whole encoder frames (1280) when that stays within one
  // block, else n.
  static int realBlockLength(std::size_t n);

  // Time spent inside model predictions since the last reset (not during a transcription).
  PredictionTimes predictionTimes() const {
    auto times = predictionTimes_;
    times.anyModel = activity_->seconds();
    return times;
  }
  void resetPredictionTimes() {
    predictionTimes_ = PredictionTimes();
    activity_->reset();
  }

  TdtDecoderState& decoderState(AudioSource source) {
    return source == AudioSource::microphone ? microphoneDecoderState_ : systemDecoderState_;
  }

 private:
  ASRResult transcribeWithState(std::vector<float> samples, TdtDecoderState& decoderState);
  void initializeDecoderState(TdtDecoderState& state);
  ml::DictionaryFeatureProvider prepareEncoderInput(const ml::FeatureProvider& preprocessorOutput,
                                                    const ml::FeatureProvider& originalInput) const;

  AppLogger logger_;
  ASRConfig config_;
  AudioConverter audioConverter_;
  std::shared_ptr<ml::Model> preprocessorModel_;
  std::shared_ptr<ml::Model> encoderModel_;
  std::shared_ptr<ml::Model> decoderModel_;
  std::shared_ptr<ml::Model> jointModel_;
  std::optional<AsrModels> asrModels_;
  ProgressEmitter progressEmitter_;
  Vocabulary vocabulary_;
  TdtDecoderState microphoneDecoderState_;
  TdtDecoderState systemDecoderState_;
  PredictionTimes predictionTimes_;
  std::unique_ptr<PredictionActivity> activity_ = std::make_unique<PredictionActivity>();
  // The background fill of the shared array cache; joined when the recognizer goes.
  std::jthread prewarming_;
};

}  // namespace Sonarch

/*
 * Runs speech recognition with a transducer model set. A preprocessor turns samples into features,
 * an encoder turns those into frames, and TdtDecoderV3 with the decoder and joint models turns the
 * frames into tokens with timings and confidences. Audio of at most one block is padded and
 * decoded in one pass; longer audio, held in memory or streamed from disk, goes to a
 * ChunkProcessor that is handed this manager. The microphone and system sources each keep a
 * decoder state; after a successful transcribe both are re-primed, and after a failure the
 * caller's source state is cleared. initialize must supply the models before any transcription.
 */
#include "Sonarch/ASR/AsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Sonarch/ASR/ASRConstants.hpp"
#include "Sonarch/ASR/ChunkProcessor.hpp"
#include "Sonarch/ASR/MLArrayCache.hpp"
#include "Sonarch/ASR/TDT/TdtDecoderV3.hpp"

namespace Sonarch {

namespace {
// One encoder frame's worth of samples (1280).
constexpr int frameSamples = static_cast<int>(ASRConstants::samplesPerEncoderFrame);
// Passed as the overlap to the removal of repeated tokens at chunk seams.
constexpr int streamingOverlap = 12;

// Sorted names joined by commas, used only in error messages.
std::string sortedNames(const ml::FeatureProvider& provider) {
  auto names = provider.featureNames();
  std::sort(names.begin(), names.end());
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return text;
}

// Pads the samples to their real block length and returns it.
int roundedLength(std::vector<float>& samples) {
  // Never shrinks the vector; it is padded with zeros only when the rounded length exceeds its
  // size.
  const int length = AsrManager::realBlockLength(samples.size());
  if (static_cast<std::size_t>(length) > samples.size())
    samples.resize(static_cast<std::size_t>(length), 0.0f);
  return length;
}
}  // namespace

// Rounds up to whole 1280-sample frames, but only while the result fits in one block. A count that
// is already a multiple, or whose rounding would pass blockSamples, is returned unchanged. E.g.
// 20000 gives 20480, which is 16 frames, when the block allows it.
int AsrManager::realBlockLength(std::size_t n) {
  const auto samples = static_cast<std::int64_t>(n);
  if (samples % frameSamples == 0) return static_cast<int>(samples);
  const std::int64_t next = (samples / frameSamples + 1) * frameSamples;
  return static_cast<int>(next <= blockSamples ? next : samples);
}

AsrManager::AsrManager(ASRConfig config)
    : logger_("ASR"),
      config_(std::move(config)),
      prewarming_([] { sharedMLArrayCache().prewarm(prewarmedShapes()); }) {}

// The shapes the front end and decoder later request from the cache: a one-block row of samples, a
// one-element length, and a 2×1×640 state.
std::vector<std::pair<std::vector<std::int64_t>, ml::DataType>> AsrManager::prewarmedShapes() {
  return {{{1, blockSamples}, ml::DataType::Float32},
          {{1}, ml::DataType::Int32},
          {{2, 1, static_cast<std::int64_t>(ASRConstants::decoderHiddenSize)}, ml::DataType::Float32}};
}

// Stores each model handle and the vocabulary; the whole set in asrModels_ is what isAvailable and
// decodeBlock consult.
void AsrManager::initialize(const AsrModels& models) {
  logger_.info("Initializing AsrManager with provided models");
  asrModels_ = models;
  preprocessorModel_ = models.preprocessor;
  encoderModel_ = models.encoder;
  decoderModel_ = models.decoder;
  jointModel_ = models.joint;
  vocabulary_ = models.vocabulary;
  logger_.info("AsrManager initialized successfully with provided models");
}

// Encoder, decoder and joint are always required; the preprocessor is required only once a model
// set has been stored.
bool AsrManager::isAvailable() const {
  const bool core = encoderModel_ && decoderModel_ && jointModel_;
  return core && (!asrModels_ || preprocessorModel_);
}

// Primes a state by resetting it and running the decoder once on a 1×1 target with the reset
// hidden and cell arrays, then storing the outputs back into the state.
void AsrManager::initializeDecoderState(TdtDecoderState& state) {
  if (!decoderModel_) throw ASRError::notInitialized();
  state.reset();
  const ml::DictionaryFeatureProvider input{{"targets", ml::MultiArray({1, 1}, ml::DataType::Int32)},
                                            {"target_length", ml::MultiArray({1}, ml::DataType::Int32, 1)},
                                            {"h_in", state.hiddenState},
                                            {"c_in", state.cellState}};
  state.update(decoderModel_->prediction(input));
}

// Runs the decoder for both sources, so it throws notInitialized without a decoder model.
void AsrManager::resetDecoderState() {
  initializeDecoderState(microphoneDecoderState_);
  initializeDecoderState(systemDecoderState_);
}

void AsrManager::resetDecoderState(AudioSource source) {
  initializeDecoderState(decoderState(source));
}

// Unlike resetDecoderState, this only default-constructs the states and runs no model, so it works
// after cleanup.
void AsrManager::resetState() {
  microphoneDecoderState_ = TdtDecoderState();
  systemDecoderState_ = TdtDecoderState();
}

// The vocabulary and asrModels_ are kept; isAvailable turns false because the core models are
// gone.
void AsrManager::cleanup() {
  preprocessorModel_.reset();
  encoderModel_.reset();
  decoderModel_.reset();
  jointModel_.reset();
  resetState();
  logger_.info("AsrManager resources cleaned up");
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, AudioSource source) {
  // Only audio longer than one block reports progress, since only that goes through chunking.
  const bool long_ = samples.size() > static_cast<std::size_t>(blockSamples);
  if (long_) progressEmitter_.ensureSession();
  try {
    auto result = transcribeWithState(samples, decoderState(source));
    // Re-primes both sources, not just this one. That runs the decoder and can throw, which leads
    // to the catch below.
    resetDecoderState();
    if (long_) progressEmitter_.finishSession();
    return result;
  } catch (...) {
    // The decoder may have got part of the way: the next call of this source starts as a fresh one.
    decoderState(source) = TdtDecoderState();
    if (long_) progressEmitter_.failSession(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::transcribe(const audio::PCMBuffer& buffer, AudioSource source) {
  return transcribe(audioConverter_.resampleBuffer(buffer), source);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, AudioSource source) {
  if (config_.streamingEnabled) {
    const audio::AudioFileReader reader(file);
    // Estimates the sample count after resampling to config_.sampleRate: 441000 frames at 44.1 kHz
    // to 16000 Hz give 160000. Above streamingThreshold the file is streamed from disk instead of
    // loaded whole.
    const double estimate =
        std::ceil(static_cast<double>(config_.sampleRate) / reader.processingFormat().sampleRate() *
                  static_cast<double>(reader.length()));
    if (estimate > config_.streamingThreshold) return transcribeStreaming(file, source);
  }
  return transcribe(audioConverter_.resampleAudioFile(file), source);
}

// The source argument is unnamed and not used here.
ASRResult AsrManager::transcribeStreaming(const std::filesystem::path& file, AudioSource) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto start = std::chrono::steady_clock::now();
  auto converted = StreamingAudioSourceFactory().makeDiskBackedSource(file, config_.sampleRate);
  const auto& source = converted.source;
  const std::int64_t n = source.sampleCount();
  // Audio that is too short is refused after the disk-backed source has been cleaned up.
  if (n < minimumSamples) {
    source.cleanup();
    throw ASRError::invalidAudioData();
  }
  const bool long_ = n > blockSamples;
  if (long_) progressEmitter_.ensureSession();
  try {
    // The arguments are passed as given; 1280 equals the samples per encoder frame.
    const ChunkProcessor processor(source, n, 16000, 2.0, 1280);
    auto result =
        processor.process(*this, start, [this](double progress) { progressEmitter_.report(progress); });
    // The disk-backed source is cleaned up on the success path and in the catch alike.
    source.cleanup();
    resetDecoderState();
    if (long_) progressEmitter_.finishSession();
    return result;
  } catch (...) {
    source.cleanup();
    if (long_) progressEmitter_.failSession(std::current_exception());
    throw;
  }
}

// Samples are taken by value so that short audio can be padded in place.
ASRResult AsrManager::transcribeWithState(std::vector<float> samples, TdtDecoderState& state) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const std::size_t n = samples.size();
  if (n < static_cast<std::size_t>(minimumSamples)) throw ASRError::invalidAudioData();
  const auto start = std::chrono::steady_clock::now();
  // Longer audio is chunked, and the given state is not handed to the processor.
  if (n > static_cast<std::size_t>(blockSamples)) {
    const ArrayAudioSampleSource source(std::move(samples));
    const ChunkProcessor processor(source, static_cast<std::int64_t>(n), 16000, 2.0, 1280);
    return processor.process(*this, start, [this](double progress) { progressEmitter_.report(progress); });
  }
  // The real length, rounded to frames, goes to the model as audio_length, while the array is
  // padded to a full block: 20000 samples give length 20480 in a block-sized array.
  const int length = roundedLength(samples);
  samples.resize(blockSamples, 0.0f);
  const auto inference = executeMLInferenceWithTimings(samples, length, std::nullopt, state, 0, false, 0);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The duration uses the original count n, not the padded length.
  return assembleResult(inference.hypothesis, n, elapsed);
}

// Text, per-token timings and confidence all come from the same token sequence. The duration is
// sampleCount divided by sampleRate: 32000 samples at 16000 Hz give 2 s.
ASRResult AsrManager::assembleResult(const TdtHypothesis& hypothesis, std::size_t sampleCount,
                                     double processingTime) const {
  ASRResult result;
  result.processingTime = processingTime;
  result.text = convertTokensWithExistingTimings(vocabulary_, hypothesis.ySequence, {}).text;
  result.tokenTimings = createTokenTimings(vocabulary_, hypothesis.ySequence, hypothesis.timestamps,
                                           hypothesis.tokenConfidences, hypothesis.tokenDurations);
  result.confidence =
      resultConfidence(result.text, hypothesis.tokenConfidences, hypothesis.ySequence.size(), logger_);
  result.duration = static_cast<double>(sampleCount) / config_.sampleRate;
  return result;
}

// Fills each input the encoder declares, first from the preprocessor's outputs and then from the
// preprocessor's own inputs (audio_signal, audio_length). A name found in neither throws, listing
// what both offered.
ml::DictionaryFeatureProvider AsrManager::prepareEncoderInput(
    const ml::FeatureProvider& preprocessorOutput, const ml::FeatureProvider& originalInput) const {
  ml::DictionaryFeatureProvider input;
  for (const auto& feature : encoderModel_->description().inputs) {
    if (auto value = preprocessorOutput.featureValue(feature.name)) {
      input.set(feature.name, *value);
    } else if (auto fallback = originalInput.featureValue(feature.name)) {
      input.set(feature.name, *fallback);
    } else {
      throw ASRError::processingFailed("Missing required encoder input: " + feature.name +
                                       ". Available inputs: " + sortedNames(preprocessorOutput) + ", " +
                                       "fallback inputs: " + sortedNames(originalInput));
    }
  }
  return input;
}

// Encoding time accumulates into predictionTimes_, and decoding then runs on the same block.
AsrManager::Inference AsrManager::executeMLInferenceWithTimings(const std::vector<float>& paddedSamples,
                                                                std::optional<int> originalLength,
                                                                std::optional<int> actualAudioFrames,
                                                                TdtDecoderState& decoderState,
                                                                int contextFrameAdjustment, bool isLastChunk,
                                                                int globalFrameOffset) {
  const auto block = encodeBlock(paddedSamples, originalLength, predictionTimes_);
  return decodeBlock(block, actualAudioFrames, decoderState, contextFrameAdjustment, isLastChunk,
                     globalFrameOffset);
}

// Runs the preprocessor and then the encoder, adding their times into `times`. It returns the
// encoder output, its valid length and the frame count of the real audio.
AsrManager::EncodedBlock AsrManager::encodeBlock(const std::vector<float>& paddedSamples,
                                                 std::optional<int> originalLength, PredictionTimes& times,
                                                 const foundation::CancellationToken* token) const {
  const auto n = static_cast<std::int64_t>(paddedSamples.size());
  // The front end's inputs come from the shared cache (filled ahead for a whole block); they are not
  // cleared, so every element is written here. One row: its samples are contiguous whatever the padding.
  auto audio = sharedMLArrayCache().getArray({1, n}, ml::DataType::Float32);
  std::copy(paddedSamples.begin(), paddedSamples.end(), audio.dataAs<float>());
  auto audioLength = sharedMLArrayCache().getArray({1}, ml::DataType::Int32);
  // audio_length is the real length when one is given, otherwise the padded size.
  audioLength.dataAs<std::int32_t>()[0] = originalLength.value_or(static_cast<int>(n));
  const ml::DictionaryFeatureProvider preprocessorInput{{"audio_signal", audio},
                                                        {"audio_length", audioLength}};
  // The model handles are copied locally and checked, and the copies are used for the rest of the
  // call.
  const auto preprocessor = preprocessorModel_;
  const auto encoderModel = encoderModel_;
  if (!preprocessor || !encoderModel) throw ASRError::notInitialized();
  // Each prediction runs inside an activity scope, and its wall time is added to the counter it is
  // given.
  const auto timed = [this](double& seconds, auto&& run) {
    const PredictionActivity::Scope active(activity_.get());
    const auto start = std::chrono::steady_clock::now();
    auto result = run();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
  };
  const auto features =
      timed(times.preprocessor, [&] { return preprocessor->prediction(preprocessorInput, {}, token); });
  const auto encoderInput = prepareEncoderInput(features, preprocessorInput);
  const auto encoded =
      timed(times.encoder, [&] { return encoderModel->prediction(encoderInput, {}, token); });
  const auto encoder = encoded.multiArray("encoder");
  if (encoder.status != ml::FeatureProvider::Lookup::found)
    throw ASRError::processingFailed("Invalid encoder output");
  const auto length = encoded.multiArray("encoder_length");
  // encoder_length must hold at least one element; its first element is taken as the sequence
  // length.
  if (length.status != ml::FeatureProvider::Lookup::found || length.array.count() < 1) {
    throw ASRError::processingFailed("Invalid encoder output length");
  }
  EncodedBlock block;
  block.encoder = encoder.array;
  block.sequenceLength = static_cast<int>(length.array.getLinear(0));
  // Frames of the real audio, e.g. 20480 samples give 16; this can differ from the encoder's own
  // length.
  block.audioFrames =
      static_cast<int>(ASRConstants::calculateEncoderFrames(originalLength.value_or(static_cast<int>(n))));
  return block;
}

AsrManager::Inference AsrManager::decodeBlock(const EncodedBlock& block, std::optional<int> actualAudioFrames,
                                              TdtDecoderState& decoderState, int contextFrameAdjustment,
                                              bool isLastChunk, int globalFrameOffset,
                                              TdtSeamCheckpoints* checkpoints) {
  if (!decoderModel_ || !jointModel_) throw ASRError::notInitialized();
  // A frame count from the caller overrides the block's own.
  const int frames = actualAudioFrames.value_or(block.audioFrames);
  // A copy, so that the changes below never touch config_.
  ASRConfig decoding = config_;
  // For v2 models the copy gets blank id 1024 and streaming settings; only the decoder built here
  // sees them.
  if (asrModels_ && asrModels_->version == AsrModelVersion::v2 && decoding.tdtConfig.blankId != 1024) {
    decoding.tdtConfig.blankId = 1024;
    decoding.streamingEnabled = true;
    decoding.streamingThreshold = 480000;
  }
  TdtDecoderV3 decoder(decoding);
  // Decoder timings go into predictionTimes_ alongside the encoder's.
  decoder.measureInto(&predictionTimes_, activity_.get());
  Inference inference;
  inference.hypothesis = decoder.decodeWithTimings(
      block.encoder, block.sequenceLength, frames, *decoderModel_, *jointModel_, decoderState,
      contextFrameAdjustment, isLastChunk, globalFrameOffset, checkpoints);
  inference.encoderSequenceLength = block.sequenceLength;
  return inference;
}

AsrManager::StreamingChunk AsrManager::transcribeStreamingChunk(std::vector<float> samples,
                                                                AudioSource source,
                                                                const std::vector<int>& previousTokens,
                                                                bool isLastChunk) {
  // Decodes on a copy of the source's state and stores it back only after inference returns, so a
  // throw leaves the stored state as it was.
  TdtDecoderState state = decoderState(source);
  int length = static_cast<int>(samples.size());
  // Only the first chunk, with no previous tokens, is rounded to whole frames; later chunks pass
  // their raw length.
  if (previousTokens.empty()) length = roundedLength(samples);
  // Chunks shorter than a block are zero-padded to one; longer ones keep their size.
  if (samples.size() < static_cast<std::size_t>(blockSamples)) samples.resize(blockSamples, 0.0f);
  auto inference = executeMLInferenceWithTimings(samples, length, std::nullopt, state, 0, isLastChunk, 0);
  decoderState(source) = state;
  auto& hypothesis = inference.hypothesis;
  StreamingChunk chunk{hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                       inference.encoderSequenceLength};
  // Tokens repeated from the previous chunk are removed. The same count is dropped from the front
  // of the timestamps and confidences, never more than each holds.
  if (!previousTokens.empty() && !hypothesis.ySequence.empty()) {
    const auto deduplicated =
        removeDuplicateTokenSequence(previousTokens, hypothesis.ySequence, streamingOverlap,
                                     config_.tdtConfig.boundarySearchFrames, logger_);
    const auto drop = [&](auto& list) {
      list.erase(list.begin(),
                 list.begin() + std::min<std::ptrdiff_t>(deduplicated.removedCount,
                                                         static_cast<std::ptrdiff_t>(list.size())));
    };
    chunk.tokens = deduplicated.deduped;
    drop(chunk.timestamps);
    drop(chunk.confidences);
  }
  return chunk;
}

}  // namespace Sonarch

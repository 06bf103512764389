/*
 * Runs a cache-aware streaming encoder and an end-of-utterance aware greedy decoder over live
 * audio, each public method working inside queue_.sync so buffers, caches, ids and callbacks are
 * touched one operation at a time. loadModels must come before decoding; process and finish
 * convert audio into audioBuffer_, decodeFullWindows slides a window forward by the shift, and
 * processChunkAndDecode turns each window into mel features, runs the encoder with the carried
 * caches, decodes, commits the new caches, accumulates ids and updates the debounced
 * end-of-utterance state.
 */
#include "Sonarch/ASR/Streaming/StreamingEouAsrManager.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Sonarch/ASR/AsrTypes.hpp"

namespace Sonarch {

namespace {

constexpr int sampleRate = 16000;

}  // namespace

// Each geometry is a function-local static, so the reference a manager keeps in geometry_ stays
// valid for the program's life; any value that is not ms160 or ms320 falls through to ms1600.
const StreamingChunkGeometry& chunkGeometry(StreamingChunkSize size) {
  static const StreamingChunkGeometry ms160{2560, 1280, 17, 2, 16, 160, "160ms"};
  static const StreamingChunkGeometry ms320{10080, 5120, 64, 4, 9, 630, "320ms"};
  static const StreamingChunkGeometry ms1600{50928, 25600, 320, 20, 9, 3183, "1600ms"};
  switch (size) {
    case StreamingChunkSize::ms160:
      return ms160;
    case StreamingChunkSize::ms320:
      return ms320;
    case StreamingChunkSize::ms1600:
      break;
  }
  return ms1600;
}

StreamingEouAsrManager::StreamingEouAsrManager(ml::ModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int eouDebounceMs,
                                               bool debugFeatures)
    : logger_("StreamingEOU"),
      chunkSize_(chunkSize),
      geometry_(chunkGeometry(chunkSize)),
      debugFeatures_(debugFeatures),
      configuration_(std::move(configuration)),
      eouDebounceMs_(eouDebounceMs),
      queue_("StreamingEOU") {
  logger_.info("Initialized with chunk size: " + std::to_string(geometry_.durationMs) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
  queue_.sync([&] { eouCallback_ = std::move(callback); });
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
  queue_.sync([&] { partialCallback_ = std::move(callback); });
}

bool StreamingEouAsrManager::eouDetected() const {
  return queue_.sync([this] { return eouDetected_; });
}

int StreamingEouAsrManager::eouDebounceMs() const {
  return queue_.sync([this] { return eouDebounceMs_; });
}

void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
  queue_.sync([&] { eouDebounceMs_ = milliseconds; });
}

ml::ModelConfiguration StreamingEouAsrManager::configuration() const {
  return queue_.sync([this] { return configuration_; });
}

void StreamingEouAsrManager::setConfiguration(const ml::ModelConfiguration& configuration) {
  queue_.sync([&] { configuration_ = configuration; });
}

std::optional<StreamingEouAsrManager::Caches> StreamingEouAsrManager::caches() const {
  return queue_.sync([this] { return caches_; });
}

int StreamingEouAsrManager::processedChunks() const {
  return queue_.sync([this] { return processedChunks_; });
}

std::size_t StreamingEouAsrManager::bufferedSamples() const {
  return queue_.sync([this] { return audioBuffer_.size(); });
}

void StreamingEouAsrManager::loadModels(const std::filesystem::path& modelDir) {
  queue_.sync([&] {
    logger_.info("Loading models from " + modelDir.string() + "...");
    // The hub's bundle names, kept as the folder layout.
    streamingEncoder_ = ml::Model::load(modelDir / "streaming_encoder.mlmodelc", configuration_);
    decoder_ = ml::Model::load(modelDir / "decoder.mlmodelc", configuration_);
    joint_ = ml::Model::load(modelDir / "joint_decision.mlmodelc", configuration_);
    tokenizer_ = std::make_unique<Tokenizer>(modelDir / "vocab.json");
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
    // Fresh caches and an empty buffer start anew under the new models; accumulated ids, counters
    // and the end-of-utterance state are left as they were.
    resetStates();
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
  });
}

void StreamingEouAsrManager::resetStates() {
  // The pre-cache length follows the chosen chunk geometry; the other three shapes are the same
  // for every geometry.
  caches_ = Caches{ml::MultiArray({1, 128, geometry_.preCacheSize}, ml::DataType::Float32),
                   ml::MultiArray({17, 1, 70, 512}, ml::DataType::Float32),
                   ml::MultiArray({17, 1, 512, 8}, ml::DataType::Float32),
                   ml::MultiArray({1}, ml::DataType::Int32)};
}

void StreamingEouAsrManager::appendAudio(const audio::PCMBuffer& buffer) {
  queue_.sync([&] {
    // The converter can hold samples back between buffers; finish() collects what it still holds.
    const auto samples = audioConverter_.push(buffer);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  });
}

std::string StreamingEouAsrManager::process(const audio::PCMBuffer& buffer) {
  return queue_.sync([&] {
    const auto samples = audioConverter_.push(buffer);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    decodeFullWindows();
    return std::string();
  });
}

void StreamingEouAsrManager::decodeFullWindows() {
  const auto chunk = static_cast<std::size_t>(geometry_.chunkSamples);
  // Example with the 160 ms geometry (window 2560, shift 1280): 5000 buffered samples give windows
  // at 0 and 1280, leaving 2440 samples, fewer than a window, for the next call.
  while (audioBuffer_.size() >= chunk) {
    processChunkAndDecode(
        std::vector<float>(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<long>(chunk)));
    // The erase comes after the decode, so a window that throws leaves its samples buffered; min()
    // keeps the erase inside the buffer.
    const auto shift = std::min(audioBuffer_.size(), static_cast<std::size_t>(geometry_.shiftSamples));
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<long>(shift));
  }
}

void StreamingEouAsrManager::processChunkAndDecode(const std::vector<float>& window) {
  // Throws before touching any state when the encoder, the caches or the decoder wrapper are
  // missing.
  if (!streamingEncoder_ || !caches_ || !rnntDecoder_) throw ASRError::notInitialized();
  // Every window starts its pre-emphasis afresh.
  const auto mel = melProcessor_.computeFlat(window, 0);
  ml::MultiArray features({1, 128, mel.numFrames}, ml::DataType::Float32);
  std::copy(mel.mel.begin(), mel.mel.end(), features.dataAs<float>());
  // With debugFeatures_ set, every window's features are appended for saveDebugFeatures, so this
  // buffer grows until reset.
  if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());

  const ml::DictionaryFeatureProvider input{
      {"audio_signal", features},
      {"audio_length", ml::MultiArray({1}, ml::DataType::Int32, mel.melLength)},
      {"pre_cache", caches_->preCache},
      {"cache_last_channel", caches_->cacheLastChannel},
      {"cache_last_time", caches_->cacheLastTime},
      {"cache_last_channel_len", caches_->cacheLastChannelLen}};
  const auto output = streamingEncoder_->prediction(input);
  const auto block = output.multiArray("encoded_output");
  // A missing encoder output throws before the caches or ids change.
  if (block.status != ml::FeatureProvider::Lookup::found)
    throw ASRError::processingFailed("Missing encoder output");

  // The next caches are committed only once the window decoded whole.
  Caches next = *caches_;
  const auto take = [&](std::string_view name, ml::MultiArray& cache) {
    auto lookup = output.multiArray(name);
    // An output the encoder does not return keeps the previous cache value.
    if (lookup.status == ml::FeatureProvider::Lookup::found) cache = lookup.array;
  };
  take("new_pre_cache", next.preCache);
  take("new_cache_last_channel", next.cacheLastChannel);
  take("new_cache_last_time", next.cacheLastTime);
  take("new_cache_last_channel_len", next.cacheLastChannelLen);

  const auto decoded = rnntDecoder_->decodeWithEOU(block.array, 0, 0, geometry_.validOutputLen);
  caches_ = std::move(next);
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());

  // The callback receives the text of all ids since the last reset or finish, not just this
  // window's, and only when this window added tokens.
  if (partialCallback_ && tokenizer_ && !decoded.tokenIds.empty()) partialCallback_(decodedText());
  // Time advances by the shift, not the window length, since consecutive windows overlap.
  totalSamplesProcessed_ += geometry_.shiftSamples;

  // Any tokens, or no end-of-utterance flag, clears the candidate; only a window with the flag and
  // no tokens starts or extends it.
  if (!decoded.eouDetected || !decoded.tokenIds.empty()) {
    eouFirstDetectedAt_.reset();
  } else {
    if (!eouFirstDetectedAt_) {
      // The candidate is stamped after this window's shift was counted, so its first window gives
      // elapsed 0.
      eouFirstDetectedAt_ = totalSamplesProcessed_;
      logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) +
                    ", starting debounce timer");
    }
    // Example with the 160 ms geometry and 1280 ms debounce: each window adds 1280 samples, 80 ms,
    // so the end is confirmed on the 16th flagged window after the one that started the candidate.
    const long long elapsed = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / sampleRate;
    // eouDetected_ stays set until reset, so the callback fires at most once per reset.
    if (elapsed >= eouDebounceMs_ && !eouDetected_) {
      eouDetected_ = true;
      logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                   std::to_string(elapsed) + "ms silence");
      if (eouCallback_ && tokenizer_) eouCallback_(decodedText());
    }
  }
  // Counted only when the window completed without throwing.
  ++processedChunks_;
}

std::string StreamingEouAsrManager::decodedText() const {
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingEouAsrManager::finish() {
  return queue_.sync([&] {
    // Full windows first (audio appended without decoding), then the rest as one zero-padded window.
    const auto tail = audioConverter_.finish();  // what the resampler still held
    audioBuffer_.insert(audioBuffer_.end(), tail.begin(), tail.end());
    decodeFullWindows();
    // The leftover includes samples the last full window already covered, since the buffer
    // advances by the shift only.
    if (!audioBuffer_.empty()) {
      std::vector<float> last = audioBuffer_;
      last.resize(static_cast<std::size_t>(geometry_.chunkSamples), 0.0f);
      processChunkAndDecode(last);
      audioBuffer_.clear();
    }
    // Without a tokenizer the text is empty and the ids are kept.
    if (!tokenizer_) return std::string();
    std::string text = decodedText();
    // Only the ids are cleared; caches, end-of-utterance state and counters carry on into later
    // audio.
    accumulatedTokenIds_.clear();
    return text;
  });
}

void StreamingEouAsrManager::reset() {
  queue_.sync([this] {
    audioBuffer_.clear();
    // Resetting the converter drops the resampler state, so the next buffer is not joined to the
    // old stream.
    audioConverter_.reset();
    debugFeatureBuffer_.clear();
    accumulatedTokenIds_.clear();
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    totalSamplesProcessed_ = 0;
    resetStates();
    if (rnntDecoder_) rnntDecoder_->resetState();
    processedChunks_ = 0;
  });
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0)
    throw std::invalid_argument("Silence must last a finite, non-negative number of seconds");
  queue_.sync([&] {
    const double samples = seconds * sampleRate;
    if (samples > 1e9) throw std::invalid_argument("Silence longer than the buffer can hold");
    // The cast truncates: 0.5 s appends 8000 zeros, 0.00001 s appends none. The zeros are only
    // decoded by a later process() or finish().
    audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(samples), 0.0f);
  });
}

void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& path) {
  queue_.sync([&] {
    // Saving does not clear the buffer, so each save holds every feature since the last reset.
    foundation::Json document{{"mel_features", debugFeatureBuffer_}, {"count", debugFeatureBuffer_.size()}};
    const std::string text = document.dump(2);
    foundation::writeFileAtomically(path, std::string_view(text));
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + path.string());
  });
}

}  // namespace Sonarch

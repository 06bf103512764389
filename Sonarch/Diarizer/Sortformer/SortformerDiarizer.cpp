/*
 * Streaming and whole-file front end of the Sortformer diarizer. addAudio and processSamples turn
 * appended samples into mel feature frames incrementally. processLocked then cuts the feature
 * buffer into chunks of left context, core and right context and runs each chunk through the main
 * model against the speaker cache and FIFO held in state_. The state updater splits each chunk's
 * predictions into confirmed and tentative frames; confirmed frames go to the timeline and advance
 * numFramesProcessed_. flush drains the leftover audio and a short tail chunk, then ends the
 * stream until reset. processComplete runs a whole recording through its own feature loader. lock_
 * guards all of this state, and every Locked method runs with it held.
 */
#include "Sonarch/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Sonarch/Shared/AudioConverter.hpp"

namespace Sonarch {

namespace {

// S values per frame in the prediction vectors, M mel values per feature frame, F mel frames per
// encoder frame.
constexpr std::int64_t S = SortformerConfig::numSpeakers;
constexpr std::int64_t M = SortformerConfig::melFeatures;
constexpr std::int64_t F = SortformerConfig::subsamplingFactor;

// Called before the lock is taken and before any buffer is touched, so rejected audio leaves the
// stream unchanged.
void requireFinite(std::span<const float> samples) {
  for (float s : samples)
    if (!std::isfinite(s)) throw SortformerError::invalidAudioData();
}

}  // namespace

SortformerDiarizer::SortformerDiarizer(SortformerConfig config,
                                       SortformerPostProcessingConfig postProcessingConfig)
    : timeline_(postProcessingConfig), state_(config), config_(config), stateUpdater_(config) {
  resetBuffersLocked();
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  auto models = SortformerModels::load(config_, mainModelPath);
  const auto duration = models.compilationDuration;
  {
    std::lock_guard guard(lock_);
    // Installing models discards any earlier stream: state, counters, buffers and timeline all
    // restart.
    installLocked(std::move(models));
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", duration);
  logger_.info(std::string("Sortformer initialized in ") + text + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
  std::lock_guard guard(lock_);
  installLocked(std::move(models));
  logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::installLocked(SortformerModels models) {
  models_ = std::move(models);
  state_ = SortformerStreamingState(config_);
  lastAudioSample_ = 0;
  numFramesProcessed_ = 0;
  resetBuffersLocked();
}

bool SortformerDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return models_.has_value();
}

SortformerTimeline SortformerDiarizer::timeline() const {
  std::lock_guard guard(lock_);
  return timeline_;
}

SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard guard(lock_);
  return numFramesProcessed_;
}

// Clears audio, features, chunk position, the end flag and the timeline, but not state_ or
// numFramesProcessed_; each caller resets those itself.
void SortformerDiarizer::resetBuffersLocked() {
  audioBuffer_.clear();
  featureBuffer_.clear();
  lastAudioSample_ = 0;
  startFeat_ = 0;
  diarizerChunkIndex_ = 0;
  streamEnded_ = false;
  timeline_.reset();
  // Reserves room for one full chunk plus one more core of mel frames, counted in floats.
  featureBuffer_.reserve(static_cast<std::size_t>((config_.chunkMelFrames() + config_.coreFrames()) * M));
}

void SortformerDiarizer::reset() {
  std::lock_guard guard(lock_);
  state_ = SortformerStreamingState(config_);
  numFramesProcessed_ = 0;
  resetBuffersLocked();
  logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
  std::lock_guard guard(lock_);
  models_.reset();
  state_.cleanup();
  numFramesProcessed_ = 0;
  resetBuffersLocked();
  logger_.info("Sortformer resources cleaned up");
}

void SortformerDiarizer::requireOpenStreamLocked() const {
  // After flush() the chunk count, the pre-emphasis carry and the model state still describe the ended
  // stream: audio appended to it would be cut and labelled wrongly.
  if (streamEnded_)
    throw SortformerError::invalidState("the stream has ended with flush(); call reset() to start a new one");
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
  requireFinite(samples);
  std::lock_guard guard(lock_);
  requireOpenStreamLocked();
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  preprocessAudioToFeaturesLocked();
}

void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
  const auto melWindow = config_.melWindow, melStride = config_.melStride;
  if (static_cast<std::int64_t>(audioBuffer_.size()) < melWindow) return;
  const auto coreMel = config_.chunkLen * F, rcMel = config_.chunkRightContext * F;
  const auto have = static_cast<std::int64_t>(featureBuffer_.size()) / M;
  const auto need = startFeat_ + coreMel + rcMel - have;
  if (need < 1) return;
  // The first features need a full 400-sample window plus 160 samples per further frame; later
  // ones need 160 per frame. With the defaults (core 48, right context 56 mel frames), an empty
  // feature buffer waits for 104 frames, which is 400 + 103·160 = 16880 samples.
  const auto required = featureBuffer_.empty() ? melWindow + (need - 1) * melStride : need * melStride;
  if (static_cast<std::int64_t>(audioBuffer_.size()) < required) return;
  auto mel = melSpectrogram_.computeFlatTransposed(audioBuffer_, lastAudioSample_);
  if (mel.melLength < 1) return;
  featureBuffer_.insert(featureBuffer_.end(), mel.mel.begin(), mel.mel.begin() + mel.melLength * M);
  const auto consumed = melStride * mel.melLength;
  // If fewer samples remain than the frames computed would consume, the buffer is emptied and the
  // carried sample goes back to 0.
  if (static_cast<std::int64_t>(audioBuffer_.size()) < consumed) {
    audioBuffer_.clear();
    lastAudioSample_ = 0;
    return;
  }
  // The last consumed sample is kept as the carry passed to the next mel computation.
  lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
}

std::optional<std::pair<std::vector<float>, std::int64_t>> SortformerDiarizer::getNextChunkFeaturesLocked() {
  const auto coreMel = config_.chunkLen * F, lcMel = config_.chunkLeftContext * F,
             rcMel = config_.chunkRightContext * F;
  const auto have = static_cast<std::int64_t>(featureBuffer_.size()) / M;
  const auto coreEnd = std::min(have, startFeat_ + coreMel);
  if (startFeat_ >= coreEnd) return std::nullopt;
  const auto end = coreEnd + rcMel;
  if (have < end) return std::nullopt;
  // The left context is capped by how many frames precede the core; the first chunk has none. With
  // the defaults, the first chunk spans frames 0–103: startFeat_ moves to 48, 40 frames are
  // dropped, and startFeat_ becomes 8. The next chunk spans 0–111, which is 112 frames, equal to
  // chunkMelFrames.
  const auto left = std::min(startFeat_, lcMel);
  const auto first = startFeat_ - left;
  std::vector<float> chunk(featureBuffer_.begin() + first * M, featureBuffer_.begin() + end * M);
  startFeat_ = coreEnd;
  // Only the frames the next chunk needs as left context are kept, so the buffer does not grow
  // with the stream.
  const auto drop = coreEnd - lcMel;
  if (drop > 0) {
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * M);
    startFeat_ -= drop;
  }
  return std::make_pair(std::move(chunk), end - first);
}

StreamingUpdateResult SortformerDiarizer::runChunkLocked(const std::vector<float>& features,
                                                         std::int64_t melLength, std::int64_t leftContext,
                                                         std::int64_t rightContext) {
  auto output = models_->runMainModel(features, melLength, state_.spkcache, state_.spkcacheLength,
                                      state_.fifo, state_.fifoLength, config_);
  // The embeddings are trimmed to chunkLength frames of preEncoderDims values; anything beyond
  // that never reaches the state update.
  const auto keep = std::min<std::size_t>(
      static_cast<std::size_t>(config_.preEncoderDims * output.chunkLength), output.chunkEmbeddings.size());
  output.chunkEmbeddings.resize(keep);
  return stateUpdater_.streamingUpdate(state_, output.chunkEmbeddings, output.predictions, leftContext,
                                       rightContext);
}

std::optional<SortformerChunkResult> SortformerDiarizer::process() {
  std::lock_guard guard(lock_);
  return processLocked();
}

std::optional<SortformerChunkResult> SortformerDiarizer::processSamples(std::span<const float> samples) {
  requireFinite(samples);
  std::lock_guard guard(lock_);
  requireOpenStreamLocked();
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  preprocessAudioToFeaturesLocked();
  return processLocked();
}

std::optional<SortformerChunkResult> SortformerDiarizer::processLocked() {
  if (!models_) throw SortformerError::notInitialized();
  std::vector<float> confirmed, tentative;
  std::int64_t frames = 0;
  while (auto chunk = getNextChunkFeaturesLocked()) {
    // The first chunk is passed no left context; later chunks pass chunkLeftContext encoder
    // frames.
    const auto leftContext = diarizerChunkIndex_ < 1 ? 0 : config_.chunkLeftContext;
    const auto update = runChunkLocked(chunk->first, chunk->second, leftContext, config_.chunkRightContext);
    confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
    frames += update.confirmedFrameCount();
    // Overwritten on each pass, so the result carries only the last chunk's tentative frames.
    tentative = update.tentative;
    ++diarizerChunkIndex_;
  }
  // With no confirmed frames, the call returns nullopt even when tentative frames exist, and the
  // timeline is left unchanged.
  if (confirmed.empty()) return std::nullopt;
  SortformerChunkResult result;
  // startFrame is the count before this call, so successive results tile the stream without gaps.
  result.startFrame = numFramesProcessed_;
  result.speakerPredictions = std::move(confirmed);
  result.frameCount = frames;
  result.tentativeFrameCount = static_cast<std::int64_t>(tentative.size()) / S;
  result.tentativePredictions = std::move(tentative);
  numFramesProcessed_ += frames;
  timeline_.addChunk(result);
  return result;
}

std::optional<SortformerChunkResult> SortformerDiarizer::flush() {
  std::lock_guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  // Whatever audio waits becomes features, its last partial mel frame padded with zeros.
  if (!audioBuffer_.empty()) {
    const auto stride = static_cast<std::size_t>(config_.melStride);
    // For example, 250 waiting samples are zero-padded to 320, two whole strides.
    audioBuffer_.resize((audioBuffer_.size() + stride - 1) / stride * stride, 0.0f);
    auto mel = melSpectrogram_.computeFlatTransposed(audioBuffer_, lastAudioSample_);
    if (mel.melLength > 0)
      featureBuffer_.insert(featureBuffer_.end(), mel.mel.begin(), mel.mel.begin() + mel.melLength * M);
    audioBuffer_.clear();
  }
  auto result = processLocked();
  if (!result) {
    result = SortformerChunkResult{};
    result->startFrame = numFramesProcessed_;
  }
  // The frames after the last core: one last chunk with whatever right context exists.
  const auto have = static_cast<std::int64_t>(featureBuffer_.size()) / M;
  if (startFeat_ < have) {
    // The tail chunk's core may be shorter than chunkLen·F mel frames; whatever follows it becomes
    // right context.
    const auto left = std::min(startFeat_, config_.chunkLeftContext * F);
    const auto core = std::min(config_.chunkLen * F, have - startFeat_);
    const auto right = have - startFeat_ - core;
    std::vector<float> chunk(featureBuffer_.begin() + (startFeat_ - left) * M, featureBuffer_.end());
    const auto update =
        runChunkLocked(chunk, have - (startFeat_ - left), (left + F / 2) / F, (right + F - 1) / F);
    ++diarizerChunkIndex_;
    // The stream ends here: the tail's right context is as final as its core.
    auto& p = result->speakerPredictions;
    p.insert(p.end(), update.confirmed.begin(), update.confirmed.end());
    p.insert(p.end(), update.tentative.begin(), update.tentative.end());
    const auto added = update.confirmedFrameCount() + update.tentativeFrameCount();
    // The earlier chunks' tentative frames are these frames again: replaced, not repeated.
    result->tentativePredictions.clear();
    result->tentativeFrameCount = 0;
    result->frameCount += added;
    numFramesProcessed_ += added;
    SortformerChunkResult tail;
    // For example, startFrame 100 and 100 confirmed frames, then 30 added by the tail, give a
    // frameCount of 130 and a tail starting at frame 200.
    tail.startFrame = result->startFrame + result->frameCount - added;
    // The last added·S prediction values of p are the tail's frames.
    tail.speakerPredictions.assign(p.end() - added * S, p.end());
    tail.frameCount = added;
    timeline_.addChunk(tail);
  }
  featureBuffer_.clear();
  startFeat_ = 0;
  // From here on, addAudio and processSamples throw until reset().
  streamEnded_ = true;
  timeline_.finalize();
  // An empty flush still finalizes the timeline and ends the stream before returning nullopt.
  if (result->frameCount == 0) return std::nullopt;
  return result;
}

SortformerTimeline SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                       const ProgressCallback& progress) {
  // The file is converted by AudioConverter and then processed like an in-memory recording.
  const auto samples = AudioConverter().resampleAudioFile(audioFile);
  return processComplete(samples, progress);
}

SortformerTimeline SortformerDiarizer::processComplete(const std::vector<float>& samples,
                                                       const ProgressCallback& progress) {
  requireFinite(samples);
  std::lock_guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  // A whole-file run discards any stream in progress; numFramesProcessed_ is reassigned from the
  // collected frames at the end.
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked();
  SortformerFeatureLoader loader(config_, samples);
  const auto total = static_cast<std::int64_t>(samples.size());
  std::vector<float> collected, tentative;
  const auto run = [&](const SortformerFeatureLoader::Chunk& chunk) {
    const auto leftContext = (chunk.leftOffset + F / 2) / F;
    const auto rightContext = (chunk.rightOffset + F - 1) / F;
    const auto update = runChunkLocked(chunk.chunkFeatures, chunk.chunkLength, leftContext, rightContext);
    collected.insert(collected.end(), update.confirmed.begin(), update.confirmed.end());
    tentative = update.tentative;
    ++diarizerChunkIndex_;
  };
  while (auto chunk = loader.next()) {
    run(*chunk);
    if (progress)
      progress(std::min(total, config_.melStride * config_.coreFrames() * diarizerChunkIndex_), total,
               diarizerChunkIndex_);
  }
  // The recording's last frames, which no full chunk covered.
  if (auto chunk = loader.tail()) {
    run(*chunk);
    if (progress) progress(total, total, diarizerChunkIndex_);
  }
  // No later chunk will revise the last chunk's tentative frames, so they are kept as final.
  collected.insert(collected.end(), tentative.begin(), tentative.end());
  numFramesProcessed_ = static_cast<std::int64_t>(collected.size()) / S;
  if (config_.debugMode) {
    std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%zu, totalFrames=%lld\n",
                static_cast<long long>(diarizerChunkIndex_), collected.size(),
                static_cast<long long>(numFramesProcessed_));
    std::fflush(stdout);
  }
  // The timeline is rebuilt in one go from every collected frame with the same post-processing
  // config.
  timeline_ = SortformerTimeline(collected, timeline_.config(), true);
  streamEnded_ = true;  // a stream fed afterwards starts with reset(), as after flush()
  return timeline_;
}

}  // namespace Sonarch

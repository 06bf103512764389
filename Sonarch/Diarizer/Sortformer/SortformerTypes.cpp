/*
 * Builds the Sortformer configuration presets and chunks a recording's log-mel features for the
 * model. The two loader constructors set lc, rc and chunkLen in mel frames. next() then hands out
 * full chunks, each with its complete right context, and tail() gives the one leftover chunk. Both
 * go through cut(), which copies a frame range and records how much of it is left context. The
 * remaining functions convert seconds to frames, reserve the streaming buffers and read per-chunk
 * predictions with bounds checks.
 */
#include "Sonarch/Diarizer/Sortformer/SortformerTypes.hpp"

#include <algorithm>
#include <cmath>

#include "Sonarch/ASR/Streaming/NeMoMelSpectrogram.hpp"

namespace Sonarch {

SortformerConfig SortformerConfig::make(std::int64_t chunkLen, std::int64_t chunkLeftContext,
                                        std::int64_t chunkRightContext, std::int64_t fifoLen,
                                        std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                        float silenceThreshold, std::int64_t spkcacheSilFramesPerSpk,
                                        float predScoreThreshold, float scoresBoostLatest,
                                        float strongBoostRate, float weakBoostRate, float minPosScoresRate,
                                        bool debugMode) {
  SortformerConfig c;
  // Values are clamped. The chunk length is at least 1, and the speaker cache holds at least
  // spkcacheSilFramesPerSpk + 1 frames per speaker: with 3 silence frames and 4 speakers, at least
  // 16.
  c.chunkLen = std::max<std::int64_t>(chunkLen, 1);
  c.chunkLeftContext = chunkLeftContext;
  c.chunkRightContext = chunkRightContext;
  c.fifoLen = fifoLen;
  c.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers);
  // The update period is kept between chunkLen and fifoLen + chunkLen. Example: chunkLen 6,
  // fifoLen 40 and a requested 300 give 46, while a requested 2 gives 6.
  c.spkcacheUpdatePeriod = std::max(c.chunkLen, std::min(spkcacheUpdatePeriod, fifoLen + c.chunkLen));
  c.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
  c.silenceThreshold = silenceThreshold;
  c.predScoreThreshold = predScoreThreshold;
  c.scoresBoostLatest = scoresBoostLatest;
  c.strongBoostRate = strongBoostRate;
  c.weakBoostRate = weakBoostRate;
  c.minPosScoresRate = minPosScoresRate;
  c.debugMode = debugMode;
  return c;
}

const SortformerConfig& SortformerConfig::defaultConfig() {
  // This function-local static is built once, on first call, and every call returns the same
  // object.
  static const SortformerConfig config;
  return config;
}

const SortformerConfig& SortformerConfig::nvidiaLowLatency() {
  // Each preset is the default configuration with only the fields set here changed.
  static const SortformerConfig config = [] {
    SortformerConfig c;
    c.fifoLen = 188;
    c.spkcacheUpdatePeriod = 144;
    return c;
  }();
  return config;
}

const SortformerConfig& SortformerConfig::nvidiaHighLatency() {
  static const SortformerConfig config = [] {
    SortformerConfig c;
    c.chunkLen = 340;
    c.chunkRightContext = 40;
    c.spkcacheUpdatePeriod = 340;
    return c;
  }();
  return config;
}

std::int64_t sortformerFramesForSeconds(float seconds) {
  // Halves round away from zero: with frame duration d, a time of 2.5 d becomes 3 frames.
  // Non-finite results and results at or past the bound throw.
  const double frames =
      std::round(static_cast<double>(seconds) / SortformerPostProcessingConfig::frameDurationSeconds);
  if (!std::isfinite(frames) || std::fabs(frames) >= 9.2233720368547758e18)
    throw SortformerError::configurationError("a duration must be a finite number of seconds");
  return static_cast<std::int64_t>(frames);
}

SortformerPostProcessingConfig SortformerPostProcessingConfig::fromSeconds(
    float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
    float minDurationOn, float minDurationOff, std::optional<std::int64_t> maxStoredFrames) {
  SortformerPostProcessingConfig c;
  c.onsetThreshold = onsetThreshold;
  c.offsetThreshold = offsetThreshold;
  // Padding and minimum durations go through the config's seconds setters. maxStoredFrames is
  // stored as given, and nullopt means no trimming.
  c.setOnsetPadSeconds(onsetPadSeconds);
  c.setOffsetPadSeconds(offsetPadSeconds);
  c.setMinDurationOn(minDurationOn);
  c.setMinDurationOff(minDurationOff);
  c.maxStoredFrames = maxStoredFrames;
  return c;
}

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(SortformerConfig::preEncoderDims), 0.0f) {
  // The capacity covers a full cache plus one update period, and a full FIFO plus one chunk, so
  // appends within that size do not reallocate.
  spkcache.reserve(static_cast<std::size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) *
                                            SortformerConfig::preEncoderDims));
  fifo.reserve(
      static_cast<std::size_t>((config.fifoLen + config.chunkLen) * SortformerConfig::preEncoderDims));
}

void SortformerStreamingState::cleanup() {
  spkcache.clear();
  fifo.clear();
  // The silence mean is emptied, not zeroed, so the state has to be rebuilt before further use.
  meanSilenceEmbedding.clear();
  spkcacheLength = fifoLength = silenceFrameCount = 0;
  spkcachePreds.reset();
  fifoPreds.reset();
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::vector<float> features,
                                                 std::int64_t melLength, std::int64_t frameCount)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures),
      featSeq(std::move(features)),
      featLength(melLength),
      featSeqLength(frameCount) {
  // This counts only chunks with a full right context. Example: featLength 1000, rc 56 and
  // chunkLen 48 give 944 / 48 = 19. The count is 0 when the recording is shorter than rc.
  numChunks = std::max<std::int64_t>(0, (featLength - rc) / chunkLen);
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config,
                                                 const std::vector<float>& audio)
    : SortformerFeatureLoader(config, {}, 0, 0) {
  NeMoMelSpectrogram mel;
  auto result = mel.computeFlatTransposed(audio, 0);
  featSeq = std::move(result.mel);
  featLength = result.melLength;
  featSeqLength = result.numFrames;
  numChunks = std::max<std::int64_t>(0, (featLength - rc) / chunkLen);
}

SortformerFeatureLoader::Chunk SortformerFeatureLoader::cut(std::int64_t end) {
  Chunk chunk;
  // The first chunk has no frames before it and gets no left context. Example: startFeat 96 with
  // lc 8 copies from frame 88, with leftOffset 8.
  chunk.leftOffset = std::min(startFeat, lc);
  const auto first = startFeat - chunk.leftOffset;
  // Copying stops at the frames actually stored, so a short featSeq can never be read past its
  // end.
  const auto stored = static_cast<std::int64_t>(featSeq.size()) / std::max<std::int64_t>(melFeatures, 1);
  const auto last = std::min(end, stored);
  if (last > first)
    chunk.chunkFeatures.assign(featSeq.begin() + first * melFeatures, featSeq.begin() + last * melFeatures);
  // chunkLength is capped by featSeqLength and is 0 when that lies before the chunk's first frame.
  chunk.chunkLength = std::max<std::int64_t>(0, std::min(end - first, featSeqLength - first));
  return chunk;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  endFeat = std::min(featLength, startFeat + chunkLen);
  if (startFeat >= endFeat) return std::nullopt;
  // When the right context would run past the features, startFeat stays put so that tail() can
  // pick up from there. Example: featLength 1000, chunkLen 48 and rc 56 stop the chunk at 912,
  // whose context would reach 1016.
  if (endFeat + rc > featLength) return std::nullopt;
  auto chunk = cut(endFeat + rc);
  chunk.rightOffset = rc;
  startFeat = endFeat;
  return chunk;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::tail() {
  if (tailTaken_ || startFeat >= featLength) return std::nullopt;
  tailTaken_ = true;
  endFeat = std::min(featLength, startFeat + chunkLen);
  // Continuing that example, the tail copies up to 1000 with rightOffset 1000 - 960 = 40.
  auto chunk = cut(featLength);
  chunk.rightOffset = featLength - endFeat;
  startFeat = featLength;
  return chunk;
}

float SortformerChunkResult::getSpeakerPrediction(std::int64_t speaker, std::int64_t frame,
                                                  std::int64_t numSpeakers) const {
  // Out-of-range speakers or frames, and indices past the stored values, read as 0.
  if (frame >= frameCount || speaker >= numSpeakers || frame < 0 || speaker < 0) return 0;
  const auto at = frame * numSpeakers + speaker;
  return at < static_cast<std::int64_t>(speakerPredictions.size())
             ? speakerPredictions[static_cast<std::size_t>(at)]
             : 0.0f;
}

float SortformerChunkResult::getTentativePrediction(std::int64_t speaker, std::int64_t frame,
                                                    std::int64_t numSpeakers) const {
  if (frame >= tentativeFrameCount || speaker >= numSpeakers || frame < 0 || speaker < 0) return 0;
  const auto at = frame * numSpeakers + speaker;
  return at < static_cast<std::int64_t>(tentativePredictions.size())
             ? tentativePredictions[static_cast<std::size_t>(at)]
             : 0.0f;
}

}  // namespace Sonarch

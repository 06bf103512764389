#pragma once
// The streaming Sortformer diarizer's chunk and cache geometry with its three presets, and the hysteresis
// settings of its timeline. The geometry picks the model bundle (ModelNames::Sortformer::bundle): a bundle
// accepts only the chunk, FIFO and cache sizes it was exported for.
//
// One encoder (diarizer) frame is 8 mel frames of 160 samples at 16 kHz: 1280 samples, 0.08 s.

#include <cstdint>
#include <optional>

namespace Sonarch {

struct SortformerConfig {
  static constexpr std::int64_t numSpeakers = 4;
  static constexpr std::int64_t preEncoderDims = 512;
  static constexpr std::int64_t subsamplingFactor = 8;
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t melWindow = 400;
  static constexpr std::int64_t melStride = 160;
  static constexpr std::int64_t melFeatures = 128;
  static constexpr std::int64_t maxIndex = 99999;  // index of an empty cache slot

  std::int64_t chunkLen = 6;           // encoder frames in a chunk's core
  std::int64_t chunkLeftContext = 1;   // encoder frames of left context
  std::int64_t chunkRightContext = 7;  // encoder frames of look-ahead
  std::int64_t fifoLen = 40;           // FIFO capacity, encoder frames
  std::int64_t spkcacheLen = 188;      // speaker-cache capacity, encoder frames
  std::int64_t spkcacheUpdatePeriod = 31;
  std::int64_t spkcacheSilFramesPerSpk = 3;
  bool debugMode = false;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;

  // A geometry with the other settings given, normalised: chunkLen at least 1, spkcacheLen at least
  // (spkcacheSilFramesPerSpk + 1) x 4, spkcacheUpdatePeriod within [chunkLen, fifoLen + chunkLen].
  static SortformerConfig make(std::int64_t chunkLen, std::int64_t chunkLeftContext,
                               std::int64_t chunkRightContext, std::int64_t fifoLen, std::int64_t spkcacheLen,
                               std::int64_t spkcacheUpdatePeriod, float silenceThreshold = 0.2f,
                               std::int64_t spkcacheSilFramesPerSpk = 3, float predScoreThreshold = 0.25f,
                               float scoresBoostLatest = 0.05f, float strongBoostRate = 0.75f,
                               float weakBoostRate = 1.5f, float minPosScoresRate = 0.5f,
                               bool debugMode = false);

  static const SortformerConfig& defaultConfig();
  static const SortformerConfig& nvidiaLowLatency();
  static const SortformerConfig& nvidiaHighLatency();

  // Mel frames of a full chunk (context and core), of a core; seconds per encoder frame.
  std::int64_t chunkMelFrames() const {
    return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
  }
  std::int64_t coreFrames() const { return subsamplingFactor * chunkLen; }
  static float frameDurationSeconds() {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) /
           static_cast<float>(sampleRate);
  }

  // Same model input shapes: chunk mel frames, FIFO and cache lengths.
  bool isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
  }
};

// Frames for a duration: round(seconds / 0.08), halves away from zero. Throws
// SortformerError::configurationError for a value that is not finite or whose count does not fit.
std::int64_t sortformerFramesForSeconds(float seconds);

struct SortformerPostProcessingConfig {
  static constexpr std::int64_t numSpeakers = 4;
  static constexpr float frameDurationSeconds = 0.08f;

  float onsetThreshold = 0.5f;
  float offsetThreshold = 0.5f;
  std::int64_t onsetPadFrames = 0;
  std::int64_t offsetPadFrames = 0;
  std::int64_t minFramesOn = 0;
  std::int64_t minFramesOff = 0;
  std::optional<std::int64_t> maxStoredFrames;

  static SortformerPostProcessingConfig defaultConfig() { return {}; }
  static SortformerPostProcessingConfig fromSeconds(
      float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
      float minDurationOn, float minDurationOff, std::optional<std::int64_t> maxStoredFrames = std::nullopt);

  float onsetPadSeconds() const { return static_cast<float>(onsetPadFrames) * frameDurationSeconds; }
  float offsetPadSeconds() const { return static_cast<float>(offsetPadFrames) * frameDurationSeconds; }
  float minDurationOn() const { return static_cast<float>(minFramesOn) * frameDurationSeconds; }
  float minDurationOff() const { return static_cast<float>(minFramesOff) * frameDurationSeconds; }
  void setOnsetPadSeconds(float s) { onsetPadFrames = sortformerFramesForSeconds(s); }
  void setOffsetPadSeconds(float s) { offsetPadFrames = sortformerFramesForSeconds(s); }
  void setMinDurationOn(float s) { minFramesOn = sortformerFramesForSeconds(s); }
  void setMinDurationOff(float s) { minFramesOff = sortformerFramesForSeconds(s); }
};

}  // namespace Sonarch

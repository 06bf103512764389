#pragma once
// Values shared by the streaming Sortformer pipeline: its error, the rolling memory (FIFO and speaker cache)
// carried from chunk to chunk, the chunker of whole recordings and the per-chunk results.
//
// Layouts: speaker probabilities are frame-major, numSpeakers (4) per frame (speaker s of frame f at
// f x 4 + s); pre-encoder embeddings frame-major, 512 per frame; log-mel features frame-major, 128 per frame.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonarch/Diarizer/Sortformer/SortformerConfig.hpp"

namespace Sonarch {

class SortformerError : public std::runtime_error {
 public:
  enum class Case {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData,
  };

  static SortformerError modelLoadFailed(const std::string& s) {
    return {Case::modelLoadFailed, "Failed to load Sortformer model: " + s};
  }
  static SortformerError preprocessorFailed(const std::string& s) {
    return {Case::preprocessorFailed, "Preprocessor failed: " + s};
  }
  static SortformerError inferenceFailed(const std::string& s) {
    return {Case::inferenceFailed, "Inference failed: " + s};
  }
  static SortformerError invalidState(const std::string& s) {
    return {Case::invalidState, "Invalid state: " + s};
  }
  static SortformerError configurationError(const std::string& s) {
    return {Case::configurationError, "Configuration error: " + s};
  }
  static SortformerError insufficientChunkLength(const std::string& s) {
    return {Case::insufficientChunkLength, "Insufficient chunk length: " + s};
  }
  static SortformerError insufficientPredsLength(const std::string& s) {
    return {Case::insufficientPredsLength, "Insufficient preds length: " + s};
  }
  static SortformerError notInitialized() {
    return {Case::notInitialized, "Sortformer diarizer not initialized. Call initialize() first."};
  }
  static SortformerError invalidAudioData() {
    return {Case::invalidAudioData, "Invalid audio data provided."};
  }

  Case errorCase() const { return case_; }

 private:
  SortformerError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
  Case case_;
};

struct SortformerStreamingState {
  std::vector<float> spkcache;  // spkcacheLength x 512
  std::int64_t spkcacheLength = 0;
  std::optional<std::vector<float>> spkcachePreds;  // absent until the cache first overflows
  std::vector<float> fifo;                          // fifoLength x 512
  std::int64_t fifoLength = 0;
  std::optional<std::vector<float>> fifoPreds;
  std::vector<float> meanSilenceEmbedding;  // running mean of silent frames' embeddings
  std::int64_t silenceFrameCount = 0;

  explicit SortformerStreamingState(const SortformerConfig& config);
  // Empties everything (the silence mean to no values): fit only to be replaced.
  void cleanup();
};

// Cuts the log-mel features of a whole recording into model chunks: the first without left context, every
// later one with chunkLeftContext encoder frames of it, each with its full right context; the recording's
// last frames that cannot get a full right context are not cut into a chunk.
struct SortformerFeatureLoader {
  struct Chunk {
    std::vector<float> chunkFeatures;
    std::int64_t chunkLength = 0;  // mel frames
    std::int64_t leftOffset = 0;
    std::int64_t rightOffset = 0;
  };

  std::int64_t numChunks = 0;
  std::int64_t lc = 0, rc = 0, chunkLen = 0;  // mel frames
  std::int64_t melFeatures = 0;
  std::vector<float> featSeq;
  std::int64_t featLength = 0;
  std::int64_t featSeqLength = 0;
  std::int64_t startFeat = 0;
  std::int64_t endFeat = 0;

  SortformerFeatureLoader(const SortformerConfig& config, const std::vector<float>& audio);
  // From features already computed (frame-major, 128 per frame).
  SortformerFeatureLoader(const SortformerConfig& config, std::vector<float> features, std::int64_t melLength,
                          std::int64_t frameCount);
  std::optional<Chunk> next();
  // After next() has run out: the recording's remaining frames (those no full chunk covered) as one last
  // chunk, its left context as usual and whatever right context exists (rightOffset counts it; the model pads
  // the rest with zeros and is told the real length). Absent when nothing remains, and on later calls.
  std::optional<Chunk> tail();

 private:
  Chunk cut(std::int64_t end);
  bool tailTaken_ = false;
};

struct StreamingUpdateResult {
  std::vector<float> confirmed;  // the chunk's core frames
  std::vector<float> tentative;  // its right-context frames
  std::int64_t numSpeakers = SortformerConfig::numSpeakers;

  std::int64_t confirmedFrameCount() const {
    return static_cast<std::int64_t>(confirmed.size()) / numSpeakers;
  }
  std::int64_t tentativeFrameCount() const {
    return static_cast<std::int64_t>(tentative.size()) / numSpeakers;
  }
};

struct SortformerChunkResult {
  std::vector<float> speakerPredictions;  // confirmed, frameCount x numSpeakers
  std::int64_t frameCount = 0;
  std::int64_t startFrame = 0;  // stream index of the first confirmed frame
  std::vector<float> tentativePredictions;
  std::int64_t tentativeFrameCount = 0;

  std::int64_t tentativeStartFrame() const { return startFrame + frameCount; }
  float getSpeakerPrediction(std::int64_t speaker, std::int64_t frame,
                             std::int64_t numSpeakers = SortformerConfig::numSpeakers) const;
  float getTentativePrediction(std::int64_t speaker, std::int64_t frame,
                               std::int64_t numSpeakers = SortformerConfig::numSpeakers) const;
};

}  // namespace Sonarch

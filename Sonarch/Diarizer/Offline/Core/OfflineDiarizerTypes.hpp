#pragma once
// The offline diarizer's configuration, the records its stages hand each other and its one error type.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Sonarch {

class OfflineDiarizationError : public std::runtime_error {
 public:
  enum class Case {
    modelNotLoaded,
    invalidConfiguration,
    invalidBatchSize,
    processingFailed,
    exportFailed,
    noSpeechDetected
  };

  static OfflineDiarizationError modelNotLoaded(const std::string& name) {
    return {Case::modelNotLoaded, "Model not loaded: ", name};
  }
  static OfflineDiarizationError invalidConfiguration(const std::string& message) {
    return {Case::invalidConfiguration, "Invalid configuration: ", message};
  }
  static OfflineDiarizationError invalidBatchSize(const std::string& message) {
    return {Case::invalidBatchSize, "Invalid batch size: ", message};
  }
  static OfflineDiarizationError processingFailed(const std::string& message) {
    return {Case::processingFailed, "Processing failed: ", message};
  }
  static OfflineDiarizationError exportFailed(const std::string& message) {
    return {Case::exportFailed, "Failed to export data: ", message};
  }
  static OfflineDiarizationError noSpeechDetected() {
    return {Case::noSpeechDetected, "No speech detected in audio", ""};
  }

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }

 private:
  OfflineDiarizationError(Case c, const std::string& prefix, const std::string& message)
      : std::runtime_error(prefix + message), case_(c), message_(message) {}
  Case case_;
  std::string message_;
};

struct OfflineDiarizerConfig {
  struct Segmentation {
    double windowDurationSeconds = 10.0;
    std::int64_t sampleRate = 16000;
    double minDurationOn = 0.0;
    double minDurationOff = 0.0;
    double stepRatio = 0.2;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    static Segmentation community() { return {}; }
  };
  struct Embedding {
    std::int64_t batchSize = 32;
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    static Embedding community() { return {}; }
  };
  struct Clustering {
    double threshold = 0.6;
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<std::int64_t> minSpeakers;
    std::optional<std::int64_t> maxSpeakers;
    std::optional<std::int64_t> numSpeakers;
    static Clustering community() { return {}; }
  };
  struct VBx {
    std::int64_t maxIterations = 20;
    double convergenceTolerance = 0.0001;
    static VBx community() { return {}; }
  };
  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    static PostProcessing community() { return {}; }
  };
  struct Export {
    std::optional<std::string> embeddingsPath;
    static Export none() { return {}; }
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  Export exportSettings;

  // The community presets with no export.
  static OfflineDiarizerConfig defaultConfig() { return {}; }

  // Samples per analysis window (window seconds x rate, truncated) and per hop (at least 1). Both throw
  // invalidConfiguration when the product is not finite or does not fit a signed 64-bit integer.
  std::int64_t samplesPerWindow() const;
  std::int64_t samplesPerStep() const;

  // Copies with the speaker-count request replaced; nothing is checked.
  OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
  OfflineDiarizerConfig withSpeakersExactly(std::int64_t count) const;

  // Throws OfflineDiarizationError at the first setting out of range; a NaN setting always fails.
  void validate() const;
};

// One analysis window as the segmentation hands it to the embedding stage.
struct SegmentationChunk {
  std::int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  std::vector<std::vector<float>> logProbs;        // per frame, per powerset class
  std::vector<std::vector<float>> speakerWeights;  // per frame, per local speaker
};

struct SegmentationOutput {
  std::vector<std::vector<std::vector<float>>> logProbs;
  std::vector<std::vector<std::vector<float>>> speakerWeights;
  std::int64_t numChunks = 0;
  std::int64_t numFrames = 0;
  std::int64_t numSpeakers = 0;
  std::vector<double> chunkOffsets;
  double frameDuration = 0;
};

struct TimedEmbedding {
  std::int64_t chunkIndex = 0;
  std::int64_t speakerIndex = 0;
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;
  std::vector<float> frameWeights;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

struct VBxOutput {
  std::vector<std::vector<double>> gamma;
  std::vector<double> pi;
  std::vector<std::vector<std::int64_t>> hardClusters;
  std::vector<std::vector<double>> centroids;
  std::int64_t numClusters = 0;
  std::vector<double> elbos;
  bool wasAdjusted = false;
  std::optional<std::int64_t> originalClusterCount;
};

}  // namespace Sonarch

#pragma once
// The offline diarizer's configuration, the records its stages hand each other and its one error type.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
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
    friend bool operator==(const Segmentation&, const Segmentation&) = default;
  };
  struct Embedding {
    std::int64_t batchSize = 32;
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    static Embedding community() { return {}; }
    friend bool operator==(const Embedding&, const Embedding&) = default;
  };
  struct Clustering {
    double threshold = 0.6;
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<std::int64_t> minSpeakers;
    std::optional<std::int64_t> maxSpeakers;
    std::optional<std::int64_t> numSpeakers;
    static Clustering community() { return {}; }
    friend bool operator==(const Clustering&, const Clustering&) = default;
  };
  struct VBx {
    std::int64_t maxIterations = 20;
    double convergenceTolerance = 0.0001;
    static VBx community() { return {}; }
    friend bool operator==(const VBx&, const VBx&) = default;
  };
  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    static PostProcessing community() { return {}; }
    friend bool operator==(const PostProcessing&, const PostProcessing&) = default;
  };
  struct Export {
    std::optional<std::string> embeddingsPath;
    static Export none() { return {}; }
    friend bool operator==(const Export&, const Export&) = default;
  };

  // Every setting by its flat name, each stored where the shortcut of the same name reaches; the speaker
  // counts stay absent. The defaults are those of the community presets.
  struct Flat {
    double clusteringThreshold = 0.6;
    double Fa = 0.07;
    double Fb = 0.8;
    double windowDuration = 10.0;
    std::int64_t sampleRate = 16000;
    double segmentationStepRatio = 0.2;
    std::int64_t embeddingBatchSize = 32;
    bool embeddingExcludeOverlap = true;
    double minSegmentDuration = 1.0;
    double minGapDuration = 0.1;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    double segmentationMinDurationOn = 0.0;
    double segmentationMinDurationOff = 0.0;
    std::int64_t maxVBxIterations = 20;
    double convergenceTolerance = 0.0001;
    std::optional<std::string> embeddingExportPath;
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  Export exportSettings;

  // The community presets with no export.
  static OfflineDiarizerConfig defaultConfig() { return {}; }
  static OfflineDiarizerConfig fromFlat(const Flat& flat);
  friend bool operator==(const OfflineDiarizerConfig&, const OfflineDiarizerConfig&) = default;

  // Flat shortcuts: each reads and writes one nested field, and nothing else.
  double& clusteringThreshold() { return clustering.threshold; }
  double clusteringThreshold() const { return clustering.threshold; }
  double& Fa() { return clustering.warmStartFa; }
  double Fa() const { return clustering.warmStartFa; }
  double& Fb() { return clustering.warmStartFb; }
  double Fb() const { return clustering.warmStartFb; }
  double& windowDuration() { return segmentation.windowDurationSeconds; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  std::int64_t& sampleRate() { return segmentation.sampleRate; }
  std::int64_t sampleRate() const { return segmentation.sampleRate; }
  double& segmentationStepRatio() { return segmentation.stepRatio; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
  std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
  bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  // A second name for embeddingExcludeOverlap.
  bool& shouldExcludeOverlaps() { return embedding.excludeOverlap; }
  bool shouldExcludeOverlaps() const { return embedding.excludeOverlap; }
  double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
  std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
  double& convergenceTolerance() { return vbx.convergenceTolerance; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  std::optional<std::string>& embeddingExportPath() { return exportSettings.embeddingsPath; }
  const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }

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

// Per frame of one window, a row of equal length (one value per powerset class, or per local speaker), kept
// in one block: an hour of audio has about a million frames, so rows of their own would cost several times
// the values.
class FrameRows {
 public:
  class Iterator {
   public:
    Iterator(const float* row, std::size_t columns) : row_(row), columns_(columns) {}
    std::span<const float> operator*() const { return {row_, columns_}; }
    Iterator& operator++() {
      row_ += columns_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return row_ == other.row_; }

   private:
    const float* row_;
    std::size_t columns_;
  };

  FrameRows() = default;
  // rows x columns zeros.
  FrameRows(std::size_t rows, std::size_t columns)
      : rows_(rows), columns_(columns), values_(rows * columns) {}
  // Rows shorter than the longest are padded with zeros.
  FrameRows(
      const std::vector<std::vector<float>>& rows);  // NOLINT: converts like the nested arrays it stores
  FrameRows(std::initializer_list<std::vector<float>> rows)
      : FrameRows(std::vector<std::vector<float>>(rows)) {}

  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  std::size_t columns() const { return columns_; }
  std::span<const float> operator[](std::size_t row) const {
    return {values_.data() + row * columns_, columns_};
  }
  std::span<float> operator[](std::size_t row) { return {values_.data() + row * columns_, columns_}; }
  Iterator begin() const { return {values_.data(), columns_}; }
  Iterator end() const { return {values_.data() + rows_ * columns_, columns_}; }
  // Appends one row; the first row sets the width, a later row of another width throws std::invalid_argument.
  void push_back(std::span<const float> row);
  void push_back(std::initializer_list<float> row) {
    push_back(std::span<const float>(row.begin(), row.size()));
  }
  bool operator==(const FrameRows& other) const = default;

 private:
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  std::vector<float> values_;
};

// One analysis window as the segmentation hands it to the embedding stage.
struct SegmentationChunk {
  std::int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  FrameRows logProbs;        // per frame, per powerset class
  FrameRows speakerWeights;  // per frame, per local speaker
};

struct SegmentationOutput {
  std::vector<FrameRows> logProbs;        // per window
  std::vector<FrameRows> speakerWeights;  // per window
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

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

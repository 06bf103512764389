/*
 * Implements the offline diarizer's configuration helpers and a dense row-major float table.
 * FrameRows keeps every row in one flat vector at a single width, padding rows given together and
 * refusing mismatched rows appended later. A config is built from a flat record or copied with new
 * speaker counts, and validate checks each setting before deriving the sample counts through
 * truncatedProduct, which throws instead of casting an out-of-range double.
 */
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Platform/Foundation/NumberFormatting.hpp"

namespace Sonarch {

namespace {
std::int64_t truncatedProduct(double product, const char* what) {
  // 2^63 as a double: anything at or above it (or NaN/inf) has no signed 64-bit value.
  if (!std::isfinite(product) || product >= 9223372036854775808.0 || product < -9223372036854775808.0) {
    throw OfflineDiarizationError::invalidConfiguration(std::string(what) + " is out of range");
  }
  // The cast truncates toward zero: 0.8 becomes 0 and 160000.9 becomes 160000.
  return static_cast<std::int64_t>(product);
}
}  // namespace

// The width is the longest row's; shorter rows fill the left of their slot and the rest stays
// zero, so rows of 3 and 1 values give a 2×3 table whose second row is {x, 0, 0}.
FrameRows::FrameRows(const std::vector<std::vector<float>>& rows) : rows_(rows.size()) {
  for (const auto& row : rows) columns_ = std::max(columns_, row.size());
  values_.assign(rows_ * columns_, 0.0f);
  for (std::size_t r = 0; r < rows_; ++r)
    std::copy(rows[r].begin(), rows[r].end(), values_.begin() + r * columns_);
}

void FrameRows::push_back(std::span<const float> row) {
  // Only a table with no rows and no values takes its width from this row; one built from rows,
  // even empty ones, keeps its width, and a mismatch throws before anything is appended.
  if (rows_ == 0 && values_.empty()) {
    columns_ = row.size();
  } else if (row.size() != columns_) {
    throw std::invalid_argument("a frame row of " + std::to_string(row.size()) + " values where rows hold " +
                                std::to_string(columns_));
  }
  values_.insert(values_.end(), row.begin(), row.end());
  ++rows_;
}

OfflineDiarizerConfig OfflineDiarizerConfig::fromFlat(const Flat& flat) {
  OfflineDiarizerConfig config;
  // The accessors yield assignable references into the nested settings. The speaker-count requests
  // have no Flat field and stay as a default-constructed config holds them.
  config.clusteringThreshold() = flat.clusteringThreshold;
  config.Fa() = flat.Fa;
  config.Fb() = flat.Fb;
  config.windowDuration() = flat.windowDuration;
  config.sampleRate() = flat.sampleRate;
  config.segmentationStepRatio() = flat.segmentationStepRatio;
  config.embeddingBatchSize() = flat.embeddingBatchSize;
  config.embeddingExcludeOverlap() = flat.embeddingExcludeOverlap;
  config.minSegmentDuration() = flat.minSegmentDuration;
  config.minGapDuration() = flat.minGapDuration;
  config.speechOnsetThreshold() = flat.speechOnsetThreshold;
  config.speechOffsetThreshold() = flat.speechOffsetThreshold;
  config.segmentationMinDurationOn() = flat.segmentationMinDurationOn;
  config.segmentationMinDurationOff() = flat.segmentationMinDurationOff;
  config.maxVBxIterations() = flat.maxVBxIterations;
  config.convergenceTolerance() = flat.convergenceTolerance;
  config.embeddingExportPath() = flat.embeddingExportPath;
  return config;
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  // A 10 s window at 16000 Hz gives 160000 samples; a product that is not finite or lies outside
  // int64 throws.
  return truncatedProduct(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate),
                          "samplesPerWindow");
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
  // With stepRatio 0.1 that window steps 16000 samples; a product that truncates below 1 is raised
  // to 1, so the step is never zero.
  const auto step =
      truncatedProduct(segmentation.stepRatio * static_cast<double>(samplesPerWindow()), "samplesPerStep");
  return step < 1 ? 1 : step;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
  // Works on a copy; setting a range clears any exact count, so the two kinds never coexist.
  auto copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers.reset();
  return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakersExactly(std::int64_t count) const {
  // The reverse: an exact count clears both bounds.
  auto copy = *this;
  copy.clustering.numSpeakers = count;
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

void OfflineDiarizerConfig::validate() const {
  using foundation::formatDouble;
  using foundation::formatFloat;
  using E = OfflineDiarizationError;
  // Each check is written as !(valid) so a NaN, which fails every comparison, is rejected too; the
  // first failing check throws.
  const auto& c = clustering;
  if (!(c.threshold > 0 && c.threshold <= 1.4142135623730951)) {
    throw E::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " +
                                  formatDouble(c.threshold));
  }
  if (!(c.warmStartFa > 0 && c.warmStartFb > 0)) {
    throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                  formatDouble(c.warmStartFa) + ", Fb=" + formatDouble(c.warmStartFb) + ")");
  }
  const auto& s = segmentation;
  if (!(s.windowDurationSeconds > 0)) {
    throw E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                  formatDouble(s.windowDurationSeconds));
  }
  if (!(s.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
  if (!(s.stepRatio > 0 && s.stepRatio <= 1)) {
    throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                  formatDouble(s.stepRatio));
  }
  if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
  if (!(embedding.batchSize <= 32))
    throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  if (!(vbx.maxIterations >= 1)) {
    throw E::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  }
  if (!(vbx.convergenceTolerance > 0)) throw E::invalidConfiguration("convergenceTolerance must be positive");
  if (!(embedding.minSegmentDurationSeconds >= 0)) {
    throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
  }
  if (!(postProcessing.minGapDurationSeconds >= 0))
    throw E::invalidConfiguration("minGapDuration must be >= 0");
  if (!(s.minDurationOn >= 0)) throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
  if (!(s.minDurationOff >= 0)) throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
  if (!(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1)) {
    throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                  formatFloat(s.speechOnsetThreshold));
  }
  // The offset may not exceed the onset: onset 0.5 with offset 0.6 throws, while equal values
  // pass.
  if (!(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold)) {
    throw E::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                  formatFloat(s.speechOffsetThreshold));
  }
  // The derived sample counts must exist for the settings that passed (an infinite window, for one).
  samplesPerStep();
}

}  // namespace Sonarch

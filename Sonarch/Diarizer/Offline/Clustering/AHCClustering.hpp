#pragma once
// First clustering pass: centroid-linkage agglomerative clustering of unit-normalised embeddings, cut at
// the Euclidean distance that matches a cosine-similarity threshold.

#include <cstdint>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class AHCClustering {
 public:
  explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC")) : logger_(std::move(logger)) {}

  // One dense label per embedding, numbered by first appearance. Throws nothing for rows of equal length
  // but foundation::CancellationError: the token stops the clustering within a fraction of a second (its
  // cost grows as the square of the embeddings: about ten seconds for two hours of speech).
  std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                    double threshold,
                                    const foundation::CancellationToken* token = nullptr) const;

  // Exposed for tests: the cosine threshold as a distance between unit vectors, and the top-down cut.
  double convertThresholdToDistance(double threshold) const;
  static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& rows,
                                                             std::int64_t count, double distanceThreshold);
  static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);

 private:
  AppLogger logger_;
};

}  // namespace Sonarch

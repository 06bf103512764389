#pragma once
// Seeded k-means over unit-normalised embeddings, used to force a speaker count into its bounds.

#include <cstdint>
#include <optional>
#include <vector>

namespace Sonarch {

struct KMeansClustering {
  // The MMIX linear congruential generator; its whole state is one 64-bit value.
  struct SeededRNG {
    explicit SeededRNG(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state;
    }
    // Uniform in [0, upperBound) by multiply-and-reject; upperBound > 0.
    std::uint64_t bounded(std::uint64_t upperBound);
    std::uint64_t state;
  };

  struct Result {
    std::vector<std::int64_t> clusters;
    std::vector<std::vector<double>> centroids;
  };

  // Without a seed, 8 bytes of the system's random source seed the generator.
  static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                     std::int64_t numClusters, std::int64_t maxIterations,
                                     std::optional<std::uint64_t> seed);
  // Sum of squared distances of the unit-normalised embeddings to their clusters' centroids (the k-means
  // objective); infinity when the result does not fit the embeddings.
  static double spread(const std::vector<std::vector<double>>& embeddings, const Result& result);
};

}  // namespace Sonarch

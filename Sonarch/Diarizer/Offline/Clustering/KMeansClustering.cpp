/*
 * K-means over unit-normalised embeddings, driven by a seedable generator. The generator shuffles
 * the indices so the first k give distinct starting centroids. Assignment to the nearest centroid
 * and recomputing each centroid as its members' mean then alternate until the assignment repeats
 * or the iteration limit is reached. Any cluster left empty is reseeded with a random embedding.
 * spread scores a result as the total squared distance of the normalised embeddings to their
 * assigned centroids.
 */
#include "Sonarch/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

std::uint64_t KMeansClustering::SeededRNG::bounded(std::uint64_t u) {
  // Maps a 64-bit draw to [0, u) by taking the high half of the 128-bit product. Draws whose low
  // half falls below 2^64 mod u are redrawn so that every result is equally likely: for u = 3 that
  // bound is 1, so only a low half of 0 is rejected. With u = 0 the function returns 0 without
  // reaching the modulo.
  auto product = static_cast<unsigned __int128>(next()) * u;
  auto low = static_cast<std::uint64_t>(product);
  if (low < u) {
    const std::uint64_t t = (0 - u) % u;
    while (low < t) {
      product = static_cast<unsigned __int128>(next()) * u;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

namespace {

const AppLogger& logger() {
  static const AppLogger instance("KMeansClustering");
  return instance;
}

std::vector<std::int64_t> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                            const std::vector<std::vector<double>>& centroids) {
  std::vector<std::int64_t> result(embeddings.size(), 0);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    double best = std::numeric_limits<double>::infinity();
    std::int64_t bestIndex = 0;
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      // A centroid of another length gets the largest distance, so any same-length centroid wins;
      // ties keep the lower index, and with no centroids at all the label is 0.
      double d = std::numeric_limits<double>::max();
      if (centroids[c].size() == embeddings[i].size()) {
        d = 0;
        for (std::size_t k = 0; k < embeddings[i].size(); ++k) {
          const double diff = embeddings[i][k] - centroids[c][k];
          d += diff * diff;
        }
      }
      if (d < best) {
        best = d;
        bestIndex = static_cast<std::int64_t>(c);
      }
    }
    result[i] = bestIndex;
  }
  return result;
}

}  // namespace

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& input,
                                                                std::int64_t numClusters,
                                                                std::int64_t maxIterations,
                                                                std::optional<std::uint64_t> seed) {
  const std::size_t n = input.size();
  if (n == 0) return {};
  const std::size_t dim = input[0].size();
  if (dim == 0 || numClusters <= 0) return {std::vector<std::int64_t>(n, 0), {}};
  if (static_cast<std::int64_t>(n) <= numClusters) {
    std::vector<std::int64_t> labels(n);
    std::iota(labels.begin(), labels.end(), 0);
    // Each point becomes its own cluster, and the centroids are the inputs as given, not
    // normalised.
    return {labels, input};
  }
  std::uint64_t state = 0;
  if (seed) {
    state = *seed;
  } else {
    std::random_device device;
    // Two 32-bit draws fill the 64-bit seed.
    state = (static_cast<std::uint64_t>(device()) << 32) | device();
  }
  SeededRNG rng(state);
  std::vector<std::vector<double>> embeddings = input;
  for (auto& e : embeddings) {
    double sum = 0;
    for (double v : e) sum += v * v;
    const double norm = std::sqrt(sum);
    // Near-zero vectors are left as they are rather than divided by a tiny norm.
    if (norm > 1e-10) {
      for (double& v : e) v /= norm;
    }
  }
  const auto k = static_cast<std::size_t>(numClusters);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // A Fisher-Yates shuffle: its first k entries are distinct indices, so the starting centroids
  // are k different embeddings.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto r = static_cast<std::size_t>(rng.bounded(n - i));
    std::swap(order[i], order[i + r]);
  }
  std::vector<std::vector<double>> centroids;
  for (std::size_t c = 0; c < k; ++c) centroids.push_back(embeddings[order[c]]);
  // previous starts as all zeros, so if the first assignment puts every point in cluster 0 the
  // loop ends at once with the starting centroids.
  std::vector<std::int64_t> previous(n, 0);
  if (maxIterations == 0) return {previous, centroids};
  for (std::int64_t t = 0;; ++t) {
    auto assignment = assignToCentroids(embeddings, centroids);
    if (assignment == previous) return {assignment, centroids};
    std::vector<std::vector<double>> sums(k, std::vector<double>(dim, 0.0));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<std::size_t>(assignment[i]);
      for (std::size_t d = 0; d < dim && d < embeddings[i].size(); ++d) sums[c][d] += embeddings[i][d];
      ++counts[c];
    }
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] > 0) {
        const double scale = 1.0 / static_cast<double>(counts[c]);
        for (double& v : sums[c]) v *= scale;
        centroids[c] = sums[c];
      } else {
        // An empty cluster gets a random embedding as its centroid, so all k clusters stay in
        // play.
        centroids[c] = embeddings[static_cast<std::size_t>(rng.bounded(n))];
      }
    }
    if (t > 80) logger().warning("K-Means slow convergence at iteration " + std::to_string(t + 1));
    // A negative limit never matches, so only convergence ends the loop. The returned centroids
    // are already the means of the returned assignment.
    if (t + 1 == maxIterations) return {assignment, centroids};
    previous = assignment;
  }
}

double KMeansClustering::spread(const std::vector<std::vector<double>>& embeddings, const Result& result) {
  // Any mismatch in count, label range or length yields infinity, so such a result never scores
  // better than a consistent one.
  if (result.clusters.size() != embeddings.size()) return std::numeric_limits<double>::infinity();
  double total = 0;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const auto c = result.clusters[i];
    if (c < 0 || c >= static_cast<std::int64_t>(result.centroids.size())) {
      return std::numeric_limits<double>::infinity();
    }
    const auto& centroid = result.centroids[static_cast<std::size_t>(c)];
    const auto& e = embeddings[i];
    if (centroid.size() != e.size()) return std::numeric_limits<double>::infinity();
    double norm = 0;
    for (double v : e) norm += v * v;
    norm = std::sqrt(norm);
    const double scale = norm > 1e-10 ? 1.0 / norm : 1.0;
    for (std::size_t d = 0; d < e.size(); ++d) {
      const double diff = e[d] * scale - centroid[d];
      total += diff * diff;
    }
  }
  return total;
}

}  // namespace Sonarch

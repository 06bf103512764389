/*
 * Groups embeddings by centroid-linkage agglomerative clustering. cluster first scales every row
 * to unit length in one flat buffer, then has the fastcluster wrapper build the merge tree, asking
 * the cancellation token between merges when one is given. It cuts that tree top-down at the
 * Euclidean distance matching the cosine threshold and renumbers the labels by first appearance. A
 * failed linkage falls back to one cluster per embedding.
 */
#include "Sonarch/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Platform/Foundation/NumberFormatting.hpp"

namespace Sonarch {

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& features,
                                                 double threshold,
                                                 const foundation::CancellationToken* token) const {
  if (token != nullptr) token->checkCancellation();
  const std::size_t n = features.size();
  if (n == 0) return {};
  const std::size_t dim = features[0].size();
  if (dim == 0) return std::vector<std::int64_t>(n, 0);
  if (n == 1) return {0};

  std::vector<double> flat(n * dim, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = features[i];
    double dot = 0;
    // Rows shorter than the first row are zero-padded and longer ones are cut to its length; an
    // all-zero row stays zero instead of being divided by zero.
    for (std::size_t k = 0; k < dim && k < row.size(); ++k) dot += row[k] * row[k];
    if (dot > 0) {
      const double scale = 1.0 / std::sqrt(dot);
      for (std::size_t k = 0; k < dim && k < row.size(); ++k) flat[i * dim + k] = row[k] * scale;
    }
  }
  // The linkage output holds one row of four values for each of the n - 1 merges; only the first
  // three columns (the two child ids and the merge height) are read below.
  std::vector<double> rows(4 * (n - 1), 0.0);
  // The linkage asks the token between its merges: its cost grows as the square of the embeddings.
  const auto cancelled = [](void* context) {
    return static_cast<const foundation::CancellationToken*>(context)->isCancelled() ? 1 : 0;
  };
  const int status =
      token != nullptr ? fastcluster_compute_centroid_linkage_stoppable(
                             flat.data(), n, dim, rows.data(), rows.size(), cancelled,
                             const_cast<void*>(static_cast<const void*>(token)))
                       : fastcluster_compute_centroid_linkage(flat.data(), n, dim, rows.data(), rows.size());
  // Status 6 is turned into a cancellation; any other non-zero status falls back to singletons
  // below.
  if (status == 6) throw foundation::CancellationError();
  if (status != 0) {
    logger_.error("fastcluster failed with status " + std::to_string(status));
    std::vector<std::int64_t> singletons(n);
    std::iota(singletons.begin(), singletons.end(), 0);
    return singletons;
  }
  const double distance = convertThresholdToDistance(threshold);
  return remapClusterIds(assignmentsFromDendrogram(rows, static_cast<std::int64_t>(n), distance));
}

double AHCClustering::convertThresholdToDistance(double t) const {
  // A NaN threshold gives an infinite distance, so the root's subtree is labelled as a single
  // cluster.
  if (std::isnan(t)) return std::numeric_limits<double>::infinity();
  if (std::fabs(t) > 1) {
    logger_.debug("Clustering threshold " + foundation::formatDouble(t) +
                  " outside cosine range; clamping to [-1, 1]");
  }
  if (t >= 1) return 0;
  // For unit vectors |a - b|^2 = 2 - 2 cos. A threshold of 0.7 gives sqrt(0.6) ≈ 0.775, and
  // anything at or below -1 gives distance 2.
  const double v = 2 - 2 * std::max(t, -1.0);
  return std::sqrt(std::max(v, 0.0));
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& rows,
                                                                   std::int64_t n, double d) {
  if (n < 1) return {};
  if (n == 1) return {0};
  std::vector<std::int64_t> labels(static_cast<std::size_t>(n), -1);
  std::int64_t next = 0;
  // Ids below n are leaves; a merge node x lives in row x - n, so the root, being the last merge,
  // has id 2n - 2.
  auto row = [&](std::int64_t node, int column) {
    return rows[4 * static_cast<std::size_t>(node - n) + column];
  };
  // Uses an explicit stack instead of recursion, so a chain-shaped tree with many leaves needs no
  // deep call stack.
  auto labelLeavesBelow = [&](std::int64_t node, std::int64_t label) {
    std::vector<std::int64_t> stack{node};
    while (!stack.empty()) {
      const auto x = stack.back();
      stack.pop_back();
      if (x < n) {
        labels[static_cast<std::size_t>(x)] = label;
      } else {
        stack.push_back(static_cast<std::int64_t>(row(x, 0)));
        stack.push_back(static_cast<std::int64_t>(row(x, 1)));
      }
    }
  };
  std::vector<std::int64_t> stack{2 * n - 2};
  while (!stack.empty()) {
    const auto node = stack.back();
    stack.pop_back();
    if (node < n) {
      if (labels[static_cast<std::size_t>(node)] < 0) labels[static_cast<std::size_t>(node)] = next++;
      continue;
    }
    const double height = row(node, 2);
    // A subtree merged within the distance becomes one whole cluster; above the distance its two
    // children are examined separately.
    if (height <= d) {
      labelLeavesBelow(node, next++);
    } else {
      // The right child is visited first: push it last.
      stack.push_back(static_cast<std::int64_t>(row(node, 0)));
      stack.push_back(static_cast<std::int64_t>(row(node, 1)));
    }
  }
  // A leaf that was never reached still holds -1 at this point and gets a label of its own.
  for (auto& label : labels) {
    if (label < 0) label = next++;
  }
  return labels;
}

std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& labels) {
  std::map<std::int64_t, std::int64_t> mapping;
  std::vector<std::int64_t> result;
  result.reserve(labels.size());
  for (auto label : labels) {
    // emplace keeps the first mapping of a repeated label, so [2, 0, 2, 1] becomes [0, 1, 0, 2].
    auto [it, inserted] = mapping.emplace(label, static_cast<std::int64_t>(mapping.size()));
    result.push_back(it->second);
  }
  return result;
}

}  // namespace Sonarch

// The centroid-linkage core as it first stood: every distance evaluated one at a time, every search a plain
// walk of the active list (the distances, the list and the heap are the core's own). Kept for the tests as
// the reference the faster core must equal row for row.
#include "tests/support/ReferenceCentroidLinkage.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "FastClusterWrapper/LinkageStructures.hpp"

namespace testsupport {

namespace {

using namespace fastcluster_detail;

void centroidLinkage(const double* points, int n, int dim, double* out) {
  CentroidDissimilarity dist(points, dim, n);
  std::vector<Merge> merges;
  merges.reserve(static_cast<std::size_t>(n - 1));
  const std::size_t slots = static_cast<std::size_t>(2 * n - 2);
  std::vector<int> neighbour(slots, 0);
  std::vector<double> bound(slots, std::numeric_limits<double>::infinity());
  doubly_linked_list active(2 * n - 1);

  for (int i = 1; i < n; ++i) {
    double best = std::numeric_limits<double>::infinity();
    int nn = 0;
    for (int j = 0; j < i; ++j) {
      const double d = dist.sqeuclidean_extended(i, j);
      if (d < best) {
        best = d;
        nn = j;
      }
    }
    bound[i] = best;
    neighbour[i] = nn;
  }
  binary_min_heap heap(bound.data(), n - 1, static_cast<int>(slots));
  heap.heapify();

  for (int i = n; i <= 2 * n - 2; ++i) {
    int a = heap.argmin();
    while (active.is_inactive(neighbour[a])) {
      int nn = active.start;
      double best = dist.sqeuclidean_extended(a, nn);
      for (int j = active.succ(active.start); j < a; j = active.succ(j)) {
        const double d = dist.sqeuclidean_extended(a, j);
        if (d < best) {
          best = d;
          nn = j;
        }
      }
      bound[a] = best;
      neighbour[a] = nn;
      heap.update_down(a);
      a = heap.argmin();
    }
    const int b = neighbour[a];
    active.remove(a);
    active.remove(b);
    merges.push_back({a, b, bound[a]});
    if (i < 2 * n - 2) {
      dist.merge(a, b, i);
      int nn = active.start;
      double best = dist.sqeuclidean_extended(active.start, i);
      for (int j = active.succ(active.start); j < i; j = active.succ(j)) {
        const double d = dist.sqeuclidean_extended(j, i);
        if (d < best) {
          best = d;
          nn = j;
        }
      }
      neighbour[i] = nn;
      heap.remove(b > active.start ? b : active.start);
      heap.replace(a, i, best);
    }
  }

  writeLinkageRows(merges, n, out);
}

}  // namespace

bool referenceCentroidLinkage(const double* points, int n, int dim, double* out) {
  try {
    centroidLinkage(points, n, dim, out);
    return true;
  } catch (const nan_error&) {
    return false;
  }
}

}  // namespace testsupport

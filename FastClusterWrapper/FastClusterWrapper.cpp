#include "FastClusterWrapper/FastClusterWrapper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "FastClusterWrapper/LinkageStructures.hpp"
#include "Platform/ML/ThreadPool.hpp"

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define TONWICK_CLONED __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TONWICK_CLONED
#endif

namespace {

using namespace fastcluster_detail;

// The caller's stop request, asked between merges and between pieces of the first search.
struct Stop {
  int (*asked)(void*) = nullptr;
  void* context = nullptr;
  struct Requested {};
  void check() const {
    if (asked != nullptr && asked(context) != 0) throw Requested();
  }
};

// Squared Euclidean distances from x to each row, every sum taken in dimension order with one fused
// multiply-add per term, exactly as one pair at a time would; eight rows side by side keep the adder busy.
TONWICK_CLONED void squaredDistances(const double* x, const double* const* rows, int count, int dim,
                                     double* out) {
  int l = 0;
  for (; l + 4 <= count; l += 4) {
    const double *r0 = rows[l], *r1 = rows[l + 1], *r2 = rows[l + 2], *r3 = rows[l + 3];
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int k = 0; k < dim; ++k) {
      const double xk = x[k];
      const double d0 = xk - r0[k], d1 = xk - r1[k], d2 = xk - r2[k], d3 = xk - r3[k];
      a0 = std::fma(d0, d0, a0);
      a1 = std::fma(d1, d1, a1);
      a2 = std::fma(d2, d2, a2);
      a3 = std::fma(d3, d3, a3);
    }
    out[l] = a0;
    out[l + 1] = a1;
    out[l + 2] = a2;
    out[l + 3] = a3;
  }
  for (; l < count; ++l) {
    const double* y = rows[l];
    double sum = 0;
    for (int k = 0; k < dim; ++k) {
      const double d = x[k] - y[k];
      sum = std::fma(d, d, sum);
    }
    out[l] = sum;
  }
}

// The same sums for eight queries at once against each row: queries holds the eight query vectors
// interleaved (dimension k of query q at k * 8 + q), out receives eight sums per row.
constexpr int tileQueries = 8;

TONWICK_CLONED void squaredDistanceTile(const double* queries, const double* const* rows, int count, int dim,
                                        double* out) {
  int l = 0;
  for (; l + 2 <= count; l += 2) {
    const double *r0 = rows[l], *r1 = rows[l + 1];
    double a0[tileQueries] = {}, a1[tileQueries] = {};
    for (int k = 0; k < dim; ++k) {
      const double* q = queries + static_cast<std::size_t>(k) * tileQueries;
      const double y0 = r0[k], y1 = r1[k];
      for (int m = 0; m < tileQueries; ++m) {
        const double d0 = q[m] - y0, d1 = q[m] - y1;
        a0[m] = std::fma(d0, d0, a0[m]);
        a1[m] = std::fma(d1, d1, a1[m]);
      }
    }
    for (int m = 0; m < tileQueries; ++m) {
      out[l * tileQueries + m] = a0[m];
      out[(l + 1) * tileQueries + m] = a1[m];
    }
  }
  for (; l < count; ++l) {
    const double* r = rows[l];
    double a[tileQueries] = {};
    for (int k = 0; k < dim; ++k) {
      const double* q = queries + static_cast<std::size_t>(k) * tileQueries;
      for (int m = 0; m < tileQueries; ++m) {
        const double d = q[m] - r[k];
        a[m] = std::fma(d, d, a[m]);
      }
    }
    for (int m = 0; m < tileQueries; ++m) out[l * tileQueries + m] = a[m];
  }
}

// The nearest of `candidates` (node ids in increasing order) to `node`: the smallest squared distance,
// the lowest id among equal ones, as a walk taking only strictly smaller values finds it.
std::pair<double, int> nearest(const CentroidDissimilarity& dist, int node, const int* candidates,
                               int count) {
  constexpr int batch = 64;
  const double* rows[batch];
  double d[batch];
  double best = std::numeric_limits<double>::infinity();
  int nn = candidates[0];
  const double* x = dist.vector(node);
  for (int first = 0; first < count; first += batch) {
    const int m = std::min(batch, count - first);
    for (int l = 0; l < m; ++l) rows[l] = dist.vector(candidates[first + l]);
    squaredDistances(x, rows, m, dist.dimension(), d);
    for (int l = 0; l < m; ++l) {
      if (std::isnan(d[l])) throw nan_error();
      if (d[l] < best || (first == 0 && l == 0)) {
        best = d[l];
        nn = candidates[first + l];
      }
    }
  }
  return {best, nn};
}

// Initial neighbours of the leaves first .. first + count - 1 (count <= tileQueries) among all leaves
// below each: the leaves below `first` are shared by the whole tile, the few between go one by one.
void nearestLowerLeaves(const CentroidDissimilarity& dist, int first, int count, double* bound,
                        int* neighbour) {
  constexpr int batch = 32;
  std::vector<double> queries(static_cast<std::size_t>(dist.dimension()) * tileQueries, 0.0);
  for (int m = 0; m < count; ++m) {
    const double* x = dist.vector(first + m);
    for (int k = 0; k < dist.dimension(); ++k) queries[static_cast<std::size_t>(k) * tileQueries + m] = x[k];
  }
  double best[tileQueries];
  int nn[tileQueries];
  for (int m = 0; m < tileQueries; ++m) {
    best[m] = std::numeric_limits<double>::infinity();
    nn[m] = 0;
  }
  const double* rows[batch];
  double d[batch * tileQueries];
  for (int j0 = 0; j0 < first; j0 += batch) {
    const int c = std::min(batch, first - j0);
    for (int l = 0; l < c; ++l) rows[l] = dist.vector(j0 + l);
    squaredDistanceTile(queries.data(), rows, c, dist.dimension(), d);
    for (int m = 0; m < count; ++m) {
      for (int l = 0; l < c; ++l) {
        const double v = d[l * tileQueries + m];
        if (std::isnan(v)) throw nan_error();
        if (v < best[m]) {
          best[m] = v;
          nn[m] = j0 + l;
        }
      }
    }
  }
  for (int m = 0; m < count; ++m) {
    const int i = first + m;
    for (int j = first; j < i; ++j) {
      const double v = dist.sqeuclidean_extended(i, j);
      if (v < best[m]) {
        best[m] = v;
        nn[m] = j;
      }
    }
    bound[i] = best[m];
    neighbour[i] = nn[m];
  }
}

// Searches big enough to pay for handing work to other threads are split over the runtime's threads, one
// piece per thread; the pieces' answers are combined in list order, so the result is the one a single walk
// finds.
constexpr std::int64_t parallelTerms = std::int64_t{1} << 16;
// A merge's search is short and there is one per merge: each hand-over waits for the slowest thread, which on
// a busy machine costs more than the search. Only long ones (the first merges of thousands of embeddings) go.
constexpr std::int64_t parallelSearchTerms = std::int64_t{1} << 20;

std::pair<double, int> nearestOf(const CentroidDissimilarity& dist, int node,
                                 const std::vector<int>& candidates, std::size_t threads) {
  const auto count = static_cast<std::int64_t>(candidates.size());
  const std::int64_t terms = count * dist.dimension();
  if (terms < parallelSearchTerms) return nearest(dist, node, candidates.data(), static_cast<int>(count));
  const std::int64_t grain = std::max<std::int64_t>(
      std::max<std::int64_t>(64, parallelTerms / dist.dimension()),
      (count + static_cast<std::int64_t>(threads) - 1) / static_cast<std::int64_t>(threads));
  const std::int64_t pieces = (count + grain - 1) / grain;
  std::vector<std::pair<double, int>> found(static_cast<std::size_t>(pieces));
  ml::parallelFor(pieces, 1, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t p = first; p < last; ++p) {
      const std::int64_t begin = p * grain, end = std::min(count, begin + grain);
      found[static_cast<std::size_t>(p)] =
          nearest(dist, node, candidates.data() + begin, static_cast<int>(end - begin));
    }
  });
  auto best = found[0];
  for (std::size_t p = 1; p < found.size(); ++p) {
    if (found[p].first < best.first) best = found[p];
  }
  return best;
}

void centroidLinkage(const double* points, int n, int dim, double* out, const Stop& stop) {
  CentroidDissimilarity dist(points, dim, n);
  std::vector<Merge> merges;
  merges.reserve(static_cast<std::size_t>(n - 1));
  const std::size_t slots = static_cast<std::size_t>(2 * n - 2);
  std::vector<int> neighbour(slots, 0);
  std::vector<double> bound(slots, std::numeric_limits<double>::infinity());
  doubly_linked_list active(2 * n - 1);

  // Initial neighbours, tiles of leaves 1 .. n - 1; tiles t and last - t together make even pieces.
  {
    const std::int64_t tiles = (n - 1 + tileQueries - 1) / tileQueries;
    auto tile = [&](std::int64_t t) {
      const int first = 1 + static_cast<int>(t) * tileQueries;
      nearestLowerLeaves(dist, first, std::min(tileQueries, n - first), bound.data(), neighbour.data());
    };
    const std::int64_t pairs = (tiles + 1) / 2;
    const std::int64_t pairTerms = static_cast<std::int64_t>(n) * dim * tileQueries;
    const std::int64_t grain =
        std::max<std::int64_t>(1, parallelTerms / std::max<std::int64_t>(1, pairTerms));
    ml::parallelFor(pairs, grain, [&](std::int64_t first, std::int64_t last) {
      for (std::int64_t p = first; p < last; ++p) {
        stop.check();
        tile(p);
        if (tiles - 1 - p != p) tile(tiles - 1 - p);
      }
    });
  }
  binary_min_heap heap(bound.data(), n - 1, static_cast<int>(slots));
  heap.heapify();

  // The active nodes below `limit`, in increasing order.
  const std::size_t pool = ml::ThreadPool::shared().threadCount();
  const std::size_t limit = ml::ScopedThreadLimit::current();
  const std::size_t threads = std::max<std::size_t>(1, limit == 0 ? pool : std::min(limit, pool));
  std::vector<int> candidates;
  candidates.reserve(static_cast<std::size_t>(n));
  auto activeBelow = [&](int limit) {
    candidates.clear();
    for (int j = active.start; j < limit; j = active.succ(j)) candidates.push_back(j);
  };

  for (int i = n; i <= 2 * n - 2; ++i) {
    stop.check();
    int a = heap.argmin();
    while (active.is_inactive(neighbour[a])) {
      activeBelow(a);
      const auto [best, nn] = nearestOf(dist, a, candidates, threads);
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
      activeBelow(i);
      const auto [best, nn] = nearestOf(dist, i, candidates, threads);
      neighbour[i] = nn;
      heap.remove(b > active.start ? b : active.start);
      heap.replace(a, i, best);
    }
  }

  writeLinkageRows(merges, n, out);
}

}  // namespace

namespace {

int32_t computeCentroidLinkage(const double* points, size_t n, size_t dim, double* out, size_t capacity,
                               const Stop& stop) {
  if (points == nullptr || out == nullptr) return 1;
  if (n == 0) return 0;
  if (dim == 0) return 1;
  // Node ids run to 2n - 2 in int arithmetic: n stays below 2^30, dim below 2^31.
  if (n >= (size_t{1} << 30) || dim >= (size_t{1} << 31)) return 2;
  if (capacity < 4 * (n - 1)) return 3;
  if (n == 1) return 0;
  try {
    stop.check();
    centroidLinkage(points, static_cast<int>(n), static_cast<int>(dim), out, stop);
    return 0;
  } catch (const Stop::Requested&) {
    return 6;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const std::length_error&) {
    return 4;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* points, size_t n, size_t dim,
                                                        double* out, size_t capacity) {
  return computeCentroidLinkage(points, n, dim, out, capacity, Stop{});
}

extern "C" int32_t fastcluster_compute_centroid_linkage_stoppable(const double* points, size_t n, size_t dim,
                                                                  double* out, size_t capacity,
                                                                  int (*stop)(void*), void* context) {
  return computeCentroidLinkage(points, n, dim, out, capacity, Stop{stop, context});
}

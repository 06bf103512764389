#include "FastClusterWrapper/FastClusterWrapper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Platform/ML/ThreadPool.hpp"

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define TONWICK_CLONED __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TONWICK_CLONED
#endif

namespace {

struct nan_error : std::runtime_error {
  nan_error() : std::runtime_error("NaN distance") {}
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

// Points and the centroids of the nodes built so far; node n + r lives in row r of the centroid store.
class CentroidDissimilarity {
 public:
  CentroidDissimilarity(const double* points, int dim, int n)
      : points_(points),
        dim_(dim),
        n_(n),
        centroids_(static_cast<std::size_t>(n - 1) * dim, 0.0),
        members_(static_cast<std::size_t>(2 * n - 1), 0) {
    for (int i = 0; i < n; ++i) members_[i] = 1;
  }

  const double* vector(int node) const {
    return node < n_ ? points_ + static_cast<std::size_t>(node) * dim_
                     : centroids_.data() + static_cast<std::size_t>(node - n_) * dim_;
  }

  double sqeuclidean_extended(int a, int b) const {
    const double* x = vector(a);
    const double* y = vector(b);
    double sum = 0;
    for (int k = 0; k < dim_; ++k) {
      const double d = x[k] - y[k];
      sum = std::fma(d, d, sum);
    }
    if (std::isnan(sum)) throw nan_error();
    return sum;
  }

  // The nearest of `candidates` (node ids in increasing order) to `node`: the smallest squared distance,
  // the lowest id among equal ones, as a walk taking only strictly smaller values finds it.
  std::pair<double, int> nearest(int node, const int* candidates, int count) const {
    constexpr int batch = 64;
    const double* rows[batch];
    double d[batch];
    double best = std::numeric_limits<double>::infinity();
    int nn = candidates[0];
    const double* x = vector(node);
    for (int first = 0; first < count; first += batch) {
      const int m = std::min(batch, count - first);
      for (int l = 0; l < m; ++l) rows[l] = vector(candidates[first + l]);
      squaredDistances(x, rows, m, dim_, d);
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

  int dimension() const { return dim_; }

  // Initial neighbours of the leaves first .. first + count - 1 (count <= tileQueries) among all leaves
  // below each: the leaves below `first` are shared by the whole tile, the few between go one by one.
  void nearestLowerLeaves(int first, int count, double* bound, int* neighbour) const {
    constexpr int batch = 32;
    std::vector<double> queries(static_cast<std::size_t>(dim_) * tileQueries, 0.0);
    for (int m = 0; m < count; ++m) {
      const double* x = vector(first + m);
      for (int k = 0; k < dim_; ++k) queries[static_cast<std::size_t>(k) * tileQueries + m] = x[k];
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
      for (int l = 0; l < c; ++l) rows[l] = vector(j0 + l);
      squaredDistanceTile(queries.data(), rows, c, dim_, d);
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
        const double v = sqeuclidean_extended(i, j);
        if (v < best[m]) {
          best[m] = v;
          nn[m] = j;
        }
      }
      bound[i] = best[m];
      neighbour[i] = nn[m];
    }
  }

  void merge(int a, int b, int into) {
    const double ma = members_[a], mb = members_[b];
    const double* ca = vector(a);
    const double* cb = vector(b);
    double* c = centroids_.data() + static_cast<std::size_t>(into - n_) * dim_;
    for (int k = 0; k < dim_; ++k) c[k] = std::fma(ca[k], ma, cb[k] * mb) / (ma + mb);
    members_[into] = members_[a] + members_[b];
  }

 private:
  const double* points_;
  int dim_;
  int n_;
  std::vector<double> centroids_;
  std::vector<int> members_;
};

class doubly_linked_list {
 public:
  explicit doubly_linked_list(int size)
      : succ_(static_cast<std::size_t>(size) + 1), pred_(static_cast<std::size_t>(size) + 1) {
    for (int k = 0; k < size; ++k) {
      succ_[k] = k + 1;
      pred_[k + 1] = k;
    }
  }
  int start = 0;
  int succ(int k) const { return succ_[k]; }
  bool is_inactive(int k) const { return succ_[k] == 0; }
  void remove(int node) {
    if (node == start) {
      start = succ_[node];
    } else {
      succ_[pred_[node]] = succ_[node];
      pred_[succ_[node]] = pred_[node];
    }
    succ_[node] = 0;
  }

 private:
  std::vector<int> succ_, pred_;
};

// Min-heap of nodes keyed by their lower bounds; position k starts with node k + 1.
class binary_min_heap {
 public:
  binary_min_heap(double* keys, int size, int nodes) : A_(keys), size_(size), I_(size), R_(nodes) {
    for (int k = 0; k < size; ++k) {
      I_[k] = k + 1;
      R_[k + 1] = k;
    }
  }
  void heapify() {
    for (int p = size_ / 2 - 1; p >= 0; --p) sift_down(p);
  }
  int argmin() const { return I_[0]; }
  void update_down(int node) { sift_down(R_[node]); }
  void remove(int x) {
    const int p = R_[x];
    --size_;
    if (p == size_) return;
    const int moved = I_[size_];
    I_[p] = moved;
    R_[moved] = p;
    if (A_[moved] > A_[x]) {
      sift_down(p);
    } else {
      sift_up(p);
    }
  }
  void replace(int oldNode, int newNode, double value) {
    const int p = R_[oldNode];
    const double old = A_[oldNode];
    R_[newNode] = p;
    I_[p] = newNode;
    A_[newNode] = value;
    if (value > old) {
      sift_down(p);
    } else {
      sift_up(p);
    }
  }

 private:
  double key(int p) const { return A_[I_[p]]; }
  void swap(int p, int q) {
    std::swap(I_[p], I_[q]);
    R_[I_[p]] = p;
    R_[I_[q]] = q;
  }
  void sift_down(int p) {
    for (;;) {
      const int c1 = 2 * p + 1;
      if (c1 >= size_) return;
      const int c2 = c1 + 1;
      int chosen;
      if (key(c1) < key(p)) {
        chosen = (c2 < size_ && key(c2) < key(c1)) ? c2 : c1;
      } else if (c2 < size_ && key(c2) < key(p)) {
        chosen = c2;
      } else {
        return;
      }
      swap(p, chosen);
      p = chosen;
    }
  }
  void sift_up(int p) {
    while (p > 0 && key(p) < key((p - 1) / 2)) {
      swap(p, (p - 1) / 2);
      p = (p - 1) / 2;
    }
  }

  double* A_;
  int size_;
  std::vector<int> I_, R_;
};

// Searches big enough to pay for handing work to other threads are split over the runtime's threads, one
// piece per thread; the pieces' answers are combined in list order, so the result is the one a single walk
// finds.
constexpr std::int64_t parallelTerms = std::int64_t{1} << 16;

std::pair<double, int> nearestOf(const CentroidDissimilarity& dist, int node,
                                 const std::vector<int>& candidates, std::size_t threads) {
  const auto count = static_cast<std::int64_t>(candidates.size());
  const std::int64_t terms = count * dist.dimension();
  if (terms < 2 * parallelTerms) return dist.nearest(node, candidates.data(), static_cast<int>(count));
  const std::int64_t grain = std::max<std::int64_t>(
      std::max<std::int64_t>(64, parallelTerms / dist.dimension()),
      (count + static_cast<std::int64_t>(threads) - 1) / static_cast<std::int64_t>(threads));
  const std::int64_t pieces = (count + grain - 1) / grain;
  std::vector<std::pair<double, int>> found(static_cast<std::size_t>(pieces));
  ml::parallelFor(pieces, 1, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t p = first; p < last; ++p) {
      const std::int64_t begin = p * grain, end = std::min(count, begin + grain);
      found[static_cast<std::size_t>(p)] =
          dist.nearest(node, candidates.data() + begin, static_cast<int>(end - begin));
    }
  });
  auto best = found[0];
  for (std::size_t p = 1; p < found.size(); ++p) {
    if (found[p].first < best.first) best = found[p];
  }
  return best;
}

void centroidLinkage(const double* points, int n, int dim, double* out) {
  CentroidDissimilarity dist(points, dim, n);
  struct Merge {
    int a, b;
    double d;
  };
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
      dist.nearestLowerLeaves(first, std::min(tileQueries, n - first), bound.data(), neighbour.data());
    };
    const std::int64_t pairs = (tiles + 1) / 2;
    const std::int64_t pairTerms = static_cast<std::int64_t>(n) * dim * tileQueries;
    const std::int64_t grain =
        std::max<std::int64_t>(1, parallelTerms / std::max<std::int64_t>(1, pairTerms));
    ml::parallelFor(pairs, grain, [&](std::int64_t first, std::int64_t last) {
      for (std::int64_t p = first; p < last; ++p) {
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

  for (std::size_t s = 0; s < merges.size(); ++s) {
    const auto& m = merges[s];
    auto size = [&](int node) { return node < n ? 1.0 : out[4 * static_cast<std::size_t>(node - n) + 3]; };
    double* row = out + 4 * s;
    row[0] = m.a < m.b ? m.a : m.b;
    row[1] = m.a < m.b ? m.b : m.a;
    row[2] = std::sqrt(m.d);
    row[3] = size(m.a) + size(m.b);
  }
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* points, size_t n, size_t dim,
                                                        double* out, size_t capacity) {
  if (points == nullptr || out == nullptr) return 1;
  if (n == 0) return 0;
  if (dim == 0) return 1;
  constexpr size_t limit = size_t{1} << 31;
  if (n >= limit || dim >= limit) return 2;
  if (capacity < 4 * (n - 1)) return 3;
  if (n == 1) return 0;
  try {
    centroidLinkage(points, static_cast<int>(n), static_cast<int>(dim), out);
    return 0;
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

#pragma once
// The bookkeeping of the generic linkage algorithm that the core and its test reference share: the error a
// NaN distance raises, the points and centroids with one distance at a time, the list of active nodes and the
// min-heap of lower bounds.

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fastcluster_detail {

struct nan_error : std::runtime_error {
  nan_error() : std::runtime_error("NaN distance") {}
};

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

  int dimension() const { return dim_; }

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

// One merge: the two nodes and their squared distance.
struct Merge {
  int a, b;
  double d;
};

// Row s: smaller id, larger id, distance, leaves under the new node (a leaf counts 1, node n + r the count
// of row r, already written).
inline void writeLinkageRows(const std::vector<Merge>& merges, int n, double* out) {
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

}  // namespace fastcluster_detail

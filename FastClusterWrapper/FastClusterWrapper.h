#pragma once
// Centroid-linkage agglomerative clustering of vector data (the generic linkage algorithm with each node's
// neighbour searched among lower ids), exposed as one C function. No exception leaves it. Memory is linear in
// n (the points, one centroid per merge, a few tables); no distance matrix is kept: distances are computed
// when a search needs them, long searches on the model runtime's threads (within the caller's thread limit).
//
// points: n x dim doubles, row-major. out: receives 4 * (n - 1) doubles, one row per merge in merge order:
// smaller node id, larger node id, Euclidean distance between the two centroids, leaves under the new node
// (leaves are nodes 0..n-1, merge s creates node n + s).
// Status: 0 success (nothing written for n <= 1), 1 null pointer or dim = 0, 2 n >= 2^30 or dim >= 2^31,
// 3 capacity below 4 * (n - 1), 4 allocation failure, 5 NaN distance or other standard exception,
// 6 stopped (the stoppable form below), 255 any other exception.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t fastcluster_compute_centroid_linkage(const double* points, size_t n, size_t dim, double* out,
                                             size_t capacity);

// The same, asking `stop(context)` as it goes (between merges, and between pieces of the first search):
// once it answers non-zero the run ends with status 6 within a fraction of a second, and `out` holds no
// rows. `stop` may be called on several threads at once.
int32_t fastcluster_compute_centroid_linkage_stoppable(const double* points, size_t n, size_t dim,
                                                       double* out, size_t capacity, int (*stop)(void*),
                                                       void* context);

#ifdef __cplusplus
}
#endif

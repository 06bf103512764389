#pragma once
// The first, one-distance-at-a-time centroid-linkage core (same rows, same rule for equal distances), for
// checking the production core against it.

namespace testsupport {

// Writes 4 * (n - 1) linkage rows for n >= 2 points; false when a distance is NaN.
bool referenceCentroidLinkage(const double* points, int n, int dim, double* out);

}  // namespace testsupport

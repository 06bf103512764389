#pragma once
// Single-precision vector helpers (the segmentation's log-softmax and speaker weights, embedding norms).

#include <vector>

namespace Sonarch {

struct VDSPOperations {
  // The vector scaled to unit length; norms at or below 1e-12 are raised to 1e-12. Empty stays empty.
  static std::vector<float> l2Normalize(const std::vector<float>& vector);
  // log(sum(exp(x))) computed around the maximum; -inf for an empty vector.
  static float logSumExp(const std::vector<float>& vector);
  // y = A x for a row-major matrix of r rows and c columns. Throws std::invalid_argument when a row or the
  // vector does not have c values.
  static std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix,
                                                 const std::vector<float>& vector);
};

}  // namespace Sonarch

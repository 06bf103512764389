#pragma once
// The arithmetic of each decoding step over the whole vocabulary (about 52 000 scores): maximum and
// log-sum-exp in vectorised loops, so filters and samplers stay a small share of a decoder step.

#include <cstddef>

namespace Parlatrix {

class LogitsMath {
 public:
  // The largest value (minus infinity for n = 0). NaN never wins.
  static float max(const float* values, std::size_t n);
  // Index of the first largest value (0 for n = 0). NaN never wins.
  static std::size_t argMax(const float* values, std::size_t n);
  // log Σ exp(values[i]) computed as shift + log Σ exp(values[i] - shift); shift should be the maximum.
  // Minus infinity entries add nothing. Relative error of the sum below 1e-6.
  static double logSumExp(const float* values, std::size_t n, float shift);
  // exp(x) to about 2 ulp for x in the float range (0 below -87.3, infinity above 88.7).
  static float exp(float x);
};

}  // namespace Parlatrix

#pragma once
#include <vector>

namespace Parlatrix {

// The running sequence after one sampling step.
struct SamplingResult {
  std::vector<int> tokens;
  std::vector<float> logProbs;  // one per token
  bool completed = false;       // the sequence has ended

  friend bool operator==(const SamplingResult&, const SamplingResult&) = default;
};

}  // namespace Parlatrix

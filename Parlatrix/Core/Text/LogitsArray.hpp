#pragma once
// Access to one decoding step's logits: a (1, 1, N) array of 16-bit (or 32-bit) floats, element i being
// the score of token id i. Every entry point checks the shape first, so a model that returns something
// else surfaces as a WhisperError instead of a write outside the array.

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

class LogitsArray {
 public:
  // Throws WhisperError.decodingLogitsFailed unless the array is (1, 1, N) with N > 0 and a float type.
  static std::int64_t vocabularySize(const ml::MultiArray& logits);
  // Writes minus infinity (0xFC00 for 16-bit floats) at the token ids of [begin, end), clamped to [0, N).
  static void suppressRange(const ml::MultiArray& logits, std::int64_t begin, std::int64_t end);
  // Writes minus infinity at each listed token id; ids outside [0, N) are ignored.
  static void suppress(const ml::MultiArray& logits, std::span<const int> tokenIds);
  // The N scores as 32-bit floats (into `out`, resized).
  static void read(const ml::MultiArray& logits, std::vector<float>& out);
};

}  // namespace Parlatrix

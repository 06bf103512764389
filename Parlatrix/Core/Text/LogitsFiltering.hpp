#pragma once
// A rule applied to each decoding step's logits before a token is sampled: it forbids tokens by writing
// minus infinity into their entries of the (1, 1, N) array, in place.

#include <span>

#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

class LogitsFiltering {
 public:
  virtual ~LogitsFiltering() = default;
  // `tokens` are the window's tokens so far (prompt, forced and sampled). Returns `logits` itself
  // (a handle to the same storage). Throws WhisperError for logits that are not (1, 1, N).
  virtual ml::MultiArray filterLogits(const ml::MultiArray& logits, std::span<const int> tokens) const = 0;
};

}  // namespace Parlatrix

#pragma once
// How repetitive a token list or a text is: uncompressed bytes / raw-DEFLATE bytes. The larger,
// the more repetitive.

#include <span>
#include <string_view>
#include <vector>

namespace Parlatrix {

class TextUtilities {
 public:
  // Each token as a 32-bit little-endian integer. A compression failure logs and gives +infinity.
  static float compressionRatio(std::span<const int> tokens);
  // The text's UTF-8 bytes; the empty text (or invalid UTF-8) gives +infinity.
  static float compressionRatio(std::string_view text);
};

inline float compressionRatio(std::span<const int> tokens) {
  return TextUtilities::compressionRatio(tokens);
}
inline float compressionRatio(const std::vector<int>& tokens) {
  return TextUtilities::compressionRatio(std::span<const int>(tokens));
}
inline float compressionRatio(std::string_view text) {
  return TextUtilities::compressionRatio(text);
}

}  // namespace Parlatrix

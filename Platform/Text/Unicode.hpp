#pragma once
// Unicode helpers over ICU for UTF-8 text: user-perceived characters (grapheme clusters), general
// categories and case mapping. Invalid UTF-8 bytes count as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

class Unicode {
 public:
  // The text's grapheme clusters, in order, as views into it.
  static std::vector<std::string_view> graphemes(std::string_view utf8);
  static std::size_t graphemeCount(std::string_view utf8);

  // The code points of the text.
  static std::u32string codePoints(std::string_view utf8);

  // General category P* (connector, dash, open, close, initial, final, other punctuation).
  static bool isPunctuation(char32_t c);
  // General category Zs.
  static bool isSpaceSeparator(char32_t c);
  // Zs or a tab: the white space trimmed around words.
  static bool isWhitespace(char32_t c);
  // White space or a line break (Zs, Zl, Zp, tab, LF, VT, FF, CR, NEL).
  static bool isWhitespaceOrNewline(char32_t c);

  // Full case mapping with the root locale.
  static std::string lowercased(std::string_view utf8);
  static std::string uppercased(std::string_view utf8);
};

}  // namespace text

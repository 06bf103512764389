/*
 * Implements the string helpers: glob filtering through fnmatch, bounded and special-character
 * trimming, word normalisation and path resolution. The functions share no state. normalized works
 * on Unicode code points rather than bytes, so multi-byte characters are lowercased, classified
 * and written back as UTF-8 whole.
 */
#include "Parlatrix/Utilities/StringUtilities.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Text/Unicode.hpp"
#include "Platform/Tokenizers/ByteLevel.hpp"

namespace Parlatrix {

std::vector<std::string> matching(const std::vector<std::string>& names, std::string_view glob) {
  const std::string pattern(glob);
  std::vector<std::string> out;
  for (const auto& name : names)
    if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) out.push_back(name);
  return out;
}

std::string trimmingFromEnd(std::string_view text, char character, int upto) {
  // An `upto` of zero or less removes nothing; trimmingFromEnd("a///", '/', 2) gives "a/".
  for (int i = 0; i < upto && !text.empty() && text.back() == character; ++i) text.remove_suffix(1);
  return std::string(text);
}

std::string trimmingSpecialTokenCharacters(std::string_view text) {
  auto special = [](char c) { return c == '<' || c == '|' || c == '>'; };
  while (!text.empty() && special(text.front())) text.remove_prefix(1);
  while (!text.empty() && special(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string normalized(std::string_view input) {
  std::string lower = text::Unicode::lowercased(input);
  std::u32string points = text::Unicode::codePoints(lower);
  std::string out;
  bool lastWasSpace = false;
  for (char32_t c : points) {
    // Hyphens become spaces before the punctuation test, so they survive as separators: "re--do"
    // becomes "re  do", then the second space is collapsed to give "re do".
    if (c == U'-') c = U' ';
    if (text::Unicode::isPunctuation(c)) continue;
    // Only U+0020 runs are collapsed; a tab or line break resets lastWasSpace and is kept as it
    // is.
    if (c == U' ') {
      if (lastWasSpace) continue;
      lastWasSpace = true;
    } else {
      lastWasSpace = false;
    }
    tokenizers::appendUtf8(out, c);
  }
  // Trim white space and line breaks at both ends.
  std::u32string trimmed = text::Unicode::codePoints(out);
  auto first = std::find_if_not(trimmed.begin(), trimmed.end(), text::Unicode::isWhitespaceOrNewline);
  auto last = std::find_if_not(trimmed.rbegin(), trimmed.rend(), text::Unicode::isWhitespaceOrNewline).base();
  std::string result;
  // When every point is white space, first is the end and last is the begin, so the loop adds
  // nothing and the result is empty.
  for (auto it = first; it < last; ++it) tokenizers::appendUtf8(result, *it);
  return result;
}

std::string resolveAbsolutePath(std::string_view path) {
  std::string expanded(path);
  // Only "~" alone or "~/..." is expanded; "~name" stays as written.
  if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/'))
    expanded = foundation::homeDirectory().string() + expanded.substr(1);
  if (!expanded.empty() && expanded[0] == '/') return expanded;
  // On failure current_path(ec) gives an empty path, and joining it leaves the relative path
  // unchanged.
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  return (current / expanded).string();
}

}  // namespace Parlatrix

#pragma once
// Small string helpers of the engine.

#include <string>
#include <string_view>
#include <vector>

namespace Parlatrix {

// The elements that match the shell-style pattern as a whole (fnmatch without flags: "*" also
// matches "/", case-sensitive), in their order.
std::vector<std::string> matching(const std::vector<std::string>& names, std::string_view glob);

// At most `upto` copies of `character` removed from the end.
std::string trimmingFromEnd(std::string_view text, char character, int upto);

// Every leading and trailing "<", "|" and ">" removed: "<|en|>" -> "en".
std::string trimmingSpecialTokenCharacters(std::string_view text);

// Lower case, hyphens as spaces, punctuation removed, runs of spaces collapsed, trimmed.
std::string normalized(std::string_view text);

// "~" expanded to the home folder; a relative path is taken from the current folder.
std::string resolveAbsolutePath(std::string_view path);

}  // namespace Parlatrix

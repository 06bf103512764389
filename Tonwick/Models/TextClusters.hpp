#pragma once
// Counting and cutting text by user-perceived characters (grapheme clusters), for labels that are
// shortened for display.

#include <cstddef>
#include <string>

namespace Tonwick::TextClusters {

std::size_t count(const std::string& utf8);
// The first `n` characters.
std::string prefix(const std::string& utf8, std::size_t n);
// The last `n` characters.
std::string suffix(const std::string& utf8, std::size_t n);

}  // namespace Tonwick::TextClusters

#pragma once
// The dominant language of a text (libcld2), as its primary language subtag: "en", "ja",
// "zh" (for both Chinese scripts). Nothing when no language is recognised.

#include <optional>
#include <string>
#include <string_view>

namespace text {

class LanguageRecognizer {
 public:
  // Invalid UTF-8 or text without a recognisable language gives nothing.
  static std::optional<std::string> dominantLanguage(std::string_view utf8);
};

}  // namespace text

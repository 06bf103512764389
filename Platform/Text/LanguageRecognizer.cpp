#include "Platform/Text/LanguageRecognizer.hpp"

#include <cld2/public/compact_lang_det.h>
#include <unicode/utf8.h>

#include <climits>

namespace text {

std::optional<std::string> LanguageRecognizer::dominantLanguage(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // CLD2 trusts its input to be valid UTF-8.
  int32_t i = 0, n = static_cast<int32_t>(utf8.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(utf8.data(), i, n, c);
    if (c < 0) return std::nullopt;
  }
  bool reliable = false;
  CLD2::Language top3[3];
  int percent3[3];
  int textBytes = 0;
  CLD2::Language language = CLD2::DetectLanguageSummary(utf8.data(), static_cast<int>(utf8.size()), true,
                                                        top3, percent3, &textBytes, &reliable);
  // With no letters to judge, CLD2 answers its default language; that is no recognition.
  if (textBytes == 0) return std::nullopt;
  if (language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
  std::string code = CLD2::LanguageCode(language);
  if (code.empty() || code == "un" || code == "xxx") return std::nullopt;
  // "zh-Hant" and similar carry a script or region after the primary subtag.
  if (auto dash = code.find('-'); dash != std::string::npos) code.resize(dash);
  // CLD2 keeps a few retired codes; report the current ones.
  if (code == "iw") code = "he";
  if (code == "jw") code = "jv";
  return code;
}

}  // namespace text

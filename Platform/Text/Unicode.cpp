/*
 * Implements the Unicode helpers with ICU over UTF-8 input. graphemes finds cluster boundaries
 * with a character BreakIterator, which is cached per thread, and returns views into the caller's
 * text; the category tests query ICU's properties for each code point, and case mapping goes
 * through a UTF-16 UnicodeString.
 */
#include "Platform/Text/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace text {

std::vector<std::string_view> Unicode::graphemes(std::string_view utf8) {
  std::vector<std::string_view> out;
  if (utf8.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  // UText over the UTF-8 bytes keeps the boundaries as byte offsets into the text.
  UText* ut = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  // The guard closes the UText on every return, including the fallback path.
  std::unique_ptr<UText, decltype(&utext_close)> guard(ut, &utext_close);
  // Creating an iterator loads rule data; each thread keeps one.
  thread_local std::unique_ptr<icu::BreakIterator> cached;
  if (!cached) {
    UErrorCode createStatus = U_ZERO_ERROR;
    // If creation fails, cached stays empty, so the next call on this thread tries again.
    cached.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), createStatus));
    if (U_FAILURE(createStatus)) cached.reset();
  }
  icu::BreakIterator* it = cached.get();
  // In the fallback path each code point becomes its own cluster, so "e" followed by a combining
  // accent yields two pieces instead of one.
  if (U_FAILURE(status) || !it) {
    // Without ICU's data, fall back to one cluster per code point.
    std::size_t i = 0;
    while (i < utf8.size()) {
      // U8_NEXT moves past an ill-formed sequence as well, so the loop always advances and every
      // byte lands in some piece.
      int32_t next = static_cast<int32_t>(i);
      UChar32 c;
      U8_NEXT(utf8.data(), next, static_cast<int32_t>(utf8.size()), c);
      (void)c;
      out.push_back(utf8.substr(i, static_cast<std::size_t>(next) - i));
      i = static_cast<std::size_t>(next);
    }
    return out;
  }
  // Because the UText reads UTF-8 natively, first() and next() return byte offsets, and substr can
  // use them directly.
  it->setText(ut, status);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
    out.push_back(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  return out;
}

// graphemeCount builds the whole list of clusters only to count it.
std::size_t Unicode::graphemeCount(std::string_view utf8) {
  return graphemes(utf8).size();
}

std::u32string Unicode::codePoints(std::string_view utf8) {
  std::u32string out;
  int32_t i = 0, n = static_cast<int32_t>(utf8.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(utf8.data(), i, n, c);
    // U8_NEXT reports an ill-formed sequence as a negative value, which becomes U+FFFD.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

bool Unicode::isPunctuation(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool Unicode::isSpaceSeparator(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool Unicode::isWhitespace(char32_t c) {
  return c == U'\t' || isSpaceSeparator(c);
}

bool Unicode::isWhitespaceOrNewline(char32_t c) {
  if (isWhitespace(c)) return true;
  if (c >= 0x0A && c <= 0x0D) return true;
  if (c == 0x85) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

namespace {
// fromUTF8 turns invalid bytes into U+FFFD before mapping. The root locale keeps the result the
// same whatever the user's language is.
std::string mapCase(std::string_view utf8, bool lower) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  if (lower)
    s.toLower(icu::Locale::getRoot());
  else
    s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}
}  // namespace

std::string Unicode::lowercased(std::string_view utf8) {
  return mapCase(utf8, true);
}
std::string Unicode::uppercased(std::string_view utf8) {
  return mapCase(utf8, false);
}

}  // namespace text

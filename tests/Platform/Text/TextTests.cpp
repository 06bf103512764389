/*
 * Checks the text helpers on fixed inputs: grapheme counting and splitting, punctuation and space
 * classification, full case mapping, and language detection that gives a primary subtag or
 * nothing. Each table row or assertion pairs one input with its expected result, and the streamed
 * input names the failing row.
 */
#include <gtest/gtest.h>

#include "Platform/Text/LanguageRecognizer.hpp"
#include "Platform/Text/Unicode.hpp"

using text::LanguageRecognizer;
using text::Unicode;

TEST(UnicodeGraphemes, CountsUserPerceivedCharacters) {
  struct Row {
    std::string text;
    std::size_t count;
  };
  // The rows include the empty string and both spellings of an accented word, which must count the
  // same. They also include clusters of several code points that count as one. The last row puts a
  // three-byte sequence between two letters and still counts three.
  const std::vector<Row> rows = {
      {"", 0},
      {"abc", 3},
      {"caf\xC3\xA9", 4},                       // precomposed é
      {"cafe\xCC\x81", 4},                      // e + combining acute
      {"\xF0\x9F\x8E\x99\xEF\xB8\x8F", 1},      // 🎙️ with its variation selector
      {"\xF0\x9F\x87\xAE\xF0\x9F\x87\xB9", 1},  // flag: two regional indicators
      {"\xE4\xBD\xA0\xE5\xA5\xBD", 2},          // 你好
      {"a\xEF\xBF\xBD"
       "b",
       3},
  };
  for (const auto& row : rows) EXPECT_EQ(Unicode::graphemeCount(row.text), row.count) << row.text;
  // The split keeps a combining mark with the letter before it, so the first of the two parts
  // holds all three bytes.
  auto parts = Unicode::graphemes("e\xCC\x81x");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "e\xCC\x81");
}

TEST(UnicodeCategories, PunctuationAndSpaceSeparators) {
  for (char32_t c : {U'!', U',', U'.', U'\'', U'-', U'(', U'\u00BF', U'\u3002', U'\uFF0C', U'\u201D', U'_'})
    EXPECT_TRUE(Unicode::isPunctuation(c)) << static_cast<unsigned>(c);
  // Symbols are not punctuation.
  for (char32_t c : {U'a', U'1', U' ', U'$', U'+', U'<', U'|', U'\U0001F399'})
    EXPECT_FALSE(Unicode::isPunctuation(c)) << static_cast<unsigned>(c);
  // Space separators include the wider spaces but not tab. Tab counts as whitespace, and a newline
  // counts only under the newline-inclusive check.
  EXPECT_TRUE(Unicode::isSpaceSeparator(U' '));
  EXPECT_TRUE(Unicode::isSpaceSeparator(U'\u00A0'));
  EXPECT_TRUE(Unicode::isSpaceSeparator(U'\u3000'));
  EXPECT_FALSE(Unicode::isSpaceSeparator(U'\t'));
  EXPECT_TRUE(Unicode::isWhitespace(U'\t'));
  EXPECT_FALSE(Unicode::isWhitespace(U'\n'));
  EXPECT_TRUE(Unicode::isWhitespaceOrNewline(U'\n'));
}

TEST(UnicodeCaseMapping, UsesFullMappings) {
  EXPECT_EQ(Unicode::lowercased("HeLLo \xC3\x9C"
                                "BER"),
            "hello \xC3\xBC"
            "ber");
  // Full mappings may change the length: six characters uppercase to the seven of "STRASSE", which
  // a one-to-one code point mapping could not produce.
  EXPECT_EQ(Unicode::uppercased("stra\xC3\x9F"
                                "e"),
            "STRASSE");
  EXPECT_EQ(Unicode::lowercased(""), "");
}

TEST(LanguageRecognition, ReturnsPrimarySubtags) {
  EXPECT_EQ(LanguageRecognizer::dominantLanguage(
                "The quick brown fox jumps over the lazy dog and keeps running across the wide green field."),
            "en");
  EXPECT_EQ(LanguageRecognizer::dominantLanguage("\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81"
                                                 "\xAF\xE3\x80\x81\xE4\xBB\x8A\xE6\x97\xA5\xE3"
                                                 "\x81\xAF\xE3\x81\x84\xE3\x81\x84\xE5\xA4\xA9\xE6\xB0\x97"
                                                 "\xE3\x81\xA7\xE3\x81\x99\xE3\x81\xAD\xE3\x80\x82"),
            "ja");
  // Traditional Chinese is reported as "zh", not "zh-Hant".
  EXPECT_EQ(LanguageRecognizer::dominantLanguage(
                "\xE6\x88\x91\xE5\x80\x91\xE4\xBB\x8A\xE5\xA4\xA9\xE5\x9C\xA8\xE9\x80\x99"
                "\xE8\xA3\xA1\xE8\xA8\x8E\xE8\xAB\x96\xE9\x80\x99\xE5\x80\x8B\xE5\x95\x8F"
                "\xE9\xA1\x8C\xEF\xBC\x8C\xE8\xAB\x8B\xE5\xA4\xA7\xE5\xAE\xB6\xE7\x99\xBC"
                "\xE8\xA1\xA8\xE6\x84\x8F\xE8\xA6\x8B\xE3\x80\x82"),
            "zh");
  // Text with no letters gives no language rather than a guess. So does text that is not valid
  // UTF-8, since the byte 0xFF never occurs in it.
  EXPECT_EQ(LanguageRecognizer::dominantLanguage(""), std::nullopt);
  EXPECT_EQ(LanguageRecognizer::dominantLanguage("12345 !!!"), std::nullopt);
  EXPECT_EQ(LanguageRecognizer::dominantLanguage("bad \xFF bytes"), std::nullopt);
}

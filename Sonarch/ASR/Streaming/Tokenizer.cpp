/*
 * Loads a vocabulary JSON object into two maps and turns id sequences back into text. One map is
 * keyed by the raw key text and the other by the integer each key spells. The constructor checks
 * that every value is text before it fills the id map. decode reads only the id map: it joins the
 * known pieces in order, swaps each word mark for one blank, then trims separator characters from
 * both ends.
 */
#include "Sonarch/ASR/Streaming/Tokenizer.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "Platform/Foundation/Json.hpp"

namespace Sonarch {

namespace {
constexpr std::string_view wordMark = "\xE2\x96\x81";  // U+2581

// Reports whether a separator character starts at byte `at`, and stores its UTF-8 byte length (1,
// 2 or 3) in `length`. On false, `length` is left as it was.
bool isTrimmed(std::string_view text, std::size_t at, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || c == '\t') {
    length = 1;
    return true;
  }
  // Unicode space separators encoded in UTF-8: U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000.
  const auto rest = text.substr(at);
  if (rest.starts_with("\xC2\xA0")) {
    length = 2;
    return true;
  }
  if (rest.size() >= 3) {
    const auto b0 = static_cast<unsigned char>(rest[0]);
    const auto b1 = static_cast<unsigned char>(rest[1]);
    const auto b2 = static_cast<unsigned char>(rest[2]);
    const bool space = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||
                       (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) ||
                       (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);
    if (space) {
      length = 3;
      return true;
    }
  }
  return false;
}

std::string trimSpaces(const std::string& text) {
  std::size_t begin = 0;
  std::size_t length = 0;
  while (begin < text.size() && isTrimmed(text, begin, length)) begin += length;
  std::size_t end = text.size();
  // The end is walked back one whole character at a time, so a multi-byte separator is removed as
  // a unit. For "a\xC2\xA0", end is 3, start steps back over the continuation byte to 1, the
  // two-byte separator there ends exactly at 3, so end becomes 1 and "a" remains.
  while (end > begin) {
    // Step back over one UTF-8 character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The separator found must end exactly at `end`. If extra continuation bytes follow it, that
    // character is not taken as a separator and trimming stops.
    if (!isTrimmed(text, start, length) || start + length != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}
}  // namespace

bool Tokenizer::parseId(const std::string& key, long long& id) {
  if (key.empty()) return false;
  std::size_t start = (key[0] == '+' || key[0] == '-') ? 1 : 0;
  // A lone sign is rejected here. The digit scan below rejects blanks, decimal points and every
  // other character, so from_chars only ever sees an optional minus and digits.
  if (start == key.size()) return false;
  for (std::size_t i = start; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
  }
  // from_chars does not take a leading plus.
  const char* first = key.data() + (key[0] == '+' ? 1 : 0);
  // A value too large for long long makes from_chars report an error, so that key is not an id.
  // Leading zeros are accepted, so "007" also names id 7.
  const auto [ptr, ec] = std::from_chars(first, key.data() + key.size(), id);
  return ec == std::errc() && ptr == key.data() + key.size();
}

std::string Tokenizer::replaceWordMarks(std::string text) {
  // Each three-byte mark shrinks to one byte, and the next search starts just after the inserted
  // blank. Adjacent marks are therefore each replaced: "▁▁a" becomes "  a".
  for (std::size_t at = text.find(wordMark); at != std::string::npos; at = text.find(wordMark, at + 1)) {
    text.replace(at, wordMark.size(), " ");
  }
  return text;
}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  std::ifstream in(vocabPath, std::ios::binary);
  if (!in) throw TokenizerError("Cannot read vocabulary file " + vocabPath.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw TokenizerError("Cannot read vocabulary file " + vocabPath.string());
  foundation::Json json;
  try {
    json = foundation::parseJson(buffer.str());
  } catch (const foundation::JsonError& e) {
    throw TokenizerError("Vocabulary file " + vocabPath.string() + " is not JSON: " + e.what());
  }
  if (!json.is_object()) {
    throw TokenizerError("Vocabulary file " + vocabPath.string() + " is not an object of id to text");
  }
  // Every value is checked before any key is parsed as an id, so a non-text value anywhere throws
  // before idToToken_ holds anything. Keys that are not ids are still kept in vocab_.
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) {
      throw TokenizerError("Vocabulary file " + vocabPath.string() + ": the value of \"" + key +
                           "\" is not text");
    }
    vocab_[key] = value.get<std::string>();
  }
  // In file order: a later key naming the same id (7 and +7) replaces the earlier piece.
  for (const auto& [key, value] : json.items()) {
    long long id = 0;
    if (parseId(key, id)) idToToken_[id] = value.get<std::string>();
  }
}

std::string Tokenizer::decode(const std::vector<int>& ids) const {
  std::string text;
  for (const int id : ids) {
    // Each int is widened to long long for the lookup. An id that is absent from the id map adds
    // nothing.
    if (auto it = idToToken_.find(id); it != idToToken_.end()) text += it->second;
  }
  // Marks are replaced on the whole joined string before trimming, so the pieces "▁he" and "llo"
  // give " hello" and then "hello".
  return trimSpaces(replaceWordMarks(std::move(text)));
}

}  // namespace Sonarch

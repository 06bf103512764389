/*
 * Builds the byte-level BPE mapping between bytes and characters, plus a strict UTF-8 validator
 * that the tokenizer's decode, repair and validity checks all share. Tables are built once, on
 * first use, and then only read; validSequence reports both the length of a valid sequence and how
 * far an invalid one reaches, so repairUtf8 can replace each broken run with a single U+FFFD.
 */
#include "Platform/Tokenizers/ByteLevel.hpp"

namespace tokenizers {

namespace {
struct Tables {
  std::array<char32_t, 256> byteToChar{};
  std::array<std::int16_t, 512> charToByte{};  // stand-ins lie below 324
  // Printable bytes map to their own code point, for example 'A' (65) to U+0041. The others take
  // consecutive code points from 256 upward in byte order, so byte 0 gets 256 and byte 32 gets
  // 288. Every entry of charToByte that no byte maps to stays -1.
  Tables() {
    charToByte.fill(-1);
    auto printable = [](int b) {
      return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    };
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      char32_t c = printable(b) ? static_cast<char32_t>(b) : static_cast<char32_t>(next++);
      byteToChar[b] = c;
      charToByte[c] = static_cast<std::int16_t>(b);
    }
  }
};
const Tables& tables() {
  static const Tables t;
  return t;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid; `maximal` receives the length of the
// longest prefix that could start a valid sequence (at least 1), which is what one U+FFFD replaces.
std::size_t validSequence(std::string_view s, std::size_t i, std::size_t& maximal, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  maximal = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // lo and hi bound only the second byte. E0 and F0 raise lo to reject overlong forms, ED lowers
  // hi to reject surrogates, and F4 lowers hi to reject code points above 0x10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut short by the end of the text is invalid, with maximal equal to the bytes seen
    // so far. Example: E2 82 at the end gives 0 with maximal 2. In the sequence F0 28, the second
    // byte fails the bound check, so maximal stays 1.
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    cp = (cp << 6) | (b & 0x3F);
    maximal = k + 1;
  }
  return need + 1;
}
}  // namespace

char32_t ByteLevel::characterForByte(std::uint8_t byte) {
  return tables().byteToChar[byte];
}

std::optional<std::uint8_t> ByteLevel::byteForCharacter(char32_t character) {
  // Code points from 512 upward fall outside charToByte and would index past it.
  if (character >= 512) return std::nullopt;
  auto b = tables().charToByte[character];
  if (b < 0) return std::nullopt;
  return static_cast<std::uint8_t>(b);
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string ByteLevel::encode(std::string_view bytes) {
  std::string out;
  // Every mapped code point is below 0x800, so it takes at most two UTF-8 bytes.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendUtf8(out, characterForByte(b));
  return out;
}

std::optional<std::string> ByteLevel::decode(std::string_view mapped) {
  std::string out;
  out.reserve(mapped.size());
  std::size_t i = 0;
  while (i < mapped.size()) {
    std::size_t maximal;
    char32_t cp;
    std::size_t n = validSequence(mapped, i, maximal, cp);
    // Invalid UTF-8 in the mapped text and characters that stand for no byte both make the whole
    // decode fail.
    if (n == 0) return std::nullopt;
    auto b = byteForCharacter(cp);
    if (!b) return std::nullopt;
    out += static_cast<char>(*b);
    i += n;
  }
  return out;
}

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal;
    char32_t cp;
    std::size_t n = validSequence(bytes, i, maximal, cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping maximal bytes replaces the whole broken prefix with one U+FFFD, then resumes at
      // the byte that broke it.
      i += maximal;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal;
    char32_t cp;
    std::size_t n = validSequence(bytes, i, maximal, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace tokenizers

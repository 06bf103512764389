#pragma once
// The byte-to-character table of byte-level BPE vocabularies: every byte has a printable stand-in,
// so a token's text is a string of these characters rather than raw bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tokenizers {

class ByteLevel {
 public:
  // The code point standing for a byte.
  static char32_t characterForByte(std::uint8_t byte);
  // The byte a code point stands for, or nothing for a code point outside the table.
  static std::optional<std::uint8_t> byteForCharacter(char32_t character);
  // Raw bytes -> their stand-ins as UTF-8.
  static std::string encode(std::string_view bytes);
  // Stand-ins as UTF-8 -> raw bytes; nothing when a character is outside the table.
  static std::optional<std::string> decode(std::string_view mapped);
};

// UTF-8 helpers shared by the tokenizer.
void appendUtf8(std::string& out, char32_t codePoint);
// Replaces every maximal invalid subsequence with U+FFFD (the usual lossy conversion).
std::string repairUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

}  // namespace tokenizers

// Compiles one PCRE2 pattern in UTF and UCP mode, so \p and \s follow Unicode, and JIT-compiles it
// when possible. split walks the matches from left to right and emits both the matches and the
// gaps between them as views. Impl owns the compiled code and frees it; match data is made for
// each call, so concurrent split calls share only the read-only pattern.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "Platform/Tokenizers/RegexPreTokenizer.hpp"

#include <pcre2.h>

#include "Platform/Tokenizers/TokenizerError.hpp"

namespace tokenizers {

struct RegexPreTokenizer::Impl {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

RegexPreTokenizer::RegexPreTokenizer(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP, &errorCode, &errorOffset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(errorCode, message, sizeof message);
    // The error offset counts code units in the pattern, and the message is PCRE2's own text.
    throw TokenizerError(TokenizerError::Case::malformedData, "Invalid pre-tokenizer pattern at offset " +
                                                                  std::to_string(errorOffset) + ": " +
                                                                  reinterpret_cast<const char*>(message));
  }
  // If JIT is not available, jit stays false and split uses the interpreter.
  impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
}

RegexPreTokenizer::~RegexPreTokenizer() = default;

std::vector<std::string_view> RegexPreTokenizer::split(std::string_view text) const {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t offset = 0;
  std::size_t last = 0;
  // The caller has validated the text, so PCRE2 need not check it again on every call.
  const uint32_t options = PCRE2_NO_UTF_CHECK;
  while (offset < text.size()) {
    int rc = impl_->jit
                 ? pcre2_jit_match(impl_->code, subject, text.size(), offset, options, data.get(), nullptr)
                 : pcre2_match(impl_->code, subject, text.size(), offset, options, data.get(), nullptr);
    // A negative result means no further match, or an error; either way the rest of the text
    // becomes one final piece.
    if (rc < 0) break;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::size_t start = ovector[0], end = ovector[1];
    // Example: matching " ?\p{L}+" on "ab!!cd" yields "ab", then the gap "!!", then "cd".
    if (start > last) pieces.push_back(text.substr(last, start - last));
    if (end > start) {
      pieces.push_back(text.substr(start, end - start));
      offset = end;
    } else {
      // An empty match: step over one character.
      offset = start + 1;
      while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
      if (start > last) last = start;
      continue;
    }
    last = end;
  }
  // The unmatched tail becomes the final piece, so the pieces together cover the whole text.
  if (last < text.size()) pieces.push_back(text.substr(last));
  return pieces;
}

}  // namespace tokenizers

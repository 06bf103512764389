#pragma once
// Splits text into pieces by a Unicode-aware regular expression (PCRE2, UTF + UCP, JIT when available).
// Text between matches is kept as pieces of its own, so the pieces always cover the whole text.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

class RegexPreTokenizer {
 public:
  // The pattern of GPT-2-style byte-level vocabularies.
  static constexpr std::string_view byteLevelPattern =
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

  // Throws TokenizerError(malformedData) for a pattern that does not compile.
  explicit RegexPreTokenizer(std::string_view pattern = byteLevelPattern);
  ~RegexPreTokenizer();
  RegexPreTokenizer(const RegexPreTokenizer&) = delete;
  RegexPreTokenizer& operator=(const RegexPreTokenizer&) = delete;

  // `text` must be valid UTF-8. Safe to call from several threads at once.
  std::vector<std::string_view> split(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tokenizers

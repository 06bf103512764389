/*
 * Declares the tokenizer interface the decoder works through. It covers conversion between text,
 * tokens and ids in both directions, the special-token ids and language-token set, and splitting a
 * token list into words. WordTokens pairs each word with its token ids by index in two parallel
 * vectors.
 */
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Parlatrix/Core/Text/WhisperSpecialTokens.hpp"

namespace Parlatrix {

// Words and the token ids of each, in order.
struct WordTokens {
  std::vector<std::string> words;
  std::vector<std::vector<int>> wordTokens;
  friend bool operator==(const WordTokens&, const WordTokens&) = default;
};

// How the engine sees its tokenizer.
class WhisperTokenizer {
 public:
  virtual ~WhisperTokenizer() = default;
  virtual std::vector<int> encode(std::string_view text) const = 0;
  virtual std::string decode(const std::vector<int>& tokens) const = 0;
  virtual std::optional<int> convertTokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> convertIdToToken(int id) const = 0;
  virtual const SpecialTokens& specialTokens() const = 0;
  virtual const std::set<int>& allLanguageTokens() const = 0;
  virtual WordTokens splitToWordTokens(const std::vector<int>& tokenIds) const = 0;
};

}  // namespace Parlatrix

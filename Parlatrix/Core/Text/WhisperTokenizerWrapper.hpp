#pragma once
// The engine's tokenizer over a byte-level BPE tokenizer: special-token ids resolved once (with fixed
// fallbacks), the language-token set, and the split of decoded tokens into words.

#include <filesystem>
#include <memory>
#include <optional>

#include "Parlatrix/Core/Text/WhisperTokenizer.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace Parlatrix {

class WhisperTokenizerWrapper : public WhisperTokenizer {
 public:
  WhisperTokenizerWrapper(std::shared_ptr<const tokenizers::Tokenizer> tokenizer,
                          std::optional<std::filesystem::path> tokenizerFolder = std::nullopt);

  std::vector<int> encode(std::string_view text) const override;
  std::string decode(const std::vector<int>& tokens) const override;
  std::optional<int> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(int id) const override;
  const SpecialTokens& specialTokens() const override { return specialTokens_; }
  const std::set<int>& allLanguageTokens() const override { return allLanguageTokens_; }
  // Languages written without spaces (zh, ja, th, lo, my, yue) split at character boundaries, others
  // at spaces, punctuation and special tokens.
  WordTokens splitToWordTokens(const std::vector<int>& tokenIds) const override;

  const std::shared_ptr<const tokenizers::Tokenizer>& tokenizer() const { return tokenizer_; }
  const std::optional<std::filesystem::path>& tokenizerFolder() const { return tokenizerFolder_; }

  WordTokens splitTokensOnUnicode(const std::vector<int>& tokens) const;
  WordTokens splitTokensOnSpaces(const std::vector<int>& tokens) const;

 private:
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  SpecialTokens specialTokens_;
  std::set<int> allLanguageTokens_;
};

}  // namespace Parlatrix

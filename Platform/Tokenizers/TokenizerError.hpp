/*
 * An exception for tokenizer failures that carries, besides its message, which of four failure
 * cases occurred, so callers can branch on it.
 */
#pragma once
#include <stdexcept>
#include <string>

namespace tokenizers {

class TokenizerError : public std::runtime_error {
 public:
  enum class Case { missingFile, malformedData, unsupportedTokenizer, invalidText };
  TokenizerError(Case errorCase, const std::string& message)
      : std::runtime_error(message), case_(errorCase) {}
  Case errorCase() const { return case_; }

 private:
  Case case_;
};

}  // namespace tokenizers

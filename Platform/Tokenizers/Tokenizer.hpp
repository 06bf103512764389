#pragma once
// Byte-level BPE tokenizer read from a model hub's tokenizer.json (+ tokenizer_config.json):
// the vocabulary, the merges, the added (special) tokens and the pre-tokenizer pattern.
// Loading is strict: an unknown tokenizer class, model type or malformed entry is a TokenizerError.
// A loaded tokenizer is immutable apart from its word cache and may be shared between threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Tokenizers/TokenizerError.hpp"

namespace tokenizers {

struct AddedToken {
  int id = 0;
  std::string content;
  bool special = false;
};

class Tokenizer {
 public:
  // Reads <folder>/tokenizer.json and, when present, <folder>/tokenizer_config.json.
  static std::shared_ptr<const Tokenizer> fromFolder(const std::filesystem::path& folder);
  // From the two documents' texts; an empty config text means none.
  static std::shared_ptr<const Tokenizer> fromJson(std::string_view tokenizerJson,
                                                   std::string_view configJson = {});

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Text (valid UTF-8, else TokenizerError(invalidText)) -> token ids. Added tokens written in the
  // text are recognised as themselves; no tokens are prepended or appended.
  std::vector<int> encode(std::string_view text) const;
  // Ids -> text. Byte sequences that do not form whole characters become U+FFFD; ids without a
  // token are skipped.
  std::string decode(std::span<const int> ids, bool skipSpecialTokens = false) const;

  // Token text as stored in the vocabulary ("Ġthe", "<|en|>") <-> id.
  std::optional<int> convertTokenToId(std::string_view token) const;
  std::optional<std::string> convertIdToToken(int id) const;
  bool isSpecial(int id) const;

  // Highest id + 1.
  std::size_t vocabularySize() const;
  const std::vector<AddedToken>& addedTokens() const;
  // From tokenizer_config.json; empty without one.
  const std::string& tokenizerClass() const;

  // Tokenizer classes this implementation reproduces.
  static bool isSupportedClass(std::string_view tokenizerClass);

 private:
  Tokenizer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tokenizers

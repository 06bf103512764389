#pragma once
// Token ids to text, from a model's vocabulary file: a JSON object mapping decimal ids to text pieces in
// which "▁" (U+2581) marks the start of a word.
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace Sonarch {

class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Tokenizer {
 public:
  // Reads and parses the file. Throws TokenizerError when it cannot be read, is not JSON, or is not an
  // object whose values are all strings.
  explicit Tokenizer(const std::filesystem::path& vocabPath);

  // The pieces of the known ids in the given order, "▁" turned into a blank, spaces and tabs trimmed at
  // both ends. Unknown ids are skipped.
  std::string decode(const std::vector<int>& ids) const;

  const std::map<std::string, std::string>& vocab() const { return vocab_; }
  const std::unordered_map<long long, std::string>& idToToken() const { return idToToken_; }

  // A decimal integer with an optional sign and nothing else (nullopt-like false when it is not one).
  static bool parseId(const std::string& key, long long& id);
  // Every "▁" replaced by one blank.
  static std::string replaceWordMarks(std::string text);

 private:
  std::map<std::string, std::string> vocab_;
  std::unordered_map<long long, std::string> idToToken_;
};

}  // namespace Sonarch

/*
 * Loads a byte-level BPE tokenizer from tokenizer.json and, optionally, tokenizer_config.json, and
 * encodes and decodes with it. load fills Impl's tables in order: vocabulary, the ids of the
 * single bytes, merges, added tokens, pre-tokenizers. Any mismatch throws TokenizerError. encode
 * first cuts the text at added tokens, then splits each ordinary segment with the pre-tokenizer
 * chain, and runs BPE on each word, using a word cache shared between threads. After load, the
 * only state that changes is that cache.
 */
#include "Platform/Tokenizers/Tokenizer.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "Platform/Tokenizers/ByteLevel.hpp"
#include "Platform/Tokenizers/RegexPreTokenizer.hpp"

namespace tokenizers {

namespace {

using nlohmann::json;

// Ids index dense tables: a stray huge id in a downloaded file must not allocate gigabytes. This bound is
// far above any real vocabulary (the largest are a few hundred thousand entries).
constexpr int maxTokenId = 1 << 24;

[[noreturn]] void malformed(const std::string& message) {
  throw TokenizerError(TokenizerError::Case::malformedData, "Malformed tokenizer data: " + message);
}

// Read wide, so an id beyond the int range is refused rather than wrapped onto another token.
int tokenIdOf(const json& node) {
  // The valid range is 0 to 2^24 - 1; for example, 16777216 is refused.
  const auto id = node.get<std::int64_t>();
  if (id < 0 || id >= maxTokenId) malformed("token id " + std::to_string(id) + " is out of range");
  return static_cast<int>(id);
}

[[noreturn]] void unsupported(const std::string& message) {
  throw TokenizerError(TokenizerError::Case::unsupportedTokenizer, "Unsupported tokenizer: " + message);
}

// Together with is_transparent and std::equal_to<>, this lets tokenToId and the cache be searched
// with a string_view without building a std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError(TokenizerError::Case::missingFile, "Cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const json& member(const json& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end()) malformed(std::string(where) + " has no \"" + key + "\"");
  return *it;
}

std::string stringOf(const json& value, const char* what) {
  if (!value.is_string()) malformed(std::string(what) + " is not a text");
  return value.get<std::string>();
}

// A missing key and a JSON null both give the fallback; any other non-boolean value is malformed.
bool boolOr(const json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) malformed(std::string("\"") + key + "\" is not a boolean");
  return it->get<bool>();
}

// When the cache reaches this size, it is emptied as a whole rather than evicted entry by entry.
constexpr std::size_t wordCacheLimit = 1 << 16;

}  // namespace

struct Tokenizer::Impl {
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> tokenToId;
  std::vector<std::string> idToToken;  // empty text: no token with that id
  std::vector<std::string> idToBytes;  // what decoding writes for the id
  // One flag per id, parallel to idToToken. An id inside a gap in the numbering has present 0, and
  // lookups treat it as unknown.
  std::vector<std::uint8_t> present;
  std::vector<std::uint8_t> special;
  // The token id of each single byte, which is where BPE starts for every word.
  std::array<int, 256> byteIds{};
  // (left id, right id) -> (rank, merged id)
  std::unordered_map<std::uint64_t, std::pair<int, int>> merges;
  std::vector<AddedToken> added;
  // Holds indices into added. For each first byte, the longest contents come first, so encode
  // takes the longest added token that matches.
  std::array<std::vector<std::size_t>, 256> addedByFirstByte;  // longest first
  // Applied in order; each pre-tokenizer splits every piece produced by the one before it.
  std::vector<std::unique_ptr<RegexPreTokenizer>> preTokenizers;
  bool addPrefixSpace = false;
  std::string tokenizerClass;

  // Lookups take the shared lock and inserts take the exclusive one, so const encode calls may run
  // concurrently.
  mutable std::shared_mutex cacheMutex;
  mutable std::unordered_map<std::string, std::vector<int>, StringHash, std::equal_to<>> cache;

  // All four per-id tables grow together, so they always have the same length. Because ids are
  // bounded by maxTokenId, the growth is bounded too.
  void setToken(int id, const std::string& token, std::string bytes, bool isSpecial) {
    if (id < 0) malformed("negative token id " + std::to_string(id));
    auto index = static_cast<std::size_t>(id);
    if (index >= idToToken.size()) {
      idToToken.resize(index + 1);
      idToBytes.resize(index + 1);
      present.resize(index + 1, 0);
      special.resize(index + 1, 0);
    }
    idToToken[index] = token;
    idToBytes[index] = std::move(bytes);
    present[index] = 1;
    special[index] = isSpecial ? 1 : 0;
  }

  // A Sequence recurses into its items. ByteLevel adds the default pattern unless use_regex is
  // false. Split is accepted only as a non-inverted Isolated Regex.
  void readPreTokenizer(const json& node) {
    if (node.is_null()) return;
    if (!node.is_object()) malformed("pre_tokenizer is not an object");
    std::string type = stringOf(member(node, "type", "pre_tokenizer"), "pre_tokenizer type");
    if (type == "Sequence") {
      const json& list = member(node, "pretokenizers", "Sequence pre_tokenizer");
      if (!list.is_array()) malformed("pretokenizers is not a list");
      for (const auto& item : list) readPreTokenizer(item);
    } else if (type == "ByteLevel") {
      addPrefixSpace = boolOr(node, "add_prefix_space", false);
      if (boolOr(node, "use_regex", true)) preTokenizers.push_back(std::make_unique<RegexPreTokenizer>());
    } else if (type == "Split") {
      const json& pattern = member(node, "pattern", "Split pre_tokenizer");
      if (!pattern.is_object() || !pattern.contains("Regex"))
        unsupported("Split pre-tokenizer without a regex");
      std::string behavior = node.value("behavior", std::string("Isolated"));
      if (behavior != "Isolated") unsupported("Split behaviour " + behavior);
      if (boolOr(node, "invert", false)) unsupported("inverted Split pre-tokenizer");
      preTokenizers.push_back(std::make_unique<RegexPreTokenizer>(stringOf(pattern["Regex"], "Split regex")));
    } else {
      unsupported("pre-tokenizer type " + type);
    }
  }

  void load(const json& root, const json* config) {
    if (!root.is_object()) malformed("tokenizer.json is not an object");
    if (config) {
      if (!config->is_object()) malformed("tokenizer_config.json is not an object");
      auto it = config->find("tokenizer_class");
      if (it != config->end() && !it->is_null()) {
        tokenizerClass = stringOf(*it, "tokenizer_class");
        if (!isSupportedClass(tokenizerClass)) unsupported("tokenizer class " + tokenizerClass);
      }
    }
    if (auto it = root.find("normalizer"); it != root.end() && !it->is_null())
      unsupported("normalizer " + it->value("type", std::string("?")));

    const json& model = member(root, "model", "tokenizer.json");
    if (!model.is_object()) malformed("model is not an object");
    // A missing model type is taken to mean BPE.
    if (auto it = model.find("type"); it != model.end() && stringOf(*it, "model type") != "BPE")
      unsupported("model type " + it->get<std::string>());
    if (auto it = model.find("continuing_subword_prefix");
        it != model.end() && !it->is_null() && !stringOf(*it, "continuing_subword_prefix").empty())
      unsupported("continuing subword prefix");
    if (auto it = model.find("end_of_word_suffix");
        it != model.end() && !it->is_null() && !stringOf(*it, "end_of_word_suffix").empty())
      unsupported("end-of-word suffix");
    if (boolOr(model, "byte_fallback", false)) unsupported("byte fallback");

    const json& vocab = member(model, "vocab", "model");
    if (!vocab.is_object()) malformed("vocab is not an object");
    tokenToId.reserve(vocab.size() * 2);
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
      if (!it.value().is_number_integer())
        malformed("vocabulary id of \"" + it.key() + "\" is not an integer");
      const int id = tokenIdOf(it.value());
      auto bytes = ByteLevel::decode(it.key());
      if (!bytes) malformed("vocabulary token \"" + it.key() + "\" is not byte-level text");
      // An id that was already set by an earlier vocabulary entry is malformed.
      if (static_cast<std::size_t>(std::max(id, 0)) < present.size() && present[static_cast<std::size_t>(id)])
        malformed("token id " + std::to_string(id) + " is used twice");
      setToken(id, it.key(), std::move(*bytes), false);
      tokenToId.emplace(it.key(), id);
    }
    // Every one of the 256 bytes needs a vocabulary token, so that bpe can start from any byte.
    for (int b = 0; b < 256; ++b) {
      std::string mapped;
      appendUtf8(mapped, ByteLevel::characterForByte(static_cast<std::uint8_t>(b)));
      auto found = tokenToId.find(mapped);
      if (found == tokenToId.end()) malformed("the vocabulary lacks the token of byte " + std::to_string(b));
      byteIds[static_cast<std::size_t>(b)] = found->second;
    }

    // A merge's rank is its position in the list, and a lower rank is applied first.
    const json& mergeList = member(model, "merges", "model");
    if (!mergeList.is_array()) malformed("merges is not a list");
    merges.reserve(mergeList.size() * 2);
    int rank = 0;
    for (const auto& entry : mergeList) {
      std::string left, right;
      if (entry.is_string()) {
        const auto& text = entry.get_ref<const std::string&>();
        auto space = text.find(' ');
        if (space == std::string::npos || space == 0 || space + 1 >= text.size() ||
            text.find(' ', space + 1) != std::string::npos)
          malformed("merge \"" + text + "\" is not two tokens");
        left = text.substr(0, space);
        right = text.substr(space + 1);
      } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
        left = entry[0].get<std::string>();
        right = entry[1].get<std::string>();
      } else {
        malformed("merge " + std::to_string(rank) + " is neither \"a b\" nor [a, b]");
      }
      auto l = tokenToId.find(left), r = tokenToId.find(right), m = tokenToId.find(left + right);
      if (l == tokenToId.end() || r == tokenToId.end() || m == tokenToId.end())
        malformed("merge \"" + left + " " + right + "\" uses a token outside the vocabulary");
      // The left and right ids are packed into one key; for example, ids 5 and 7 give (5 << 32) |
      // 7.
      auto key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(l->second)) << 32) |
                 static_cast<std::uint32_t>(r->second);
      merges.emplace(key, std::make_pair(rank, m->second));  // the first (best) rank wins
      ++rank;
    }

    // Added tokens are read after the vocabulary. They take over its token-to-id entries and may
    // reuse a vocabulary id, replacing that id's text and bytes.
    if (auto it = root.find("added_tokens"); it != root.end() && !it->is_null()) {
      if (!it->is_array()) malformed("added_tokens is not a list");
      for (const auto& entry : *it) {
        if (!entry.is_object()) malformed("an added token is not an object");
        const json& idNode = member(entry, "id", "added token");
        if (!idNode.is_number_integer()) malformed("added token id is not an integer");
        AddedToken token{tokenIdOf(idNode), stringOf(member(entry, "content", "added token"), "content"),
                         boolOr(entry, "special", false)};
        if (token.content.empty() || !isValidUtf8(token.content))
          malformed("added token with an invalid content");
        setToken(token.id, token.content, token.content, token.special);
        tokenToId[token.content] = token.id;
        added.push_back(std::move(token));
      }
    }
    // stable_sort keeps tokens of equal length in file order.
    for (std::size_t i = 0; i < added.size(); ++i)
      addedByFirstByte[static_cast<unsigned char>(added[i].content[0])].push_back(i);
    for (auto& list : addedByFirstByte)
      std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
        return added[a].content.size() > added[b].content.size();
      });

    // The vocabulary counts as byte-level when the top pre-tokenizer, an item of its list, or the
    // decoder is of type ByteLevel.
    bool byteLevel = false;
    auto isByteLevel = [](const json& node) {
      return node.is_object() && node.value("type", std::string()) == "ByteLevel";
    };
    if (auto it = root.find("pre_tokenizer"); it != root.end()) {
      readPreTokenizer(*it);
      byteLevel = isByteLevel(*it) ||
                  (it->is_object() && it->contains("pretokenizers") &&
                   std::any_of((*it)["pretokenizers"].begin(), (*it)["pretokenizers"].end(), isByteLevel));
    }
    if (auto it = root.find("decoder"); it != root.end()) byteLevel = byteLevel || isByteLevel(*it);
    if (!byteLevel) unsupported("only byte-level BPE vocabularies are supported");
  }

  // Starts with one symbol per byte, held in a linked list stored in an array. It repeatedly
  // applies the lowest-ranked merge that is available, taking the leftmost one on ties. Example:
  // with merges "a b" at rank 0 and "ab c" at rank 1, "abc" becomes "ab","c" and then "abc".
  void bpe(std::string_view bytes, std::vector<int>& out) const {
    if (bytes.size() == 1) {
      out.push_back(byteIds[static_cast<unsigned char>(bytes[0])]);
      return;
    }
    struct Symbol {
      int id;
      int prev;
      int next;
    };
    const int n = static_cast<int>(bytes.size());
    std::vector<Symbol> symbols(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      symbols[static_cast<std::size_t>(i)] = {
          byteIds[static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)])], i - 1,
          i + 1 < n ? i + 1 : -1};
    struct Candidate {
      int rank, pos, left, right, merged;
      // With std::greater<>, the priority_queue pops the smallest rank first, and for equal ranks
      // the smallest position.
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](int pos) {
      if (pos < 0) return;
      int next = symbols[static_cast<std::size_t>(pos)].next;
      if (next < 0) return;
      int a = symbols[static_cast<std::size_t>(pos)].id, b = symbols[static_cast<std::size_t>(next)].id;
      auto found = merges.find((static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
                               static_cast<std::uint32_t>(b));
      if (found != merges.end()) queue.push({found->second.first, pos, a, b, found->second.second});
    };
    for (int i = 0; i + 1 < n; ++i) consider(i);
    while (!queue.empty()) {
      Candidate c = queue.top();
      queue.pop();
      auto& left = symbols[static_cast<std::size_t>(c.pos)];
      // Entries are never removed from the queue, so one whose symbols have since changed is
      // skipped when it comes up.
      if (left.id != c.left || left.next < 0) continue;  // stale: the symbol changed since
      auto& right = symbols[static_cast<std::size_t>(left.next)];
      if (right.id != c.right) continue;
      // A merge keeps the left symbol and unlinks the right one, so symbol 0 is never removed and
      // the final walk can start there.
      left.id = c.merged;
      int after = right.next;
      right.id = -1;
      left.next = after;
      if (after >= 0) symbols[static_cast<std::size_t>(after)].prev = c.pos;
      // Only the pairs that involve the new symbol can have changed, so only those two pairs are
      // queued again.
      consider(left.prev);
      consider(c.pos);
    }
    for (int i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next)
      out.push_back(symbols[static_cast<std::size_t>(i)].id);
  }

  void encodeWord(std::string_view piece, std::vector<int>& out) const {
    {
      // Between the shared lookup and the exclusive insert, another thread may encode the same
      // piece; emplace then leaves the existing entry unchanged.
      std::shared_lock lock(cacheMutex);
      auto found = cache.find(piece);
      if (found != cache.end()) {
        out.insert(out.end(), found->second.begin(), found->second.end());
        return;
      }
    }
    std::vector<int> ids;
    bpe(piece, ids);
    out.insert(out.end(), ids.begin(), ids.end());
    std::unique_lock lock(cacheMutex);
    if (cache.size() >= wordCacheLimit) cache.clear();
    cache.emplace(std::string(piece), std::move(ids));
  }

  void encodeOrdinary(std::string_view text, bool atStart, std::vector<int>& out) const {
    if (text.empty()) return;
    std::string prefixed;
    // Only a segment at the very start of the text gets the prefix space; segments that follow an
    // added token do not.
    if (atStart && addPrefixSpace && text.front() != ' ') {
      prefixed = " " + std::string(text);
      text = prefixed;
    }
    // With no pre-tokenizer, the whole segment is encoded as a single word.
    std::vector<std::string_view> pieces{text};
    for (const auto& pre : preTokenizers) {
      std::vector<std::string_view> next;
      for (auto piece : pieces) {
        auto parts = pre->split(piece);
        next.insert(next.end(), parts.begin(), parts.end());
      }
      pieces = std::move(next);
    }
    for (auto piece : pieces)
      if (!piece.empty()) encodeWord(piece, out);
  }
};

Tokenizer::Tokenizer() : impl_(std::make_unique<Impl>()) {}
Tokenizer::~Tokenizer() = default;

bool Tokenizer::isSupportedClass(std::string_view c) {
  return c == "WhisperTokenizer" || c == "WhisperTokenizerFast" || c == "GPT2Tokenizer" ||
         c == "GPT2TokenizerFast";
}

// If checking for tokenizer_config.json fails, the file is treated as absent.
std::shared_ptr<const Tokenizer> Tokenizer::fromFolder(const std::filesystem::path& folder) {
  std::string tokenizerJson = readText(folder / "tokenizer.json");
  std::string configJson;
  std::error_code ec;
  if (std::filesystem::exists(folder / "tokenizer_config.json", ec))
    configJson = readText(folder / "tokenizer_config.json");
  return fromJson(tokenizerJson, configJson);
}

// An empty configJson means there is no config, so load gets no config object.
std::shared_ptr<const Tokenizer> Tokenizer::fromJson(std::string_view tokenizerJson,
                                                     std::string_view configJson) {
  json root, config;
  try {
    root = json::parse(tokenizerJson);
    if (!configJson.empty()) config = json::parse(configJson);
  } catch (const json::exception& e) {
    malformed(e.what());
  }
  std::shared_ptr<Tokenizer> tokenizer(new Tokenizer());
  try {
    // JSON errors raised while loading, such as reading a value of the wrong type, are reported as
    // malformed data.
    tokenizer->impl_->load(root, configJson.empty() ? nullptr : &config);
  } catch (const json::exception& e) {
    malformed(e.what());
  }
  return tokenizer;
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
  // Validation must happen here because RegexPreTokenizer matches with PCRE2_NO_UTF_CHECK.
  if (!isValidUtf8(text))
    throw TokenizerError(TokenizerError::Case::invalidText, "Text to encode is not valid UTF-8");
  std::vector<int> out;
  out.reserve(text.size() / 3 + 4);
  std::size_t segmentStart = 0, pos = 0;
  while (pos < text.size()) {
    const AddedToken* match = nullptr;
    // Added token content is valid UTF-8 and so starts with a lead byte. Continuation bytes
    // therefore have empty lists, and no match can start in the middle of a character.
    for (std::size_t index : impl_->addedByFirstByte[static_cast<unsigned char>(text[pos])]) {
      const auto& token = impl_->added[index];
      if (text.substr(pos, token.content.size()) == token.content) {
        match = &token;
        break;
      }
    }
    if (!match) {
      ++pos;
      continue;
    }
    // Example: for "hi<|x|>yo" with the added token "<|x|>", this step encodes "hi", then the
    // added token's id is pushed, and "yo" is encoded after the loop.
    impl_->encodeOrdinary(text.substr(segmentStart, pos - segmentStart), segmentStart == 0, out);
    out.push_back(match->id);
    pos += match->content.size();
    segmentStart = pos;
  }
  impl_->encodeOrdinary(text.substr(segmentStart), segmentStart == 0, out);
  return out;
}

// Unknown ids are skipped without error. The bytes are concatenated before repair because one
// token may hold only part of a multibyte character.
std::string Tokenizer::decode(std::span<const int> ids, bool skipSpecialTokens) const {
  std::string bytes;
  for (int id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->present.size() ||
        !impl_->present[static_cast<std::size_t>(id)])
      continue;
    if (skipSpecialTokens && impl_->special[static_cast<std::size_t>(id)]) continue;
    bytes += impl_->idToBytes[static_cast<std::size_t>(id)];
  }
  return repairUtf8(bytes);
}

std::optional<int> Tokenizer::convertTokenToId(std::string_view token) const {
  auto found = impl_->tokenToId.find(token);
  if (found == impl_->tokenToId.end()) return std::nullopt;
  return found->second;
}

// Returns the token's vocabulary text, in its byte-level form, rather than its decoded bytes.
std::optional<std::string> Tokenizer::convertIdToToken(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= impl_->present.size() ||
      !impl_->present[static_cast<std::size_t>(id)])
    return std::nullopt;
  return impl_->idToToken[static_cast<std::size_t>(id)];
}

bool Tokenizer::isSpecial(int id) const {
  return id >= 0 && static_cast<std::size_t>(id) < impl_->special.size() &&
         impl_->special[static_cast<std::size_t>(id)];
}

// This is the highest id plus one, so gaps in the numbering are counted.
std::size_t Tokenizer::vocabularySize() const {
  return impl_->present.size();
}
const std::vector<AddedToken>& Tokenizer::addedTokens() const {
  return impl_->added;
}
const std::string& Tokenizer::tokenizerClass() const {
  return impl_->tokenizerClass;
}

}  // namespace tokenizers

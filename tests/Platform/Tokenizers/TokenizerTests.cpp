/*
 * Tests the tokenizer against real vocabularies kept under the test data folder. It covers
 * reference encodings from a JSON case file, special-token ids and vocabulary sizes, special
 * tokens kept whole inside text, and replacement characters for broken byte sequences. It also
 * covers strict rejection of malformed or unsupported definitions, the byte-level pre-tokenizer
 * split, and agreement of concurrent encodes. All vocabularies load through one shared cache, so
 * every test, including the threads of the last one, reuses one tokenizer object per name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Tokenizers/ByteLevel.hpp"
#include "Platform/Tokenizers/RegexPreTokenizer.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "tests/support/CaseNames.hpp"

using namespace tokenizers;

namespace {

// Rooted at the source directory given at compile time, so the data is found whatever the working
// directory.
const std::filesystem::path testData =
    std::filesystem::path(TONWICK_SOURCE_DIR) / "tests" / "data" / "whisper";

// Loaded once per vocabulary for the whole test program.
std::shared_ptr<const Tokenizer> vocabulary(const std::string& name) {
  // operator[] inserts an empty pointer on first use. If loading throws, the slot stays empty and
  // the next call tries again. The concurrent test calls this only from its main thread, before
  // any thread starts.
  static std::map<std::string, std::shared_ptr<const Tokenizer>> loaded;
  auto& slot = loaded[name];
  if (!slot) slot = Tokenizer::fromFolder(testData / name);
  return slot;
}

// One parameterised instance: which vocabulary folder to load and which list in the case file
// holds its reference encodings.
struct EncodeCase {
  std::string vocabulary;
  std::string casesKey;
};

class RealVocabularyEncoding : public ::testing::TestWithParam<EncodeCase> {};

// Each case must encode to exactly the reference ids, and those ids must decode back to the
// original text, so both directions are checked at once.
TEST_P(RealVocabularyEncoding, ReproducesEveryReferenceEncodingAndDecodesBack) {
  auto cases = nlohmann::json::parse(foundation::readFile(testData / "encode-cases.json"));
  auto tokenizer = vocabulary(GetParam().vocabulary);
  const auto& list = cases.at(GetParam().casesKey);
  ASSERT_FALSE(list.empty());
  for (const auto& c : list) {
    std::string text = c.at("text");
    std::vector<int> expected = c.at("ids");
    EXPECT_EQ(tokenizer->encode(text), expected) << "text: " << text;
    EXPECT_EQ(tokenizer->decode(expected), text);
  }
}

// Both multilingual folders read the same reference list, so their ordinary text must encode
// identically. Instance names come from the vocabulary field.
INSTANTIATE_TEST_SUITE_P(Vocabularies, RealVocabularyEncoding,
                         ::testing::Values(EncodeCase{"multilingual", "multilingual"},
                                           EncodeCase{"multilingual-v3", "multilingual"},
                                           EncodeCase{"english", "gpt2"}),
                         testsupport::nameFrom(&EncodeCase::vocabulary));

TEST(TokenizerSpecialTokens, IdsComeOutAsTheVocabulariesDefineThem) {
  struct Row {
    std::string vocabulary, token;
    std::optional<int> id;
    std::size_t size;
  };
  // The v3 folder adds <|yue|> at 50358, which moves <|translate|> and the first timestamp up by
  // one and the size to 51866. The english folder starts its special tokens one id lower. In the
  // multilingual folder the last timestamp, 51864, is one below the size 51865.
  const std::vector<Row> rows = {
      {"multilingual", "<|endoftext|>", 50257, 51865},
      {"multilingual", "<|startoftranscript|>", 50258, 51865},
      {"multilingual", "<|en|>", 50259, 51865},
      {"multilingual", "<|translate|>", 50358, 51865},
      {"multilingual", "<|transcribe|>", 50359, 51865},
      {"multilingual", "<|startofprev|>", 50361, 51865},
      {"multilingual", "<|nospeech|>", 50362, 51865},
      {"multilingual", "<|notimestamps|>", 50363, 51865},
      {"multilingual", "<|0.00|>", 50364, 51865},
      {"multilingual", "<|30.00|>", 51864, 51865},
      {"multilingual", "<|yue|>", std::nullopt, 51865},
      {"multilingual-v3", "<|yue|>", 50358, 51866},
      {"multilingual-v3", "<|translate|>", 50359, 51866},
      {"multilingual-v3", "<|0.00|>", 50365, 51866},
      {"english", "<|endoftext|>", 50256, 51864},
      {"english", "<|startoftranscript|>", 50257, 51864},
      {"english", "<|notimestamps|>", 50362, 51864},
      {"english", "<|0.00|>", 50363, 51864},
  };
  for (const auto& row : rows) {
    auto tokenizer = vocabulary(row.vocabulary);
    EXPECT_EQ(tokenizer->convertTokenToId(row.token), row.id) << row.vocabulary << " " << row.token;
    // An absent token has no id, so the reverse lookup is checked only when an id is expected.
    if (row.id) {
      EXPECT_EQ(tokenizer->convertIdToToken(*row.id), row.token);
    }
    EXPECT_EQ(tokenizer->vocabularySize(), row.size);
  }
  // The unused slot before the special tokens has no token.
  EXPECT_EQ(vocabulary("multilingual")->convertIdToToken(50256), std::nullopt);
  // An id below zero, or one equal to the size or larger, gives no token instead of failing.
  EXPECT_EQ(vocabulary("multilingual")->convertIdToToken(-1), std::nullopt);
  EXPECT_EQ(vocabulary("multilingual")->convertIdToToken(51865), std::nullopt);
  EXPECT_EQ(vocabulary("multilingual")->tokenizerClass(), "WhisperTokenizer");
}

TEST(TokenizerEncoding, SpecialTokensInTheTextStayWholeAndCanBeSkippedWhenDecoding) {
  auto tokenizer = vocabulary("multilingual");
  // Special tokens written in the text are matched whole. The first two ids and the last are
  // special ids from the table above, and the three between cover the plain text.
  auto ids = tokenizer->encode("<|startoftranscript|><|en|> Hello world!<|endoftext|>");
  std::vector<int> expected = {50258, 50259, 2425, 1002, 0, 50257};
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(tokenizer->decode(ids), "<|startoftranscript|><|en|> Hello world!<|endoftext|>");
  // Skipping special tokens drops only them and keeps the leading space of the plain text.
  EXPECT_EQ(tokenizer->decode(ids, /*skipSpecialTokens=*/true), " Hello world!");
  EXPECT_TRUE(tokenizer->encode("").empty());
  // A text that only resembles a special token is ordinary text.
  EXPECT_EQ(tokenizer->decode(tokenizer->encode("<|en")), "<|en");
}

TEST(TokenizerDecoding, IncompleteCharactersBecomeReplacementCharacters) {
  auto tokenizer = vocabulary("multilingual");
  // "，" (U+FF0C) is three byte tokens 171 120 234 in this vocabulary.
  EXPECT_EQ(tokenizer->decode(std::vector<int>{171, 120, 234}), "\xEF\xBC\x8C");
  EXPECT_EQ(tokenizer->decode(std::vector<int>{171, 120}), "\xEF\xBF\xBD");  // one truncated sequence
  EXPECT_EQ(tokenizer->decode(std::vector<int>{234}), "\xEF\xBF\xBD");       // a stray continuation byte
  // A broken sequence followed by a complete character gives one replacement and then the
  // character, so the error does not swallow what follows.
  EXPECT_EQ(tokenizer->decode(std::vector<int>{171, 120, 13}), "\xEF\xBF\xBD.");
  // Encoding refuses invalid UTF-8 input with an error instead of replacing it.
  EXPECT_THROW(tokenizer->encode("bad \xFF text"), TokenizerError);
}

TEST(TokenizerLoading, StrictLoadingRejectsUnknownClassesAndMalformedData) {
  // A minimal byte-level vocabulary: each of the 256 byte characters at the id equal to its byte
  // value, plus one merged token "ab" at 256.
  const std::string byteVocab = [] {
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) {
      std::string mapped;
      appendUtf8(mapped, ByteLevel::characterForByte(static_cast<std::uint8_t>(b)));
      vocab[mapped] = b;
    }
    vocab["ab"] = 256;
    return vocab.dump();
  }();
  // Wraps a model object in a definition with a byte-level pre-tokenizer and decoder. Extra is
  // pasted just before the model field, so it must end with a comma.
  auto document = [&](const std::string& model, const std::string& extra = "") {
    return R"({"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false},"decoder":{"type":"ByteLevel"},)" +
           extra + R"("model":)" + model + "}";
  };
  const std::string goodModel = R"({"type":"BPE","vocab":)" + byteVocab + R"(,"merges":["a b"]})";
  auto good = Tokenizer::fromJson(document(goodModel), R"({"tokenizer_class":"GPT2Tokenizer"})");
  // With the single merge "a b", "abab" becomes two merged tokens, so 256 twice shows the merge
  // was applied.
  EXPECT_EQ(good->encode("abab"), (std::vector<int>{256, 256}));

  struct Row {
    const char* what;
    std::string tokenizerJson, configJson;
    TokenizerError::Case expected;
  };
  // Each row must fail with its own error case. Unknown classes, model types and normalizers are
  // unsupported. Broken JSON, merges naming absent tokens or holding one part, non-numeric ids,
  // missing byte tokens and bad added tokens are malformed.
  const std::vector<Row> rows = {
      {"unknown class", document(goodModel), R"({"tokenizer_class":"BertTokenizer"})",
       TokenizerError::Case::unsupportedTokenizer},
      {"not json", "{\"model\":", "", TokenizerError::Case::malformedData},
      {"no model", R"({"added_tokens":[]})", "", TokenizerError::Case::malformedData},
      {"wordpiece model", document(R"({"type":"WordPiece","vocab":{}})"), "",
       TokenizerError::Case::unsupportedTokenizer},
      {"merge outside vocabulary",
       document(R"({"type":"BPE","vocab":)" + byteVocab + R"(,"merges":["a zz"]})"), "",
       TokenizerError::Case::malformedData},
      {"merge of one token", document(R"({"type":"BPE","vocab":)" + byteVocab + R"(,"merges":["ab"]})"), "",
       TokenizerError::Case::malformedData},
      {"string id", document(R"({"type":"BPE","vocab":{"a":"1"},"merges":[]})"), "",
       TokenizerError::Case::malformedData},
      {"missing byte tokens", document(R"({"type":"BPE","vocab":{"a":0},"merges":[]})"), "",
       TokenizerError::Case::malformedData},
      {"added token without id", document(goodModel, R"("added_tokens":[{"content":"<x>"}],)"), "",
       TokenizerError::Case::malformedData},
      {"huge token id", document(goodModel, R"("added_tokens":[{"id":2000000000,"content":"<x>"}],)"), "",
       TokenizerError::Case::malformedData},
      {"normalizer", document(goodModel, R"("normalizer":{"type":"NFKC"},)"), "",
       TokenizerError::Case::unsupportedTokenizer},
  };
  for (const auto& row : rows) {
    // A load that succeeds counts as a failure. Only TokenizerError is caught, so any other
    // exception also fails the test.
    try {
      Tokenizer::fromJson(row.tokenizerJson, row.configJson);
      ADD_FAILURE() << row.what << ": loaded";
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.errorCase(), row.expected) << row.what << ": " << e.what();
    }
  }
  // A missing folder is reported as TokenizerError too.
  EXPECT_THROW(Tokenizer::fromFolder("/nonexistent/folder"), TokenizerError);
}

TEST(RegexPreTokenizerSplit, PiecesFollowTheByteLevelPattern) {
  RegexPreTokenizer pre;
  // Of the two spaces before "world", the first stands alone and the second starts the word piece.
  // The two trailing spaces have no word after them and stay one piece.
  auto pieces = pre.split("Hello  world's 123\n\nend  ");
  // White space before a word keeps its last character apart ("\n\n" before "end" gives two pieces).
  std::vector<std::string_view> expected = {"Hello", " ", " world", "'s", " 123", "\n", "\n", "end", "  "};
  EXPECT_EQ(pieces, expected);
  // An invalid pattern is reported when the pre-tokenizer is built, not when it splits.
  EXPECT_THROW(RegexPreTokenizer("(unclosed"), TokenizerError);
}

}  // namespace

TEST(TokenizerEncoding, ConcurrentEncodingsAgreeWithASingleThread) {
  auto tokenizer = vocabulary("multilingual");
  const std::vector<std::string> texts = {" Ciao, come stai? Tutto bene, grazie.",
                                          " The quick brown fox jumps over the lazy dog.", " こんにちは世界",
                                          " Über schöne Grüße — naïve café"};
  std::vector<std::vector<int>> expected;
  // The expected ids come from single-threaded encodes made before any thread starts.
  for (const auto& t : texts) expected.push_back(tokenizer->encode(t));
  // Atomic because all four threads may increment it.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // k rotates through the four texts. The number i*7+t differs for every thread and round
        // because t is below 7. For t = 2, i = 5 it picks index 3 and appends " 37".
        std::size_t k = static_cast<std::size_t>(i + t) % texts.size();
        // Vary the words so the shared word cache is written while others read it.
        auto ids = tokenizer->encode(texts[k] + " " + std::to_string(i * 7 + t));
        // Only the first expected[k].size() ids are compared. The appended space and number form
        // their own pieces after the unchanged text, so the ids before them must match.
        if (!std::equal(expected[k].begin(), expected[k].end(), ids.begin())) ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

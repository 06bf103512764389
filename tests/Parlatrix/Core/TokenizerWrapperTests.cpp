/*
 * Checks the Whisper tokenizer wrapper against three vocabularies from the test data. It verifies
 * the special-token ids read from each vocabulary, the set of language tokens, and how token ids
 * are grouped into words. The helper loads each vocabulary folder once and caches the wrapper by
 * name, so all tests share the loaded tokenizers. Word splitting is judged by the word strings and
 * by the rule that the groups, flattened in order, give back exactly the input ids.
 */
#include <gtest/gtest.h>

#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizerWrapper.hpp"

using namespace Parlatrix;

namespace {
// Builds the wrapper on the first request for a name and keeps it in a function-local static map
// for the rest of the process. loaded[name] first inserts an empty pointer, which the null check
// below then fills.
std::shared_ptr<WhisperTokenizerWrapper> wrapper(const std::string& name) {
  static std::map<std::string, std::shared_ptr<WhisperTokenizerWrapper>> loaded;
  auto& slot = loaded[name];
  if (!slot) {
    auto folder = std::filesystem::path(TONWICK_SOURCE_DIR) / "tests" / "data" / "whisper" / name;
    slot = std::make_shared<WhisperTokenizerWrapper>(tokenizers::Tokenizer::fromFolder(folder), folder);
  }
  return slot;
}
}  // namespace

TEST(WhisperTokenizerWrapper, SpecialTokensAndLanguageTokensFollowTheVocabulary) {
  // The multilingual vocabulary must give exactly the default SpecialTokens, which ties those
  // defaults to this vocabulary.
  auto multilingual = wrapper("multilingual")->specialTokens();
  EXPECT_EQ(multilingual, SpecialTokens{});  // this vocabulary has exactly the usual ids
  // The v3 and English ids differ from the defaults, so a wrapper that returned fixed defaults
  // instead of looking ids up in its vocabulary would fail here.
  auto v3 = wrapper("multilingual-v3")->specialTokens();
  EXPECT_EQ(v3.translateToken, 50359);
  EXPECT_EQ(v3.timeTokenBegin, 50365);
  EXPECT_EQ(v3.noSpeechToken, 50363);
  auto english = wrapper("english")->specialTokens();
  EXPECT_EQ(english.endToken, 50256);
  // In the English vocabulary the special range begins at the end token itself.
  EXPECT_EQ(english.specialTokenBegin, english.endToken);
  EXPECT_EQ(english.startOfTranscriptToken, 50257);
  EXPECT_EQ(english.timeTokenBegin, 50363);
  EXPECT_EQ(english.englishToken, 50258);
  // " " is not a vocabulary token (spaces are "Ġ"), so the fallback stands.
  EXPECT_EQ(english.whitespaceToken, 220);

  // The wrapper finds 99 language tokens in the older vocabularies and 100 in v3, while the
  // constants hold 112 languages and 100 codes. The wrapper's set can therefore be smaller than
  // the code table.
  EXPECT_EQ(wrapper("multilingual")->allLanguageTokens().size(), 99u);
  EXPECT_EQ(wrapper("multilingual")->allLanguageTokens().count(50259), 1u);
  EXPECT_EQ(wrapper("multilingual-v3")->allLanguageTokens().size(), 100u);  // "yue" too
  EXPECT_EQ(wrapper("multilingual-v3")->allLanguageTokens().count(50358), 1u);
  EXPECT_EQ(wrapper("english")->allLanguageTokens().size(), 99u);
  EXPECT_EQ(Constants::languages().size(), 112u);
  EXPECT_EQ(Constants::languageCodes().size(), 100u);
}

TEST(WhisperTokenizerWrapper, SplitsEnglishAtSpacesPunctuationAndSpecialTokens) {
  auto w = wrapper("multilingual");
  // An empty id list gives empty words and empty groups rather than failing.
  EXPECT_EQ(w->splitToWordTokens({}), WordTokens{});
  const auto& st = w->specialTokens();
  // Frames the text with start-of-transcript and two timestamps; timeTokenBegin + 50 renders as
  // <|1.00|>, that is, 50 steps of 0.02 seconds.
  std::vector<int> ids = {st.startOfTranscriptToken, st.timeTokenBegin};
  auto text = w->encode(" Hello wonderful world, it's fine!");
  ids.insert(ids.end(), text.begin(), text.end());
  ids.push_back(st.timeTokenBegin + 50);
  auto split = w->splitToWordTokens(ids);
  const std::vector<std::string> expected = {"<|startoftranscript|>",
                                             "<|0.00|>",
                                             " Hello",
                                             " wonderful",
                                             " world",
                                             ",",
                                             " it's",
                                             " fine",
                                             "!",
                                             "<|1.00|>"};
  // A word starts at a leading space or at punctuation, and each special token is a word of its
  // own; "it's" stays whole.
  EXPECT_EQ(split.words, expected);
  // Concatenating the groups must reproduce the input exactly, so no id is dropped, duplicated or
  // reordered by the split.
  std::vector<int> flattened;
  for (const auto& group : split.wordTokens) flattened.insert(flattened.end(), group.begin(), group.end());
  EXPECT_EQ(flattened, ids);
}

TEST(WhisperTokenizerWrapper, SplitsJapaneseIntoWholeCharacters) {
  auto w = wrapper("multilingual");
  const std::string sentence = "今日はいい天気ですね。散歩に行きましょう。";
  auto ids = w->encode(sentence);
  auto split = w->splitToWordTokens(ids);
  std::string joined;
  for (const auto& word : split.words) {
    // No word may hold the replacement character, so every multibyte character lands whole inside
    // one word.
    EXPECT_EQ(word.find("\xEF\xBF\xBD"), std::string::npos) << word;
    joined += word;
  }
  // The words joined back give the original sentence byte for byte.
  EXPECT_EQ(joined, sentence);
  EXPECT_GT(split.words.size(), 5u);

  // "，" is three byte-level tokens that only together make a character, so they form one word.
  auto comma = w->splitTokensOnUnicode({2425, 171, 120, 234});
  EXPECT_EQ(comma.words, (std::vector<std::string>{" Hello", "\xEF\xBC\x8C"}));
  EXPECT_EQ(comma.wordTokens.back(), (std::vector<int>{171, 120, 234}));
  // A character cut off at the end is a replacement character in the whole text too, so it stays a word.
  auto tail = w->splitTokensOnUnicode({2425, 171, 120});
  EXPECT_EQ(tail.words, (std::vector<std::string>{" Hello", "\xEF\xBF\xBD"}));
}

/*
 * Tests SegmentSeeker's word-level timing. It finds a monotonic alignment path through a
 * text-rows-by-time-frames weight matrix, derives median and maximum word durations, trims long
 * words at sentence marks, and merges punctuation into neighbouring words. addWordTimestamps runs
 * that chain on weights and a segment. updateSegmentsWithWordTimings then moves word and segment
 * boundaries with the duration limits and the last speech time. The alignment tests use a fixture
 * that loads the multilingual tokenizer, so token ids and special tokens are real ones.
 */
#include <gtest/gtest.h>

#include "DecodingTestSupport.hpp"
#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/SegmentSeeker.hpp"
#include "Parlatrix/Core/WhisperError.hpp"

namespace Parlatrix {
namespace {

// Fills the matrix in row-major order through setLinear. values.at throws if fewer than rows ×
// columns values are given.
ml::MultiArray matrix(std::int64_t rows, std::int64_t columns, const std::vector<float>& values) {
  ml::MultiArray m({rows, columns}, ml::DataType::Float16);
  for (std::int64_t i = 0; i < rows * columns; ++i) m.setLinear(i, values.at(static_cast<std::size_t>(i)));
  return m;
}

// Builds a word with probability 0.9, and with tokens {1} unless tokens are given.
WordTiming word(std::string text, float start, float end, std::vector<int> tokens = {1}) {
  return WordTiming{std::move(text), std::move(tokens), start, end, 0.9f};
}

TEST(DynamicTimeWarping, FollowsTheHeaviestMonotonicPathAndBreaksTiesLeft) {
  const SegmentSeeker seeker;
  // The rows are [0.1, 0.9, 0.1] and [0.1, 0.1, 0.9]. The expected path visits (0,0), (0,1),
  // (1,1), (1,2), so it passes through both 0.9 cells.
  const auto path = seeker.dynamicTimeWarping(matrix(2, 3, {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f}));
  EXPECT_EQ(path.textIndices, (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(path.timeIndices, (std::vector<int>{0, 1, 1, 2}));

  struct Case {
    double diagonal, up, left;
    double cost;
    int trace;
  };
  // Each case gives the diagonal, up and left costs, then the expected cost and trace. In the last
  // three, the smallest cost wins with trace 0, 1 or 2 for diagonal, up or left. In the third, an
  // up/left tie at 2 goes to left.
  for (const auto& c :
       std::vector<Case>{{1, 1, 5, 5, 2}, {1, 2, 2, 1, 0}, {3, 2, 2, 2, 2}, {3, 1, 2, 1, 1}}) {
    EXPECT_EQ(SegmentSeeker::minCostAndTrace(c.diagonal, c.up, c.left, 0), std::make_pair(c.cost, c.trace))
        << c.diagonal << " " << c.up << " " << c.left;
  }
  // A one-dimensional array is rejected.
  EXPECT_THROW(seeker.dynamicTimeWarping(ml::MultiArray({6}, ml::DataType::Float16)), WhisperError);
}

TEST(WordDurations, MedianOfPositiveDurationsCappedAtSevenTenths) {
  struct Case {
    std::vector<float> durations;
    float median, max;
  };
  // The first case ignores the zero duration: 0.2, 0.3, 0.4 has median 0.3 and max 0.6. The second
  // case has median 0.9, capped to 0.7, with max 1.4. Max is twice the capped median. Zero-only
  // and empty lists give 0 and 0.
  for (const auto& c : std::vector<Case>{{{0.2f, 0.4f, 0.3f, 0.0f}, 0.3f, 0.6f},
                                         {{0.8f, 0.9f, 1.2f}, 0.7f, 1.4f},
                                         {{0.0f}, 0.0f, 0.0f},
                                         {{}, 0.0f, 0.0f}}) {
    std::vector<WordTiming> words;
    for (float d : c.durations) words.push_back(word(" w", 1.0f, 1.0f + d));
    const auto [median, max] = SegmentSeeker::calculateWordDurationConstraints(words);
    EXPECT_NEAR(median, c.median, 1e-6);
    EXPECT_NEAR(max, c.max, 1e-6);
  }
}

TEST(WordDurations, LongWordsAreCutAtSentenceEnds) {
  // The limit is 0.6 s. The 2 s mark "." is cut to end at 2.0 + 0.6. The 2 s word after it is cut
  // to start at 6.0 − 0.6. " fine" lasts only 0.3 s and is untouched.
  const auto cut = SegmentSeeker::truncateLongWordsAtSentenceBoundaries(
      {word(" long", 0.0f, 2.0f), word(".", 2.0f, 4.0f), word(" next", 4.0f, 6.0f),
       word(" fine", 6.0f, 6.3f)},
      0.6f);
  EXPECT_FLOAT_EQ(cut[0].end, 2.0f);    // the first word is never changed
  EXPECT_FLOAT_EQ(cut[1].end, 2.6f);    // a long mark ends early
  EXPECT_FLOAT_EQ(cut[2].start, 5.4f);  // a long word after a mark starts late
  EXPECT_FLOAT_EQ(cut[3].start, 6.0f);
}

TEST(PunctuationMerging, JoinsOpeningAndClosingMarksToTheirWords) {
  const std::string prepend(Constants::defaultPrependPunctuations);
  const std::string append(Constants::defaultAppendPunctuations);

  // An opening mark joins the following word and a closing mark joins the preceding one. Text and
  // tokens are concatenated, but the merged word keeps the content word's own start and end.
  const auto merged = SegmentSeeker::mergePunctuations(
      {word(" (", 1.0f, 1.2f, {1}), word(" word", 1.2f, 1.6f, {2}), word(")", 1.6f, 1.7f, {3})}, prepend,
      append);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].word, " ( word)");
  EXPECT_EQ(merged[0].tokens, (std::vector<int>{1, 2, 3}));
  EXPECT_FLOAT_EQ(merged[0].start, 1.2f);
  EXPECT_FLOAT_EQ(merged[0].end, 1.6f);

  // Five words become three. The comma joins " Hello" without extending its end of 0.5.
  const auto sentence = SegmentSeeker::mergePunctuations(
      {word(" Hello", 0.0f, 0.5f, {1}), word(",", 0.5f, 0.6f, {2}), word(" there", 0.6f, 1.0f, {3}),
       word(" ", 1.0f, 1.1f, {4}), word(",", 1.1f, 1.2f, {5})},
      prepend, append);
  ASSERT_EQ(sentence.size(), 3u);
  EXPECT_EQ(sentence[0].word, " Hello,");
  EXPECT_FLOAT_EQ(sentence[0].end, 0.5f);
  EXPECT_EQ(sentence[1].word, " there");
  EXPECT_EQ(sentence[2].word, " ");  // a comma after a word that ends with a space is not merged: dropped
}

TEST(PunctuationMerging, RunsOfMarksJoinTheirWordWithoutLosingAny) {
  const std::string prepend(Constants::defaultPrependPunctuations);
  const std::string append(Constants::defaultAppendPunctuations);
  struct Case {
    const char* name;
    std::vector<WordTiming> words;
    std::vector<std::pair<std::string, std::vector<int>>> expected;
    float firstStart, firstEnd;
  };
  // Each case lists the input words, the merged words with their tokens, and the start and end
  // expected for the first merged word. The expected timing is always that of the word the marks
  // attach to, never the marks.
  const std::vector<Case> cases = {
      {"closing run",
       {word(" stop", 1.0f, 1.4f, {1}), word(".", 1.4f, 1.5f, {2}), word("\"", 1.5f, 1.6f, {3}),
        word(" Next", 2.0f, 2.4f, {4})},
       {{" stop.\"", {1, 2, 3}}, {" Next", {4}}},
       1.0f,
       1.4f},
      {"opening run",
       {word(" Then", 0.0f, 0.4f, {1}), word(" (", 0.5f, 0.6f, {2}), word(" \"", 0.6f, 0.7f, {3}),
        word(" word", 0.7f, 1.0f, {4})},
       {{" Then", {1}}, {" ( \" word", {2, 3, 4}}},
       0.0f,
       0.4f},
      {"both, at the start",
       {word(" (", 0.0f, 0.1f, {1}), word(" \"", 0.1f, 0.2f, {2}), word(" Hi", 0.2f, 0.5f, {3}),
        word("!", 0.5f, 0.6f, {4}), word("\"", 0.6f, 0.7f, {5}), word(")", 0.7f, 0.8f, {6})},
       {{" ( \" Hi!\")", {1, 2, 3, 4, 5, 6}}},
       0.2f,
       0.5f},
  };
  for (const auto& c : cases) {
    const auto merged = SegmentSeeker::mergePunctuations(c.words, prepend, append);
    ASSERT_EQ(merged.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].word, c.expected[i].first) << c.name;
      EXPECT_EQ(merged[i].tokens, c.expected[i].second) << c.name;
    }
    EXPECT_FLOAT_EQ(merged[0].start, c.firstStart) << c.name;
    EXPECT_FLOAT_EQ(merged[0].end, c.firstEnd) << c.name;
  }
}

// Loads the multilingual tokenizer before each test. The ASSERT in SetUp ends the test early when
// the vocabulary files cannot be loaded.
struct AlignmentFixture : ::testing::Test {
  void SetUp() override {
    tokenizer = testing::multilingualTokenizer();
    ASSERT_TRUE(tokenizer) << "the Whisper vocabularies in tests/data/whisper are missing from the checkout";
    s = tokenizer->specialTokens();
  }
  // Returns the id of a text that must encode to exactly one token. It fails the test otherwise,
  // and ids.at throws on an empty encoding.
  int single(const char* text) const {
    const auto ids = tokenizer->encode(text);
    EXPECT_EQ(ids.size(), 1u) << text;
    return ids.at(0);
  }
  std::shared_ptr<const WhisperTokenizerWrapper> tokenizer;
  SpecialTokens s;
};

TEST_F(AlignmentFixture, WordsTakeTheirTimesFromTheWarpingPathAndAdjustTheirSegment) {
  // Row r of the weights points at frames [10 r, 10 r + 10): token r starts at 0.2 r s.
  const std::vector<int> tokens{s.startOfTranscriptToken, s.englishToken,   s.transcribeToken,
                                s.timeTokenBegin,         single(" Hello"), single(" world"),
                                s.timeTokenBegin + 50,    s.endToken};
  // Row r has weight 1 on frames 10r to 10r+9. " Hello" is token 4, so its block begins at 0.8 s
  // and " world" at 1.0 s.
  const std::int64_t rows = 12, frames = 100;  // more rows than tokens: the decoder's cache is longer
  std::vector<float> weights(static_cast<std::size_t>(rows * frames), 0.0f);
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t f = 10 * r; f < std::min(frames, 10 * r + 10); ++f) weights[r * frames + f] = 1.0f;
  }
  TranscriptionSegment segment;
  segment.start = 0.0f;
  segment.end = 1.0f;
  // The segment takes the first seven tokens and leaves out the end token.
  segment.tokens.assign(tokens.begin(), tokens.begin() + 7);
  // Every token gets log-probability ln 0.8, so each word's probability comes back as 0.8.
  for (int t : segment.tokens) segment.tokenLogProbs.push_back({{t, std::log(0.8f)}});

  const auto out = SegmentSeeker().addWordTimestamps(
      {segment}, matrix(rows, frames, weights), *tokenizer, 0, 480000, Constants::defaultPrependPunctuations,
      Constants::defaultAppendPunctuations, 0.0f, DecodingOptions(), TranscriptionTimings());
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].words);
  const auto& words = *out[0].words;
  ASSERT_EQ(words.size(), 2u);
  // On the flat stretch at a block's end the tie rule prefers moving left or up over the diagonal, so the
  // path enters each row on the last frame of the previous block: one frame (0.02 s) before the block.
  EXPECT_EQ(words[0].word, " Hello");
  EXPECT_NEAR(words[0].start, 0.78f, 1e-5);
  EXPECT_NEAR(words[0].end, 0.98f, 1e-5);
  EXPECT_FLOAT_EQ(words[0].probability, 0.8f);
  EXPECT_EQ(words[1].word, " world");
  EXPECT_NEAR(words[1].start, 0.98f, 1e-5);
  EXPECT_NEAR(words[1].end, 1.18f, 1e-5);
  // The segment starts at its first word and ends with its last.
  EXPECT_NEAR(out[0].start, 0.78f, 1e-5);
  EXPECT_NEAR(out[0].end, 1.18f, 1e-5);

  // An empty weight array is rejected.
  EXPECT_THROW(SegmentSeeker().addWordTimestamps({segment}, ml::MultiArray(), *tokenizer, 0, 480000, "", "",
                                                 0.0f, DecodingOptions(), TranscriptionTimings()),
               WhisperError);
}

TEST_F(AlignmentFixture, SegmentBoundariesAndShortWordsFollowTheDesignedRules) {
  const int hello = single(" Hello"), world = single(" world");
  auto segmentOf = [&](float start, float end, std::vector<int> tokens) {
    TranscriptionSegment segment;
    segment.start = start;
    segment.end = end;
    segment.tokens = std::move(tokens);
    return segment;
  };
  const SegmentSeeker seeker;
  const float median = 0.4f, max = 0.8f;

  // A segment start 0.5 s or more after its first word's start pulls the word forward instead.
  auto late = seeker.updateSegmentsWithWordTimings({segmentOf(5.0f, 6.0f, {hello})},
                                                   {WordTiming{" Hello", {hello}, 3.0f, 5.6f, 0.5f}}, 0, 4.9f,
                                                   median, max, *tokenizer);
  EXPECT_FLOAT_EQ(late[0].words->at(0).start, 5.0f);  // max(0, min(5.6 - 0.4, 5.0))
  EXPECT_FLOAT_EQ(late[0].start, 5.0f);

  // Here the word starts only 0.2 s before the segment. The segment instead widens to the word's
  // 4.8 to 5.6.
  auto early = seeker.updateSegmentsWithWordTimings({segmentOf(5.0f, 6.0f, {hello})},
                                                    {WordTiming{" Hello", {hello}, 4.8f, 5.6f, 0.5f}}, 0,
                                                    4.9f, median, max, *tokenizer);
  EXPECT_FLOAT_EQ(early[0].start, 4.8f);
  EXPECT_FLOAT_EQ(early[0].end, 5.6f);

  // A word shorter than a quarter of the median moves back towards the previous word by at most median / 2;
  // words without text tokens are skipped, special tokens are left out of a word's tokens.
  auto shortWord =
      seeker.updateSegmentsWithWordTimings({segmentOf(1.0f, 3.0f, {s.timeTokenBegin, hello, world})},
                                           {WordTiming{"<|0.00|>", {s.timeTokenBegin}, 0.0f, 1.0f, 0.5f},
                                            WordTiming{" Hello", {hello}, 1.0f, 1.5f, 0.5f},
                                            WordTiming{" world", {world, s.endToken}, 2.0f, 2.05f, 0.456f}},
                                           16000, 1.0f, median, max, *tokenizer);
  const auto& words = *shortWord[0].words;
  // The timestamp-only word is dropped, leaving two words.
  ASSERT_EQ(words.size(), 2u);
  EXPECT_FLOAT_EQ(words[1].start, 2.8f);  // 3.0 - min(0.2, 3.0 - 2.5)
  EXPECT_FLOAT_EQ(words[1].end, 3.05f);
  EXPECT_EQ(words[1].tokens, std::vector<int>{world});
  EXPECT_EQ(words[1].word, " world");
  // The probability is reported rounded to two decimals: 0.456 becomes 0.46.
  EXPECT_FLOAT_EQ(words[1].probability, 0.46f);
}

TEST_F(AlignmentFixture, AClosingRunStaysWithItsSegment) {
  // " stop" "." "\"" close the first segment; " Next" is the second segment's only word.
  const int stop = single(" stop"), dot = single("."), quote = single("\""), next = single(" Next");
  const auto merged = SegmentSeeker::mergePunctuations(
      {WordTiming{" stop", {stop}, 1.0f, 1.4f, 0.9f}, WordTiming{".", {dot}, 1.4f, 1.5f, 0.9f},
       WordTiming{"\"", {quote}, 1.5f, 1.6f, 0.9f}, WordTiming{" Next", {next}, 2.0f, 2.4f, 0.9f}},
      Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations);
  TranscriptionSegment first, second;
  first.start = 1.0f;
  first.end = 1.6f;
  first.tokens = {stop, dot, quote};
  second.start = 2.0f;
  second.end = 2.4f;
  second.tokens = {next};
  // The merged word " stop.\"" carries the tokens stop, dot and quote, which are exactly the first
  // segment's tokens. The second segment is left with " Next" alone.
  const auto out =
      SegmentSeeker().updateSegmentsWithWordTimings({first, second}, merged, 0, 0.0f, 0.4f, 0.8f, *tokenizer);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].words->size(), 1u);
  EXPECT_EQ(out[0].words->at(0).word, " stop.\"");
  ASSERT_EQ(out[1].words->size(), 1u);
  EXPECT_EQ(out[1].words->at(0).word, " Next");
}

TEST_F(AlignmentFixture, TheFirstWordsAfterAPauseAreHeldToTheLongestWordDuration) {
  const int hello = single(" Hello"), world = single(" world");
  const float median = 0.4f, max = 0.8f;
  struct Case {
    const char* name;
    float lastSpeech;
    std::vector<WordTiming> words;
    std::vector<std::pair<float, float>> expected;  // word start and end
    float segmentStart;
  };
  const std::vector<Case> cases = {
      // 2.5 s of silence before a 2 s word: it keeps its end and lasts at most `max`.
      {"one long word", 1.0f, {WordTiming{" Hello", {hello}, 3.0f, 5.0f, 0.5f}}, {{4.2f, 5.0f}}, 4.2f},
      // A long second word gives the first its share from max(end / 2, end - max) on.
      {"a long second word",
       1.0f,
       {WordTiming{" Hello", {hello}, 3.0f, 3.5f, 0.5f}, WordTiming{" world", {world}, 3.5f, 6.0f, 0.5f}},
       {{4.4f, 5.2f}, {5.2f, 6.0f}},
       4.4f},
      // Speech until 4.0 s: no pause, nothing moves.
      {"no pause", 4.0f, {WordTiming{" Hello", {hello}, 3.0f, 5.0f, 0.5f}}, {{3.0f, 5.0f}}, 3.0f},
  };
  for (const auto& c : cases) {
    TranscriptionSegment segment;
    segment.start = 3.0f;
    segment.end = 6.0f;
    // The segment's tokens are the first token of each word, in order.
    for (const auto& w : c.words) segment.tokens.push_back(w.tokens.at(0));
    const auto out = SegmentSeeker().updateSegmentsWithWordTimings({segment}, c.words, 0, c.lastSpeech,
                                                                   median, max, *tokenizer);
    ASSERT_EQ(out[0].words->size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(out[0].words->at(i).start, c.expected[i].first, 1e-5) << c.name << " " << i;
      EXPECT_NEAR(out[0].words->at(i).end, c.expected[i].second, 1e-5) << c.name << " " << i;
    }
    EXPECT_NEAR(out[0].start, c.segmentStart, 1e-5) << c.name;
  }
}

}  // namespace
}  // namespace Parlatrix

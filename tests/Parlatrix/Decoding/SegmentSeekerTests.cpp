/*
 * Checks how the segment seeker cuts one decoded window into timed segments and picks the sample
 * where the next window starts. The fixture builds decoding results from a fixed three-token
 * prompt followed by a tail of one-letter text tokens, time tokens and the end token, with fixed
 * scores that every segment must inherit. It then calls findSeekPointAndSegments for a window at a
 * given sample offset. Each test compares segment token slices, texts, times and the returned seek
 * against hand-worked cases.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "DecodingTestSupport.hpp"
#include "Parlatrix/Core/SegmentSeeker.hpp"

namespace Parlatrix {
namespace {

// 480000 samples at 16000 per second is the model's 30-second window.
constexpr int sampleRate = 16000;
constexpr std::int64_t windowSize = 480000;

struct SeekerFixture : ::testing::Test {
  void SetUp() override {
    tokenizer = testing::multilingualTokenizer();
    ASSERT_TRUE(tokenizer) << "the Whisper vocabularies in tests/data/whisper are missing from the checkout";
    s = tokenizer->specialTokens();
    a = tokenizer->encode(" a").at(0);
    b = tokenizer->encode(" b").at(0);
    c = tokenizer->encode(" c").at(0);
    d = tokenizer->encode(" d").at(0);
  }
  // Time tokens step by 0.02 s from timeTokenBegin, so ts(2.5) is timeTokenBegin + 125 and ts(30)
  // is timeTokenBegin + 1500.
  int ts(double seconds) const { return s.timeTokenBegin + static_cast<int>(std::lround(seconds / 0.02)); }
  std::vector<int> prompt() const { return {s.startOfTranscriptToken, s.englishToken, s.transcribeToken}; }
  // Every token, prompt included, gets one log-probability entry, so each segment can be checked
  // to carry as many entries as tokens; the three scores below are marks expected to reappear on
  // every segment.
  DecodingResult result(std::vector<int> tail) const {
    DecodingResult r;
    r.tokens = prompt();
    r.tokens.insert(r.tokens.end(), tail.begin(), tail.end());
    for (int t : r.tokens) r.tokenLogProbs.push_back({{t, -0.25f}});
    r.avgLogProb = -0.3f;
    r.temperature = 0.2f;
    r.compressionRatio = 1.5f;
    return r;
  }
  // allSegments defaults to 4, and the first segment's id is expected to be 4: ids continue from
  // the count passed in.
  SeekResult seek(const DecodingResult& r, std::int64_t currentSeek = 0, const DecodingOptions& options = {},
                  int allSegments = 4) const {
    return SegmentSeeker().findSeekPointAndSegments(r, options, allSegments, currentSeek, windowSize,
                                                    sampleRate, s.timeTokenBegin, s.specialTokenBegin,
                                                    *tokenizer);
  }

  std::shared_ptr<const WhisperTokenizerWrapper> tokenizer;
  SpecialTokens s;
  int a = 0, b = 0, c = 0, d = 0;
};

struct Expected {
  float start, end;
  std::size_t tokenCount;
};

TEST_F(SeekerFixture, CutsWindowsAtTimestampPairs) {
  const int E = s.endToken;
  struct Case {
    const char* name;
    std::vector<int> tail;
    std::vector<Expected> segments;
    std::int64_t seek;
  };
  // Counts include the three prompt tokens, which open the first segment. In "one pair" the tokens
  // split as prompt, ts(0), a, b, ts(1) (7) and ts(1), c, d, ts(2.5) (4), the end token in
  // neither, and the seek is 2.5 s × 16000 = 40000. Without a pair, or when text ends without a
  // timestamp, the seek moves a whole window.
  const std::vector<Case> cases = {
      {"single timestamp ending without a pair: one segment over all tokens",
       {ts(0), a, b, ts(2), E},
       {{0.0f, 2.0f, 8}},
       windowSize},
      {"one pair", {ts(0), a, b, ts(1), ts(1), c, d, ts(2.5), E}, {{0.0f, 1.0f, 7}, {1.0f, 2.5f, 4}}, 40000},
      {"no-timestamp ending",
       {ts(0), a, ts(1), ts(1), c, d, E},
       {{0.0f, 1.0f, 6}, {1.0f, 1.0f, 4}},
       windowSize},
      {"pair just before the end: the closing timestamp belongs to no segment",
       {ts(0), a, ts(1), ts(1), E},
       {{0.0f, 1.0f, 6}},
       16000},
      {"no timestamps at all: the whole window", {a, b, E}, {{0.0f, 30.0f, 6}}, windowSize},
  };
  for (const auto& c : cases) {
    const auto r = result(c.tail);
    const auto found = seek(r);
    ASSERT_TRUE(found.segments) << c.name;
    EXPECT_EQ(found.seek, c.seek) << c.name;
    ASSERT_EQ(found.segments->size(), c.segments.size()) << c.name;
    // Segments must be consecutive slices of the decoded tokens, so offset walks through them from
    // the first prompt token.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      const auto& segment = (*found.segments)[i];
      EXPECT_EQ(segment.id, 4 + static_cast<int>(i)) << c.name;
      EXPECT_FLOAT_EQ(segment.start, c.segments[i].start) << c.name;
      EXPECT_FLOAT_EQ(segment.end, c.segments[i].end) << c.name;
      const std::vector<int> slice(
          r.tokens.begin() + static_cast<std::ptrdiff_t>(offset),
          r.tokens.begin() + static_cast<std::ptrdiff_t>(offset + c.segments[i].tokenCount));
      EXPECT_EQ(segment.tokens, slice) << c.name;
      EXPECT_EQ(segment.tokenLogProbs.size(), slice.size()) << c.name;
      EXPECT_EQ(segment.text, tokenizer->decode(slice)) << c.name;
      EXPECT_EQ(segment.seek, 0);
      EXPECT_FLOAT_EQ(segment.temperature, 0.2f);
      EXPECT_FLOAT_EQ(segment.avgLogprob, -0.3f);
      EXPECT_FLOAT_EQ(segment.compressionRatio, 1.5f);
      EXPECT_FALSE(segment.words.has_value());
      offset += c.segments[i].tokenCount;
    }
  }
}

// A window shorter than the model's 30 s is padded with silence, and the model may time that silence
// ("up to 30.00"): no segment time and no seek passes the window's own audio.
TEST_F(SeekerFixture, NothingPassesTheAudioOfAShortWindow) {
  const int E = s.endToken;
  constexpr std::int64_t start = 16000;  // the window covers 1.0 s to 4.0 s of the audio
  // 48000 samples make the window 3.0 s, so its audio ends at 4.0 s.
  constexpr std::int64_t size = 48000;
  struct Case {
    const char* name;
    std::vector<int> tail;
    std::vector<std::pair<float, float>> times;
    std::int64_t seek;
  };
  // Times gain the 1.0 s start and stop at 4.0 s: in "a pair inside the padding" ts(3.5) gives 4.5
  // s, expected as 4.0, and the segment after it is 4.0 to 4.0. A stretch with no text, such as
  // ts(0) to ts(30), ends at its own start. Only the last case, whose single final timestamp at
  // 2.0 s lies inside the window, seeks to start + 32000.
  const std::vector<Case> cases = {
      {"the padding timed as a silent stretch", {ts(0), ts(30), E}, {{1.0f, 1.0f}}, start + size},
      {"words, then the padding",
       {ts(0), a, b, ts(2), ts(2), ts(30), E},
       {{1.0f, 3.0f}, {3.0f, 3.0f}},
       start + size},
      {"a pair inside the padding",
       {ts(0), a, ts(3.5), ts(3.5), b, ts(5), E},
       {{1.0f, 4.0f}, {4.0f, 4.0f}},
       start + size},
      {"one segment to a time in the padding", {ts(0), a, ts(29), E}, {{1.0f, 4.0f}}, start + size},
      {"no timestamps: the window's own audio", {a, b, E}, {{1.0f, 4.0f}}, start + size},
      {"words inside the window keep their times",
       {ts(0), a, ts(1), ts(1), b, ts(2), E},
       {{1.0f, 2.0f}, {2.0f, 3.0f}},
       start + 32000},
  };
  for (const auto& c : cases) {
    // allSegments is 0 and the window is the short 48000-sample one.
    const auto found = SegmentSeeker().findSeekPointAndSegments(
        result(c.tail), {}, 0, start, size, sampleRate, s.timeTokenBegin, s.specialTokenBegin, *tokenizer);
    ASSERT_TRUE(found.segments) << c.name;
    EXPECT_EQ(found.seek, c.seek) << c.name;
    ASSERT_EQ(found.segments->size(), c.times.size()) << c.name;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_FLOAT_EQ((*found.segments)[i].start, c.times[i].first) << c.name << " " << i;
      EXPECT_FLOAT_EQ((*found.segments)[i].end, c.times[i].second) << c.name << " " << i;
    }
  }
}

TEST_F(SeekerFixture, ShiftsTimesByTheWindowStartAndCanDropSpecialTokenText) {
  const auto r = result({ts(0), a, b, ts(1), ts(1), c, ts(2), s.endToken});
  // With the window starting at 30 s every time gains 30 s: the first segment starts at 30.0 and
  // the second ends at 32.0.
  const auto shifted = seek(r, windowSize);
  EXPECT_EQ(shifted.seek, windowSize + 32000);  // the single timestamp before the end: 2.00
  EXPECT_FLOAT_EQ(shifted.segments->at(0).start, 30.0f);
  EXPECT_FLOAT_EQ(shifted.segments->at(1).end, 32.0f);
  EXPECT_EQ(shifted.segments->at(0).seek, windowSize);

  // skipSpecialTokens changes only the text, which becomes the decoded words.
  const auto plain = seek(r, 0, DecodingOptions({.skipSpecialTokens = true}));
  EXPECT_EQ(plain.segments->at(0).text, " a b");
  EXPECT_EQ(plain.segments->at(0).tokens.size(), 7u);  // the tokens keep every special token
  // Without the option the text spells out the special tokens.
  EXPECT_NE(seek(r).segments->at(0).text.find("<|startoftranscript|>"), std::string::npos);
}

TEST_F(SeekerFixture, SkipsSilentWindowsUnlessTheTextIsLikely) {
  auto r = result({ts(0), a, ts(1), s.endToken});
  // A high no-speech probability together with a low average log-probability makes the window
  // count as silent: no segment list at all, and the seek jumps a full window from 16000.
  r.noSpeechProb = 0.9f;
  r.avgLogProb = -1.5f;
  const auto skipped = seek(r, 16000);
  EXPECT_EQ(skipped.seek, 16000 + windowSize);
  EXPECT_FALSE(skipped.segments.has_value());

  // The same no-speech probability with a likelier average log-probability keeps the segments.
  r.avgLogProb = -0.5f;
  EXPECT_TRUE(seek(r).segments.has_value());

  r.avgLogProb = -1.5f;
  // With no threshold the silence check is not made.
  EXPECT_TRUE(seek(r, 0, DecodingOptions({.noSpeechThreshold = std::nullopt})).segments.has_value());

  // Nothing decoded: no segment to time, the next window follows.
  const auto empty = seek(DecodingResult{});
  EXPECT_EQ(empty.seek, windowSize);
  // An empty result still gets a segment list, just an empty one.
  EXPECT_TRUE(empty.segments && empty.segments->empty());
}

}  // namespace
}  // namespace Parlatrix

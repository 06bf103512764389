/*
 * Tests turning decoded token ids into text and timings, the confidence of a whole result, and the
 * removal of tokens repeated across two overlapping windows. A small vocabulary serves all tests;
 * its three-byte word prefix becomes a space in both the text and timing tokens. The
 * duplicate-removal cases show the exact suffix-prefix pass, the wider boundary search and how a
 * known overlap limits short matches.
 */
#include <gtest/gtest.h>

#include "Sonarch/ASR/TokenConversion.hpp"

using namespace Sonarch;

namespace {
const AppLogger logger("ASR");
// Id 4 maps to an empty piece; id 50 is absent, so both exercise conversions that yield nothing.
const Vocabulary vocabulary{{1, "\xE2\x96\x81Hel"}, {2, "lo"}, {3, "\xE2\x96\x81world"}, {4, ""}};
}  // namespace

TEST(TokenConversionTest, TextAndExistingTimings) {
  const std::vector<TokenTiming> timings{
      {"x", 99, 0.0, 0.1, 0.9f}, {"y", 98, 0.1, 0.2, 0.8f}, {"z", 97, 0.2, 0.3, 0.7f}};
  // Each kept timing takes its id and text from the token list but its confidence from the timing
  // at the same index, as the 0.8 of the second shows.
  const auto converted = convertTokensWithExistingTimings(vocabulary, {1, 2, 50, 3}, timings);
  EXPECT_EQ(converted.text, "Hello world");
  ASSERT_EQ(converted.timings.size(), 2u);  // the third token has no timing at its index
  EXPECT_EQ(converted.timings[0].token, " Hel");
  EXPECT_EQ(converted.timings[0].tokenId, 1);
  EXPECT_EQ(converted.timings[1].token, "lo");
  EXPECT_EQ(converted.timings[1].confidence, 0.8f);
  EXPECT_EQ(convertTokensWithExistingTimings(vocabulary, {}, {}).text, "");
  EXPECT_EQ(convertTokensWithExistingTimings(vocabulary, {4, 50}, {}).text, "");
}

// Frames are 0.08 s apart. A token ends at its own duration when one is given, otherwise at the
// next token's start, and the last runs one frame. In the no-duration case frames 2, 2 and 4 give
// 0.16 to 0.24 (the next start is not later), 0.16 to 0.32 and 0.32 to 0.40. A frame list shorter
// than the ids yields no timings.
TEST(TokenConversionTest, TimingRules) {
  const struct {
    const char* name;
    std::vector<int> ids;
    std::vector<int> frames;
    std::vector<int> durations;
    std::vector<std::pair<double, double>> spans;
  } cases[] = {
      {"sorted, ending at the next start", {1, 2}, {3, 1}, {0, 0}, {{0.08, 0.24}, {0.24, 0.32}}},
      {"durations of one and four frames", {1, 2}, {0, 5}, {1, 4}, {{0.0, 0.08}, {0.4, 0.72}}},
      {"zero duration falls back to the next start", {1, 2}, {0, 5}, {0, 4}, {{0.0, 0.4}, {0.4, 0.72}}},
      {"no durations", {1, 2, 3}, {2, 2, 4}, {}, {{0.16, 0.24}, {0.16, 0.32}, {0.32, 0.4}}},
      {"a frame list one short", {1, 2}, {1}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> confidences(c.ids.size(), 0.5f);
    const auto timings = createTokenTimings(vocabulary, c.ids, c.frames, confidences, c.durations);
    ASSERT_EQ(timings.size(), c.spans.size());
    for (std::size_t i = 0; i < timings.size(); ++i) {
      EXPECT_NEAR(timings[i].startTime, c.spans[i].first, 1e-9);
      EXPECT_NEAR(timings[i].endTime, c.spans[i].second, 1e-9);
    }
  }
  // An id missing from the vocabulary is named by its number.
  EXPECT_EQ(createTokenTimings(vocabulary, {77}, {0}, {1.0f}, {}).front().token, "token_77");
}

TEST(TokenConversionTest, ResultConfidence) {
  // Whitespace-only text gives 0.1; text with no confidences gives 0.5; otherwise the mean is
  // clamped into 0.1 to 1.0, as 0.05 and 1.3 show, and 0.4 with 0.6 averages to 0.5.
  EXPECT_EQ(resultConfidence(" \n", {}, 0, logger), 0.1f);
  EXPECT_EQ(resultConfidence("hi", {}, 1, logger), 0.5f);
  EXPECT_EQ(resultConfidence("hi", {0.05f}, 1, logger), 0.1f);
  EXPECT_EQ(resultConfidence("hi", {1.3f}, 1, logger), 1.0f);
  EXPECT_FLOAT_EQ(resultConfidence("hi", {0.4f, 0.6f}, 2, logger), 0.5f);
}

// Traced: in the boundary case 3, 4 is found at index 1 of the new window, so 9 before it goes too
// and three tokens are removed. Beyond the search width the match starts at index 20, one past the
// width of 20, and nothing is removed. With a known overlap of 2, the two-token match at index 4
// is kept, while a three-token match is removed wherever it falls.
TEST(DuplicateTokenRemovalTest, Cases) {
  const struct {
    const char* name;
    std::vector<int> previous;
    std::vector<int> current;
    int boundarySearch;
    std::optional<int> inOverlap;
    std::vector<int> deduped;
    int removed;
  } cases[] = {
      {"seam punctuation", {1, 2, 7883}, {7883, 12, 13}, 20, {}, {12, 13}, 1},
      {"exact suffix-prefix", {1, 2, 3, 4}, {3, 4, 5}, 20, {}, {5}, 2},
      {"boundary pass drops what comes before", {1, 2, 3, 4, 5}, {9, 3, 4, 8}, 20, {}, {8}, 3},
      {"one previous token", {7}, {7, 8}, 20, {}, {7, 8}, 0},
      {"one current token after the punctuation", {1, 7952}, {7952, 5}, 20, {}, {5}, 1},
      {"width 0: exact pass only", {1, 2, 3, 4, 5}, {9, 3, 4, 8}, 0, {}, {9, 3, 4, 8}, 0},
      {"beyond the search width",
       {1, 2, 3, 4},
       {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2, 3},
       20,
       {},
       {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2, 3},
       0},
      // Two common words again late in the new window are speech: only the shared span may hold a repeat.
      {"short match after the overlap",
       {10, 11, 12, 13, 14, 3, 4},
       {20, 21, 22, 23, 3, 4, 25},
       20,
       2,
       {20, 21, 22, 23, 3, 4, 25},
       0},
      {"short match within the overlap", {10, 11, 12, 13, 14, 3, 4}, {20, 3, 4, 25}, 20, 3, {25}, 3},
      {"long match counts anywhere", {10, 11, 12, 3, 4, 5}, {20, 21, 22, 23, 3, 4, 5, 25}, 20, 2, {25}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        removeDuplicateTokenSequence(c.previous, c.current, 12, c.boundarySearch, logger, c.inOverlap);
    EXPECT_EQ(result.deduped, c.deduped);
    EXPECT_EQ(result.removedCount, c.removed);
  }
  // Without knowing the shared span the short late match is taken (and speech lost): the reason for it.
  EXPECT_EQ(
      removeDuplicateTokenSequence({10, 11, 12, 13, 14, 3, 4}, {20, 21, 22, 23, 3, 4, 25}, 12, 20, logger)
          .removedCount,
      6);
}

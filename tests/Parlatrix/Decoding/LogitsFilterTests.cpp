/*
 * Runs each logits filter on (1, 1, N) half-precision logits and compares the ids set to negative
 * infinity with an expected sorted list. The blank, token and language filters are checked at and
 * around their start position. The timestamp rules filter is checked for its pairing and ordering
 * rules, for how it finds where sampling starts after a multilingual prompt, and for forcing a
 * timestamp when the timestamps together outweigh the best text token. Logits of any other shape
 * must raise WhisperError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "DecodingTestSupport.hpp"
#include "Parlatrix/Core/Text/LanguageLogitsFilter.hpp"
#include "Parlatrix/Core/Text/SuppressBlankFilter.hpp"
#include "Parlatrix/Core/Text/SuppressTokensFilter.hpp"
#include "Parlatrix/Core/Text/TimestampRulesFilter.hpp"
#include "Parlatrix/Core/WhisperError.hpp"

namespace Parlatrix {
namespace {

using testing::isSuppressed;
using testing::makeLogits;
using testing::suppressedIds;

// Size of the multilingual vocabulary. T is the first timestamp id and E the end token, both taken
// from the default SpecialTokens.
constexpr int vocabulary = 51865;
const SpecialTokens tokens{};  // the multilingual ids
const int T = tokens.timeTokenBegin;
const int E = tokens.endToken;

// [begin, end) as a list of ids.
std::vector<int> range(int begin, int end) {
  std::vector<int> ids;
  for (int i = begin; i < end; ++i) ids.push_back(i);
  return ids;
}

// Merges id lists into one ascending list without duplicates, the same order in which
// suppressedIds reports ids.
std::vector<int> unite(std::initializer_list<std::vector<int>> parts) {
  std::set<int> all;
  for (const auto& p : parts) all.insert(p.begin(), p.end());
  return {all.begin(), all.end()};
}

// Logits where one text token clearly beats the timestamps as a whole, so only the pairing rules act.
ml::MultiArray textDominatedLogits() {
  auto logits = makeLogits(vocabulary, 0.0f);
  // Logit 12 gives e^12 ≈ 162755 against 1500 timestamps at e^0 = 1, so the summed timestamp
  // probability stays far below this token and the force-timestamp rule never fires.
  logits.set({0, 0, 100}, 12.0);
  logits.set({0, 0, 50300}, 12.0);  // a special token that still beats the timestamps once text is forbidden
  return logits;
}

TEST(SuppressBlankFilter, ActsOnlyAtTheFirstSampledPosition) {
  // The filter acts only when exactly 3 tokens are present, so that the next token is the first
  // sampled one; with 2 or 4 tokens nothing is suppressed.
  const SuppressBlankFilter filter(tokens, 3);
  for (const auto& [count, expected] : std::vector<std::pair<int, std::vector<int>>>{
           {3, {tokens.whitespaceToken, tokens.endToken}}, {4, {}}, {2, {}}}) {
    auto logits = makeLogits(vocabulary);
    filter.filterLogits(logits, std::vector<int>(static_cast<std::size_t>(count), 7));
    EXPECT_EQ(suppressedIds(logits), expected) << count << " tokens";
  }
}

TEST(SuppressTokensFilter, SuppressesListedIdsAndIgnoresIdsOutsideTheVocabulary) {
  // -1, vocabulary and 1 << 30 lie outside [0, vocabulary) and are skipped, so only 5 and 50257
  // are suppressed.
  const SuppressTokensFilter filter({-1, 5, 50257, vocabulary, 1 << 30});
  auto logits = makeLogits(vocabulary);
  const auto returned = filter.filterLogits(logits, {});
  // The filter writes in place, and the returned array shares the input's storage.
  EXPECT_TRUE(returned.sharesStorage(logits));
  EXPECT_EQ(suppressedIds(logits), (std::vector<int>{5, 50257}));
}

TEST(LanguageLogitsFilter, LeavesOnlyLanguageTokensFromSampleBeginOn) {
  const std::set<int> languages{50259, 50260, 50300};
  // With sampleBegin 3, two tokens leave the logits untouched, while five tokens suppress every id
  // except the three language ids.
  const LanguageLogitsFilter filter(languages, vocabulary, 3);
  auto early = makeLogits(vocabulary);
  filter.filterLogits(early, std::vector<int>{1, 2});
  EXPECT_TRUE(suppressedIds(early).empty());

  auto logits = makeLogits(vocabulary);
  filter.filterLogits(logits, std::vector<int>{1, 2, 3, 4, 5});  // "at least" sampleBegin
  const auto suppressed = suppressedIds(logits);
  // Exactly vocabulary − 3 ids are suppressed, so nothing beyond the language set survives.
  EXPECT_EQ(suppressed.size(), static_cast<std::size_t>(vocabulary) - languages.size());
  for (int id : languages) EXPECT_FALSE(isSuppressed(logits, id));
}

TEST(LogitsFilters, RejectLogitsOfAnotherShapeWithAnEngineError) {
  const SuppressTokensFilter suppress({1});
  const TimestampRulesFilter rules(tokens, 0, std::nullopt, false);
  // [1, V], [2, 1, V] and an empty array all differ from the required (1, 1, V) shape.
  for (const auto& bad : {ml::MultiArray({1, vocabulary}, ml::DataType::Float16),
                          ml::MultiArray({2, 1, vocabulary}, ml::DataType::Float16), ml::MultiArray()}) {
    EXPECT_THROW(suppress.filterLogits(bad, {}), WhisperError);
    EXPECT_THROW(rules.filterLogits(bad, std::vector<int>{1}), WhisperError);
  }
}

struct PairingCase {
  const char* name;
  std::vector<int> sampled;
  std::vector<int> expected;  // suppressed ids besides no-timestamps
};

TEST(TimestampRulesFilter, TimestampsComeInPairsAndNeverDecrease) {
  // After a lone timestamp, every timestamp is suppressed. After a timestamp and then text,
  // timestamps up to and including the last one are suppressed. After text and then a timestamp,
  // all text is suppressed, and timestamps below the last one are too, so the closing timestamp
  // may repeat it.
  const std::vector<PairingCase> cases = {
      {"nothing sampled yet", {}, {}},
      {"one timestamp: text or end must follow, never an earlier one", {T + 10}, range(T, vocabulary)},
      {"timestamp then text", {T + 10, 300}, range(T, T + 11)},
      {"text then timestamp: the closing one may repeat it",
       {300, T + 10},
       unite({range(0, E), range(T, T + 10)})},
      {"a closed pair: text must follow", {T + 10, T + 12}, range(T, vocabulary)},
  };
  // English-only model: the sampled tokens start at sampleBegin.
  const TimestampRulesFilter filter(tokens, 4, std::nullopt, false);
  for (const auto& c : cases) {
    // Four prompt tokens come before the sampled ones, matching sampleBegin 4.
    std::vector<int> all{1, 2, 3, 4};
    all.insert(all.end(), c.sampled.begin(), c.sampled.end());
    auto logits = textDominatedLogits();
    filter.filterLogits(logits, all);
    // noTimestampsToken is suppressed in every case on top of the pairing rules.
    EXPECT_EQ(suppressedIds(logits), unite({c.expected, {tokens.noTimestampsToken}})) << c.name;
  }
}

TEST(TimestampRulesFilter, FindsTheSampleBeginOfMultilingualModels) {
  const int sot = tokens.startOfTranscriptToken, en = tokens.englishToken, task = tokens.transcribeToken;
  const int sop = tokens.startOfPreviousToken;
  struct Case {
    const char* name;
    int sampleBegin;
    std::vector<int> tokens;
    std::optional<std::size_t> expected;
  };
  // In these cases the index is the larger of sampleBegin and the position after a task token that
  // sits right after the start-of-transcript and language tokens. With no such task token, the
  // index is nullopt.
  const std::vector<Case> cases = {
      {"task token at the third position", 1, {sot, en, task}, 3},
      {"sampleBegin beyond the task token", 4, {sot, en, task, T, 300}, 4},
      {"translate counts as a task", 0, {sot, en, tokens.translateToken}, 3},
      {"no task token among the first three", 1, {sot, en, 300, task}, std::nullopt},
      {"empty", 0, {}, std::nullopt},
      // The application always sends a previous-text prompt: the grammar must stay on after it.
      {"after a previous-text prompt", 8, {sop, 300, 301, 302, sot, en, task, T}, 8},
      {"after a prompt, task not in the transcript's slots",
       8,
       {sop, task, 301, 302, sot, en, 300, T},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const TimestampRulesFilter filter(tokens, c.sampleBegin, std::nullopt, true);
    EXPECT_EQ(filter.sampleBeginIndex(c.tokens), c.expected) << c.name;
  }

  // Without a task token the filter leaves the logits alone; after a prompt it enforces the pairs.
  auto untouched = textDominatedLogits();
  // The task slot holds 300, so the filter leaves the logits alone even though a timestamp was
  // sampled.
  TimestampRulesFilter(tokens, 1, std::nullopt, true)
      .filterLogits(untouched, std::vector<int>{sot, en, 300, T + 10});
  EXPECT_TRUE(suppressedIds(untouched).empty());

  auto afterPrompt = textDominatedLogits();
  // Sampling starts at index 8, after the prompt's <|0.00|>; the full timestamp range is
  // suppressed, as in the English-only cases, so the rules are applied after the previous-text
  // prompt.
  TimestampRulesFilter(tokens, 8, std::nullopt, true)
      .filterLogits(afterPrompt, std::vector<int>{sop, 300, 301, 302, sot, en, task, T, T + 10});
  EXPECT_EQ(suppressedIds(afterPrompt), unite({range(T, vocabulary), {tokens.noTimestampsToken}}));
}

TEST(TimestampRulesFilter, ForcesTimestampsWhenTheirProbabilityMassBeatsEveryTextToken) {
  // 1500 timestamp tokens; the best text token has probability 0.3, the other text tokens share the rest.
  const int n = T + 1500;
  // Builds a distribution with the best text id 5 at 0.3, each timestamp at eachTimestamp, and the
  // remainder spread evenly over the other T − 1 text ids, so the probabilities sum to 1.
  auto logitsFor = [&](double eachTimestamp) {
    auto logits = makeLogits(n);
    const double rest = (1.0 - 0.3 - 1500 * eachTimestamp) / (T - 1);
    for (int i = 0; i < T; ++i) logits.set({0, 0, i}, std::log(rest));
    // Overrides the value written for id 5 by the loop above.
    logits.set({0, 0, 5}, std::log(0.3));
    for (int i = T; i < n; ++i) logits.set({0, 0, i}, std::log(eachTimestamp));
    return logits;
  };
  const TimestampRulesFilter filter(tokens, 0, std::nullopt, false);

  // 1500 × 0.0004 = 0.6 beats 0.3, so every id below T is suppressed, and range(0, T) already
  // contains the no-timestamps id.
  auto forced = logitsFor(0.0004);  // 0.6 together
  filter.filterLogits(forced, {});
  EXPECT_EQ(suppressedIds(forced), range(0, T));

  // 1500 × 0.0001 = 0.15 is below 0.3, so only no-timestamps is suppressed and text stays allowed.
  auto free = logitsFor(0.0001);  // 0.15 together
  filter.filterLogits(free, {});
  EXPECT_EQ(suppressedIds(free), std::vector<int>{tokens.noTimestampsToken});
}

}  // namespace
}  // namespace Parlatrix

/*
 * Checks the transcription result records: JSON encoding and strict decoding of results, segments
 * and timings, including non-finite figures. It also checks in-place edits of a shared result from
 * many threads, the segment log lines and the timing report, the rule that picks a decoding
 * fallback verdict, and how DecodingInputs resets its masks for a prompt length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Parlatrix/Core/DecodingFallback.hpp"
#include "Parlatrix/Core/DecodingInputs.hpp"
#include "Parlatrix/Core/TranscriptionResult.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "tests/support/CapturedLogLines.hpp"

using namespace Parlatrix;
using foundation::Json;

namespace {

// Builds a segment with fixed figures. The infinite compressionRatio exercises the non-finite
// path, and words stays absent unless given.
TranscriptionSegment sampleSegment(int id, std::optional<std::vector<WordTiming>> words = std::nullopt) {
  TranscriptionSegment s;
  s.id = id;
  s.seek = 480000;
  s.start = 0.1f;
  s.end = 2.5f;
  s.text = " Ciao a tutti";
  s.tokens = {28473, 257, 1469};
  s.tokenLogProbs = {{{28473, -0.25f}}, {{257, -1.5f}}, {{1469, -0.125f}}};
  s.temperature = 0.2f;
  s.avgLogprob = -0.6f;
  s.compressionRatio = std::numeric_limits<float>::infinity();  // normal for very short windows
  s.noSpeechProb = 0.01f;
  s.words = std::move(words);
  return s;
}

}  // namespace

TEST(TranscriptionResultJson, RoundTripsEveryFieldIncludingNonFiniteFigures) {
  std::vector<WordTiming> words = {{" Ciao", {28473}, 0.1f, 0.6f, 0.9f}, {" a", {257}, 0.6f, 0.8f, 0.5f}};
  TranscriptionTimings timings;
  timings.fullPipeline = 1.25;
  timings.totalDecodingLoops = 42;
  auto result = TranscriptionResult::make(
      " Ciao a tutti", std::vector{sampleSegment(0, words), sampleSegment(1)}, "it", timings, std::nullopt);
  Json json = result->toJson();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // Result keys come in this order, and seekTime is present as null when unset rather than left
  // out.
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "segments", "language", "timings", "seekTime"}));
  EXPECT_TRUE(json["seekTime"].is_null());
  // Infinity has no JSON number form, so it is written as the string "Infinity", while 0.1f prints
  // in its shortest form, 0.1.
  EXPECT_EQ(json["segments"][0]["compressionRatio"], "Infinity");
  EXPECT_EQ(json["segments"][0]["start"].dump(), "0.1");
  // Each token log-prob entry is an object keyed by the token id as a string.
  EXPECT_EQ(json["segments"][0]["tokenLogProbs"][0].dump(), R"({"28473":-0.25})");
  // A segment with no word list leaves out the words key.
  EXPECT_FALSE(json["segments"][1].contains("words"));
  // The timings object carries 34 keys.
  EXPECT_EQ(json["timings"].size(), 34u);

  // Pretty-printed output parsed back restores the text, segments, language and timings, and a
  // null seek time.
  auto back = TranscriptionResult::fromJson(foundation::parseJson(foundation::dumpJson(json, true)));
  EXPECT_EQ(back->text(), result->text());
  EXPECT_EQ(back->segments(), result->segments());
  EXPECT_EQ(back->language(), "it");
  EXPECT_EQ(back->timings(), timings);
  EXPECT_EQ(back->seekTime(), std::nullopt);

  // A set seekTime is written as a number and read back.
  result->setSeekTime(30.0f);
  EXPECT_EQ(TranscriptionResult::fromJson(result->toJson())->seekTime(), 30.0f);
}

TEST(TranscriptionResultJson, StrictReadingAndTheValueTwinsOptionalSeekTime) {
  // The class decoder requires the seekTime key, while TranscriptionResultStruct accepts its
  // absence and leaves it out when writing nullopt.
  Json json = TranscriptionResult::make("x", std::vector<TranscriptionSegment>{}, "en")->toJson();
  json.erase("seekTime");
  EXPECT_THROW(TranscriptionResult::fromJson(json), foundation::JsonError);
  auto value = TranscriptionResultStruct::fromJson(json);
  EXPECT_EQ(value.seekTime, std::nullopt);
  EXPECT_FALSE(value.toJson().contains("seekTime"));

  Json segment = sampleSegment(0).toJson();
  struct Row {
    const char* key;
    Json value;
  };
  // Each row puts a wrong type in one key: a string id, string tokens, a boolean start, and a
  // log-prob map with a non-numeric token key.
  for (const Row& row : std::vector<Row>{{"id", "0"},
                                         {"tokens", Json::array({"a"})},
                                         {"start", true},
                                         {"tokenLogProbs", Json::array({Json{{"x", 1}}})}}) {
    Json bad = segment;
    bad[row.key] = row.value;
    EXPECT_THROW(TranscriptionSegment::fromJson(bad), foundation::JsonError) << row.key;
  }
  // Dropping noSpeechProb from a segment, or fullPipeline from timings, makes decoding fail, so
  // both are required.
  Json missing = segment;
  missing.erase("noSpeechProb");
  EXPECT_THROW(TranscriptionSegment::fromJson(missing), foundation::JsonError);
  Json timings = TranscriptionTimings().toJson();
  timings.erase("fullPipeline");
  EXPECT_THROW(TranscriptionTimings::fromJson(timings), foundation::JsonError);
}

// 8 threads each append 500 segments through modifySegments. A total of 4000 shows that no append
// is lost when the edits overlap.
TEST(TranscriptionResultFields, InPlaceChangesFromManyThreadsAreNeverLost) {
  auto result = TranscriptionResult::make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        result->modifySegments([](auto& list) { list.push_back(TranscriptionSegment{}); });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(result->segments().size(), 4000u);
}

TEST(TranscriptionResultFields, AllWordsAndSegmentEquality) {
  std::vector<WordTiming> words = {{" a", {1}, 0, 1, 1}};
  auto result = TranscriptionResult::make(
      "", std::vector{sampleSegment(0), sampleSegment(1, std::vector<WordTiming>{}), sampleSegment(2, words)},
      "en");
  // allWords joins every segment's words in order. Segments with no word list or an empty one add
  // nothing, so only segment 2's word comes back.
  EXPECT_EQ(result->allWords(), words);
  // Equality tells a missing word list apart from an empty one.
  EXPECT_NE(sampleSegment(0), sampleSegment(0, std::vector<WordTiming>{}));
}

TEST(TranscriptionResultLogging, SegmentLinesAreNumberedByPositionAndTheTimingReportHasItsLayout) {
  auto first = sampleSegment(7);
  first.start = 0;
  auto second = sampleSegment(3);
  second.start = 2.5f;
  second.end = 4;
  second.text = " due";
  second.tokens = {1, 2};
  TranscriptionTimings timings;
  timings.pipelineStart = 100;
  timings.firstTokenTime = 100.5;
  timings.inputAudioSeconds = 10;
  timings.fullPipeline = 2;
  timings.decodingLoop = 1;
  timings.encoding = 0.5;
  timings.totalEncodingRuns = 1;
  timings.totalDecodingLoops = 50;
  timings.totalDecodingFallbacks = 2;
  timings.totalAudioProcessingRuns = 1;
  auto result = TranscriptionResult::make("", std::vector{first, second}, "en", timings);
  {
    testsupport::CapturedLogLines captured(Logging::LogLevel::info);
    // Segment lines are logged at debug level, so at info only the timing report is captured, as a
    // single multi-line entry.
    result->logSegments();  // debug lines: not emitted at info
    result->logTimings();
    ASSERT_EQ(captured.lines.size(), 1u);
    const std::string& report = captured.lines[0];
    EXPECT_EQ(report.substr(0, 32), "---- Transcription Timings ----\n");
    // Encoding is 0.5 s over one run, that is 500 ms per run, and 25% of the 2 s full pipeline.
    EXPECT_NE(report.find("\nEncoding:              500.00 ms /      1 runs (  500.00 ms/run) 25.00%\n"),
              std::string::npos)
        << report;
    // Time to first token is firstTokenTime minus pipelineStart: 100.5 - 100 = 0.5 s.
    EXPECT_NE(report.find("\nTime to first token:           0.50 seconds\n"), std::string::npos);
    // The first segment's three tokens and the second's two give five in total.
    EXPECT_NE(report.find("\nTotal Tokens:                  5\n"), std::string::npos);
    EXPECT_NE(report.find("\nTokens per Second:             25.00 tok/s\n"), std::string::npos);
    // 2 s of pipeline over 10 s of audio gives 0.200, and the speed factor is its inverse, 5.000.
    EXPECT_NE(report.find("\nReal Time Factor:              0.200\nSpeed Factor:                  5.000\n"),
              std::string::npos);
    // The report ends without a newline, and its last line shows the fallback count with one
    // decimal.
    EXPECT_EQ(report.substr(report.rfind('\n') + 1), "Fallbacks:                     2.0");
  }
  {
    testsupport::CapturedLogLines captured(Logging::LogLevel::debug);
    result->logSegments();
    // Lines are numbered by position in the list, not by segment id (7 and 3). Times show two
    // decimals, and the text's own leading space follows the bracket's space.
    EXPECT_EQ(captured.lines, (std::vector<std::string>{"[Segment 0] [0.00 --> 2.50]  Ciao a tutti",
                                                        "[Segment 1] [2.50 --> 4.00]  due"}));
  }
  // A fresh record divides by zero without failing.
  auto fresh = TranscriptionResult::make()->timingsReport();
  // A fresh record has zero timings. The first-token time prints 0.00, Matrices Init reports 1
  // run, and its share of a zero full pipeline prints as nan.
  EXPECT_NE(fresh.find("Time to first token:           0.00 seconds"), std::string::npos);
  auto matrices = fresh.substr(fresh.find("Matrices Init:"));
  matrices = matrices.substr(0, matrices.find('\n'));
  EXPECT_EQ(matrices.substr(0, 64), "Matrices Init:           0.00 ms /      1 runs (    0.00 ms/run)");
  EXPECT_NE(matrices.find("nan%"), std::string::npos) << matrices;
}

TEST(DecodingFallbackVerdict, FirstApplicableRuleDecides) {
  DecodingOptions defaults;
  DecodingOptions none({.compressionRatioThreshold = std::nullopt,
                        .logProbThreshold = std::nullopt,
                        .noSpeechThreshold = std::nullopt});
  struct Row {
    const char* what;
    const DecodingOptions* options;
    bool firstTooLow;
    float noSpeech, ratio, logProb;
    std::optional<DecodingFallback> expected;
  };
  const float nan = std::nanf("");
  // The rules are checked in order. A too-low first token gives a fallback naming
  // firstTokenLogProbThreshold. Otherwise a no-speech probability above 0.6 gives a non-fallback
  // silence verdict, even with a high ratio and low log prob. Then comes a ratio above 2.4, then a
  // log prob below -1.0. Values equal to the thresholds, NaN figures and unset thresholds give no
  // verdict, so each comparison is strict and NaN fails it.
  const std::vector<Row> rows = {
      {"first token wins over ratio", &defaults, true, 0, 9, 0,
       DecodingFallback{true, "firstTokenLogProbThreshold"}},
      {"silence", &defaults, false, 0.7f, 9, -5, DecodingFallback{false, "silence"}},
      {"ratio", &defaults, false, 0, 2.5f, -5, DecodingFallback{true, "compressionRatioThreshold"}},
      {"log prob", &defaults, false, 0, 1, -1.5f, DecodingFallback{true, "logProbThreshold"}},
      {"equal to thresholds", &defaults, false, 0.6f, 2.4f, -1.0f, std::nullopt},
      {"undefined figures", &defaults, false, nan, nan, nan, std::nullopt},
      {"no thresholds", &none, false, 1, 100, -100, std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(DecodingFallback::make(*r.options, r.firstTooLow, r.noSpeech, r.ratio, r.logProb), r.expected)
        << r.what;
}

TEST(DecodingInputsReset, RewindsTheMasksToThePrefilledPrompt) {
  auto make = [] {
    return DecodingInputs(
        {}, ml::MultiArray({1}, ml::DataType::Int32), ml::MultiArray({1}, ml::DataType::Int32),
        ml::MultiArray({1, 4, 1, 8}, ml::DataType::Float16),
        ml::MultiArray({1, 4, 1, 8}, ml::DataType::Float16), ml::MultiArray({8, 6}, ml::DataType::Float16),
        ml::MultiArray({1, 8}, ml::DataType::Int32), ml::MultiArray({1, 8}, ml::DataType::Float16, -10000),
        ml::MultiArray({1, 4, 1, 8}, ml::DataType::Float16),
        ml::MultiArray({1, 4, 1, 8}, ml::DataType::Float16));
  };
  struct Row {
    int p, m;
    std::vector<double> padding, update;
  };
  const double x = -10000;
  // For prompt length p, the padding mask opens positions 0..p and leaves the rest at -10000,
  // while the update mask marks only position p. A p past the end marks the last position, and p =
  // -1 opens nothing. With the second argument at 224, only the 8 mask entries are written.
  const std::vector<Row> rows = {
      {3, 8, {0, 0, 0, 0, x, x, x, x}, {0, 0, 0, 1, 0, 0, 0, 0}},
      {0, 8, {0, x, x, x, x, x, x, x}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {9, 8, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1}},
      {-1, 8, {x, x, x, x, x, x, x, x}, {0, 0, 0, 0, 0, 0, 0, 0}},
      // A context longer than the masks writes nothing beyond them.
      {2, 224, {0, 0, 0, x, x, x, x, x}, {0, 0, 1, 0, 0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    auto inputs = make();
    // A stray mark at index 5 before each reset shows that reset clears earlier update marks.
    inputs.kvCacheUpdateMask().setLinear(5, 1);
    inputs.reset(row.p, row.m);
    std::vector<double> padding, update;
    for (int i = 0; i < 8; ++i) {
      padding.push_back(inputs.decoderKeyPaddingMask().getLinear(i));
      update.push_back(inputs.kvCacheUpdateMask().getLinear(i));
    }
    EXPECT_EQ(padding, row.padding) << row.p << "/" << row.m;
    EXPECT_EQ(update, row.update) << row.p << "/" << row.m;
    // cacheLength holds p exactly as given, even when p falls outside the masks (9 or -1).
    EXPECT_EQ(inputs.cacheLength().getLinear(0), row.p);
  }
  auto untouched = make();
  // With 0 as the second argument the masks keep their initial values, yet the cache length is
  // still set.
  untouched.reset(3, 0);
  EXPECT_EQ(untouched.cacheLength().getLinear(0), 3);
  EXPECT_EQ(untouched.decoderKeyPaddingMask().getLinear(0), -10000);
}

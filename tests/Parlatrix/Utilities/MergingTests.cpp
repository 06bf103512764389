/*
 * Checks how transcription results are combined: shifting chunk results onto one timeline, merging
 * several results into one, finding common word prefixes, and formatting segments. The helpers
 * build minimal segments and results with fixed timings, so every merged figure below traces back
 * to them. updateSeekOffsetsForResults changes the shared result objects in place, which is why
 * the tests read the originals after the call.
 */
#include <gtest/gtest.h>

#include "Parlatrix/Utilities/Logging.hpp"
#include "Parlatrix/Utilities/TranscriptionUtilities.hpp"

using namespace Parlatrix;

namespace {
// Builds a segment with seek 0 and text " t<id>". Words stay absent unless given.
TranscriptionSegment segment(int id, float start, float end,
                             std::optional<std::vector<WordTiming>> words = std::nullopt) {
  TranscriptionSegment s;
  s.id = id;
  s.seek = 0;
  s.start = start;
  s.end = end;
  s.text = " t" + std::to_string(id);
  s.words = std::move(words);
  return s;
}

// Each result reports 30 s of audio, 10 decoding loops, specialization time 5 and language "it".
// The first token comes one second after pipelineStart, and encoderLoadTime equals fullPipeline.
std::shared_ptr<TranscriptionResult> result(std::string text, std::vector<TranscriptionSegment> segments,
                                            double pipelineStart = 0, double fullPipeline = 0) {
  TranscriptionTimings t;
  t.pipelineStart = pipelineStart;
  t.firstTokenTime = pipelineStart + 1;
  t.fullPipeline = fullPipeline;
  t.inputAudioSeconds = 30;
  t.encoderLoadTime = fullPipeline;
  t.totalDecodingLoops = 10;
  t.encoderSpecializationTime = 5;
  return TranscriptionResult::make(std::move(text), std::move(segments), "it", t);
}

WordTiming word(std::string text, float start = 0) {
  return {std::move(text), {1}, start, start + 1, 0.5f};
}
}  // namespace

TEST(ChunkResults, ShiftedOntoTheWholeTimelineWithExactSampleOffsets) {
  auto first = result("a", {segment(0, 0, 2)});
  auto second = result("b", {segment(0, 1, 2, std::vector<WordTiming>{word(" x", 1)}),
                             segment(1, 2, 3, std::vector<WordTiming>{})});
  auto third = result("c", {segment(0, 0.5f, 1)});
  std::vector<Outcome<TranscriptionResultList>> chunked = {
      Outcome<TranscriptionResultList>::success({first}),
      Outcome<TranscriptionResultList>::failure(std::make_exception_ptr(std::runtime_error("boom"))),
      Outcome<TranscriptionResultList>::success({second}),
      Outcome<TranscriptionResultList>::success({third}),
  };
  // Each chunk's first field is its start in samples, and entry i belongs to outcome i. The 100
  // belongs to the failed outcome and is never applied.
  std::vector<AudioChunk> chunks = {{0, {}}, {100, {}}, {480000, {}}, {251, {}}};
  std::vector<std::string> lines;
  // Debug level plus a callback capture the failure line. Both are reset afterwards because
  // logging is global.
  Logging::shared().setLogLevel(Logging::LogLevel::debug);
  Logging::shared().setLoggingCallback([&](const std::string& l) { lines.push_back(l); });
  auto shifted = updateSeekOffsetsForResults(chunked, chunks);
  Logging::shared().setLoggingCallback({});
  Logging::shared().setLogLevel(Logging::LogLevel::none);

  // The failed outcome is logged by its index and dropped, leaving three results.
  ASSERT_EQ(shifted.size(), 3u);
  EXPECT_EQ(shifted[0], first);  // the same objects, changed in place
  EXPECT_EQ(lines, std::vector<std::string>{"Error transcribing chunk 1: boom"});
  EXPECT_EQ(first->seekTime(), 0.0f);
  EXPECT_EQ(first->segments()[0].start, 0.0f);
  auto s = second->segments();
  // 480000 samples at 16 kHz is 30 s, so start 1 becomes 31 and word times shift by the same
  // amount. seek takes the sample count itself.
  EXPECT_EQ(second->seekTime(), 30.0f);
  EXPECT_EQ(s[0].seek, 480000);
  EXPECT_EQ(s[0].start, 31.0f);
  EXPECT_EQ((*s[0].words)[0].start, 31.0f);
  EXPECT_TRUE(s[1].words->empty());
  // 251 samples move seek by exactly 251, never one short.
  EXPECT_EQ(third->segments()[0].seek, 251);
  // The start shifts by 251/16000 s.
  EXPECT_FLOAT_EQ(third->segments()[0].start, 0.5f + 251.0f / 16000.0f);

  EXPECT_TRUE(updateSeekOffsetsForResults({}, {}).empty());
  // An entry without its chunk is skipped, not read out of bounds.
  EXPECT_TRUE(updateSeekOffsetsForResults({Outcome<TranscriptionResultList>::success({first})}, {}).empty());
  // Converting the offset in seconds back to samples still gives exactly 251.
  EXPECT_EQ(updateSegmentTimings(segment(0, 0, 1), 251.0f / 16000.0f).seek, 251);
}

TEST(MergingResults, TextsSegmentsLanguageAndTimings) {
  // An empty list gives an empty English result with zero timings and no seek time.
  auto empty = mergeTranscriptionResults({});
  EXPECT_EQ(empty->text(), "");
  EXPECT_TRUE(empty->segments().empty());
  EXPECT_EQ(empty->language(), "en");
  EXPECT_EQ(empty->timings().fullPipeline, 0);
  EXPECT_EQ(empty->timings().pipelineStart, 0);
  EXPECT_EQ(empty->seekTime(), std::nullopt);

  auto a = result("first", {segment(0, 0, 1), segment(1, 1, 2)}, 100, 10);
  auto b = result("second", {segment(0, 0, 1), segment(1, 1, 2)}, 102, 10);
  // The null entry is skipped. Segment ids are renumbered 0 to 3 across both inputs, and the
  // language comes from the results ("it").
  auto merged = mergeTranscriptionResults({a, nullptr, b});
  EXPECT_EQ(merged->text(), "first  second");
  std::vector<int> ids;
  for (const auto& s : merged->segments()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(merged->language(), "it");
  auto t = merged->timings();
  // fullPipeline is the time covered by at least one run: [100,110] and [102,112] overlap into
  // 100..112, which is 12 s.
  EXPECT_EQ(t.fullPipeline, 12);  // ran side by side
  // Start and first token are the earliest values. Audio seconds and decoding loops are summed
  // (30+30, 10+10), encoder load is not summed, and specialization comes out as 0.
  EXPECT_EQ(t.pipelineStart, 100);
  EXPECT_EQ(t.firstTokenTime, 101);
  EXPECT_EQ(t.inputAudioSeconds, 60);
  EXPECT_EQ(t.encoderLoadTime, 10);
  EXPECT_EQ(t.totalDecodingLoops, 20);
  EXPECT_EQ(t.encoderSpecializationTime, 0);
  EXPECT_EQ(a->segments()[1].id, 1);  // inputs unchanged

  // Back-to-back runs [100,110] and [110,120] cover 20 s. Runs far apart, [100,110] and [200,210],
  // also give 20, not the 110 s from first start to last end.
  EXPECT_EQ(
      mergeTranscriptionResults({result("", {}, 100, 10), result("", {}, 110, 10)})->timings().fullPipeline,
      20);
  EXPECT_EQ(
      mergeTranscriptionResults({result("", {}, 100, 10), result("", {}, 200, 10)})->timings().fullPipeline,
      20);
  // When a word list is passed, the merged text is built from those words instead of the results'
  // texts.
  EXPECT_EQ(mergeTranscriptionResults({a, b}, std::vector<WordTiming>{word(" Ciao"), word(" a")})->text(),
            " Ciao a");
}

TEST(WordLists, CommonPrefixIgnoresCasePunctuationAndHyphens) {
  std::vector<WordTiming> a = {word(" Hello,"), word(" well-known"), word(" Friend"), word(" A")};
  std::vector<WordTiming> b = {word("hello", 5), word(" Well known "), word(" friend!"), word(" B")};
  // Words are compared in normalized form, so the first three pairs match and "A" against "B" ends
  // the prefix.
  auto prefix = findLongestCommonPrefix(a, b);
  ASSERT_EQ(prefix.size(), 3u);
  EXPECT_EQ(prefix[0].start, 5);  // taken from the second list
  // The different suffix is the rest of the second list after the common prefix. With no common
  // prefix it is the whole second list.
  EXPECT_EQ(findLongestDifferentSuffix(a, b), std::vector<WordTiming>{word(" B")});
  std::vector<WordTiming> other = {word(" Nope")};
  EXPECT_TRUE(findLongestCommonPrefix(other, b).empty());
  EXPECT_EQ(findLongestDifferentSuffix(other, b), b);
}

TEST(FormattingSegments, TwoDecimalTimestamps) {
  auto s = segment(0, 0, 2.5f);
  s.text = " hi";
  // With timestamps each line is "[start --> end] " followed by the text, which keeps its own
  // leading space. Without timestamps only the text is written.
  EXPECT_EQ(formatSegments({s}, true), std::vector<std::string>{"[0.00 --> 2.50]  hi"});
  EXPECT_EQ(formatSegments({s}), std::vector<std::string>{" hi"});
}

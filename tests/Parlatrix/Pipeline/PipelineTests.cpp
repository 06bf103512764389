/*
 * End-to-end tests of the transcription engine against a scripted decoder served from a fake hub:
 * set-up and download, every transcribe entry point, batch ordering, VAD chunking, cancellation
 * and progress, concurrent loading, fallbacks and seek edge cases. scriptedSegments and
 * scriptedText rebuild what the "speech" script should produce for a given sample count, and
 * expectSegments compares results against them. PipelineTest builds the hub on first use and
 * creates each engine from its config, so engines in one test share one hub and one download
 * folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "Parlatrix/Core/Audio/EnergyVAD.hpp"
#include "Parlatrix/Core/Audio/VADAudioChunker.hpp"
#include "Parlatrix/Core/SegmentSeeker.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/ResultWriting.hpp"
#include "Platform/Foundation/Json.hpp"
#include "tests/Parlatrix/Pipeline/PipelineFixture.hpp"

using namespace Parlatrix;
using namespace pipelinetest;

namespace {

// One expected segment: seek is the window's starting sample, start and end are seconds on the
// whole timeline, and text is matched as a substring.
struct ExpectedSegment {
  std::int64_t seek;
  float start, end;
  const char* text;
};

// The "speech" script: every window yields " Hello world" 0.0-1.0 and " How are you" 1.0-2.5 after its
// start, and the next window starts 2.5 s later, as long as more than one second is left.
std::vector<ExpectedSegment> scriptedSegments(std::int64_t sampleCount, std::int64_t offset = 0) {
  std::vector<ExpectedSegment> out;
  // Worked example for 96000 samples (6 s): seeks 0 and 40000 are below 96000 - 16000 = 80000 and
  // 80000 is not, so two windows and four segments: 0-1, 1-2.5, 2.5-3.5 and 3.5-5 s. offset shifts
  // both seek and times for a chunk that starts later.
  for (std::int64_t seek = 0; seek < sampleCount - rate; seek += 40000) {
    const float t = static_cast<float>(offset + seek) / rate;
    out.push_back({offset + seek, t, t + 1.0f, " Hello world"});
    out.push_back({offset + seek, t + 1.0f, t + 2.5f, " How are you"});
  }
  return out;
}

void expectSegments(const std::vector<TranscriptionSegment>& actual,
                    const std::vector<ExpectedSegment>& expected) {
  // ASSERT stops the test on a count mismatch, so the loop never indexes past the shorter vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].seek, expected[i].seek) << i;
    EXPECT_NEAR(actual[i].start, expected[i].start, 1e-3) << i;
    EXPECT_NEAR(actual[i].end, expected[i].end, 1e-3) << i;
    // Substring match, so characters around the scripted words in a segment's text do not fail the
    // check.
    EXPECT_NE(actual[i].text.find(expected[i].text), std::string::npos) << actual[i].text;
  }
}

// Window texts joined by single spaces without their leading spaces; scriptedText(2) is "Hello
// world How are you Hello world How are you".
std::string scriptedText(std::size_t windows) {
  std::string text;
  for (std::size_t i = 0; i < windows; ++i) text += std::string(i ? " " : "") + "Hello world How are you";
  return text;
}

class PipelineTest : public ::testing::Test {
 protected:
  // The hub is built on the first call with that call's script and then reused, so a later script
  // argument is ignored; every call returns a new engine sharing the one download folder.
  std::shared_ptr<Parlatrix::Parlatrix> engine(const std::string& script = "speech") {
    if (!hub) hub = std::make_unique<PipelineHub>(script);
    return Parlatrix::Parlatrix::create(hub->config(downloads.path()));
  }
  std::unique_ptr<PipelineHub> hub;
  foundation::TemporaryDirectory downloads{"pipeline-downloads"};
};

TEST_F(PipelineTest, SetsUpFromTheHubAndTranscribesThroughEveryEntryPoint) {
  auto p = engine();
  // Set-up downloads the OpenAI folder of the two that end in the variant, and loads nothing yet.
  EXPECT_EQ(p->modelFolder(),
            downloads.path() / "models" / "corvaneco" / "parlatrix-coreml" / "openai_whisper-pipeline");
  EXPECT_EQ(p->modelState(), ModelState::unloaded);
  EXPECT_FALSE(std::filesystem::exists(downloads.path() / "models" / "corvaneco" / "parlatrix-coreml" /
                                       "distil_whisper-pipeline"));

  const auto audio = speechLike(6.0);
  std::vector<std::vector<TranscriptionSegment>> windows;
  const auto results =
      p->transcribe(std::span<const float>(audio), DecodingOptions(), {},
                    [&](const std::vector<TranscriptionSegment>& s) { windows.push_back(s); });
  EXPECT_EQ(p->modelState(), ModelState::loaded);
  EXPECT_EQ(p->modelVariant(), ModelVariant::base);
  ASSERT_EQ(results.size(), 1u);
  const auto& result = *results[0];
  EXPECT_EQ(result.text(), scriptedText(2));
  EXPECT_EQ(result.language(), "en");
  expectSegments(result.segments(), scriptedSegments(96000));
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(result.timings().totalDecodingWindows, 2);
  EXPECT_EQ(result.timings().totalEncodingRuns, 2);
  EXPECT_EQ(result.timings().totalDecodingFallbacks, 0);
  EXPECT_NEAR(result.timings().inputAudioSeconds, 6.0, 1e-9);

  // The same audio as a file, with the state callback around it.
  const auto wav = downloads.path() / "speech.wav";
  writeWav(wav, audio);
  std::vector<TranscriptionState> states;
  p->setTranscriptionStateCallback([&](TranscriptionState s) { states.push_back(s); });
  // From a file the state callback is expected to report converting, transcribing and finished in
  // that order, and audio loading time is recorded.
  const auto fromFile = p->transcribeFirst(wav.string());
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(fromFile->text(), scriptedText(2));
  expectSegments(fromFile->segments(), scriptedSegments(96000));
  EXPECT_GT(fromFile->timings().audioLoading, 0);
  EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio,
                                                     TranscriptionState::transcribing,
                                                     TranscriptionState::finished}));

  // A batch of two arrays and a missing file: outcomes in input order.
  states.clear();
  const auto batch =
      p->transcribeWithResults(std::vector<std::string>{wav.string(), "/no/such.wav", wav.string()});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(batch[0].isSuccess());
  EXPECT_FALSE(batch[1].isSuccess());
  EXPECT_NE(batch[1].errorDescription().find("/no/such.wav"), std::string::npos);
  ASSERT_TRUE(batch[2].isSuccess());
  EXPECT_EQ(batch[2].value().at(0)->text(), scriptedText(2));
  EXPECT_EQ(states.size(), 3u);

  // Written as JSON, SRT and WebVTT.
  const auto out = downloads.path().string();
  // JSON holds the four segments; SRT numbers cues from 1, so cue 2 is the 1.0-2.5 s segment,
  // while WebVTT writes mm:ss.mmm and 2.5-3.5 s is the third segment.
  const auto json = WriteJSON(out).write(result, "result");
  ASSERT_TRUE(json.isSuccess()) << json.errorDescription();
  const auto parsed = foundation::parseJson(foundation::readFile(downloads.path() / "result.json"));
  EXPECT_EQ(parsed.at("text"), scriptedText(2));
  EXPECT_EQ(parsed.at("segments").size(), 4u);
  ASSERT_TRUE(WriteSRT(out).write(result, "result").isSuccess());
  const auto srt = foundation::readFile(downloads.path() / "result.srt");
  EXPECT_NE(srt.find("2\n00:00:01,000 --> 00:00:02,500\n"), std::string::npos) << srt;
  EXPECT_NE(srt.find("How are you"), std::string::npos);
  ASSERT_TRUE(WriteVTT(out).write(result, "result").isSuccess());
  const auto vtt = foundation::readFile(downloads.path() / "result.vtt");
  EXPECT_EQ(vtt.rfind("WEBVTT", 0), 0u);
  EXPECT_NE(vtt.find("00:02.500 --> 00:03.500\n"), std::string::npos) << vtt;
}

TEST_F(PipelineTest, BatchesRunInOrderAndLongAudioIsChunkedAtSilences) {
  auto p = engine();
  // 8.5 s is 136000 samples, so scriptedSegments gives three windows, at seeks 0, 40000 and 80000,
  // all below 120000.
  const auto shortAudio = speechLike(6.0), longer = speechLike(8.5);
  // Two workers for a batch of three; outcomes are still expected in input order, and progress is
  // expected to report window ids 0, 1 and 2 and no others.
  DecodingOptions batchOptions({.concurrentWorkerCount = 2});
  std::mutex mutex;
  std::set<int> windowIds;
  const auto outcomes = p->transcribeWithOptions(
      {shortAudio, longer, shortAudio}, {batchOptions, batchOptions, batchOptions}, std::nullopt,
      [&](const TranscriptionProgress& progress) -> std::optional<bool> {
        // The lock lets the callback run from several workers at once.
        std::lock_guard lock(mutex);
        windowIds.insert(progress.windowId);
        return std::nullopt;
      });
  ASSERT_EQ(outcomes.size(), 3u);
  expectSegments(outcomes[0].value().at(0)->segments(), scriptedSegments(96000));
  expectSegments(outcomes[1].value().at(0)->segments(), scriptedSegments(136000));
  expectSegments(outcomes[2].value().at(0)->segments(), scriptedSegments(96000));
  EXPECT_EQ(windowIds, (std::set<int>{0, 1, 2}));

  // 40 s with a pause in the middle: cut there, each chunk transcribed on the whole timeline.
  const auto audio = speechLike(40.0, {{17.0, 23.0}});
  const DecodingOptions options({.chunkingStrategy = ChunkingStrategy::vad});
  // Chunking is repeated here with EnergyVAD and a 480000-sample limit (30 s at 16 kHz), so the
  // expected segments can be rebuilt from each chunk's length and seekOffsetIndex.
  const auto chunks = VADAudioChunker(16000, std::make_shared<EnergyVAD>()).chunkAll(audio, 480000, &options);
  ASSERT_EQ(chunks.size(), 2u);
  std::vector<ExpectedSegment> expected;
  for (const auto& chunk : chunks) {
    const auto part =
        scriptedSegments(static_cast<std::int64_t>(chunk.audioSamples.size()), chunk.seekOffsetIndex);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  std::vector<TranscriptionSegment> reported;
  const auto results = p->transcribe(std::span<const float>(audio), options, {},
                                     [&](const std::vector<TranscriptionSegment>& s) {
                                       std::lock_guard lock(mutex);
                                       reported.insert(reported.end(), s.begin(), s.end());
                                     });
  // One result per chunk; concatenated in order their segments must match the rebuilt timeline.
  ASSERT_EQ(results.size(), 2u);
  std::vector<TranscriptionSegment> all;
  for (const auto& r : results) {
    const auto s = r->segments();
    all.insert(all.end(), s.begin(), s.end());
  }
  expectSegments(all, expected);
  // The caller's callback hears every window, on the whole timeline too.
  std::sort(reported.begin(), reported.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  expectSegments(reported, expected);
}

TEST_F(PipelineTest, CancellationStopsWithinAWindowAndProgressFinishesOnce) {
  auto p = engine();
  const auto audio = speechLike(20.0);

  auto progress = p->progress();
  std::atomic<int> finished{0};
  std::vector<double> fractions;
  // The observer records every fraction; exactly one 1.0 and a non-decreasing sequence are
  // expected.
  progress->setObserver([&](double f) {
    fractions.push_back(f);
    if (f == 1.0) ++finished;
  });
  p->transcribe(std::span<const float>(audio));
  EXPECT_EQ(finished.load(), 1);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_NE(p->progress(), progress);  // a finished parent is replaced

  foundation::CancellationToken token;
  int windows = 0;
  const auto before = p->progress();
  EXPECT_THROW(p->transcribe(
                   std::span<const float>(audio), DecodingOptions(), {},
                   [&](const std::vector<TranscriptionSegment>&) {
                     ++windows;
                     // Cancelling inside the first window's callback is expected to stop before a
                     // second window is reported and to raise CancellationError.
                     token.cancel();
                   },
                   &token),
               foundation::CancellationError);
  EXPECT_EQ(windows, 1);
  // A cancelled run also replaces the progress object.
  EXPECT_NE(p->progress(), before);
}

TEST_F(PipelineTest, ConcurrentTranscriptionsLoadOnceAndAFailedLoadCanBeRetried) {
  auto p = engine();
  std::atomic<int> loads{0};
  // Counts transitions into loading; three concurrent first calls must trigger a single load.
  p->setModelStateCallback([&](std::optional<ModelState>, ModelState state) {
    if (state == ModelState::loading) ++loads;
  });
  // 4 s is 64000 samples: seeks 0 and 40000 fall below 48000, so two windows, matching
  // scriptedText(2) below.
  const auto audio = speechLike(4.0);
  std::vector<std::future<TranscriptionResultList>> runs;
  // Three threads transcribe the still unloaded engine at once; each must get the full two-window
  // text.
  for (int i = 0; i < 3; ++i)
    runs.push_back(
        std::async(std::launch::async, [&] { return p->transcribe(std::span<const float>(audio)); }));
  for (auto& run : runs) EXPECT_EQ(run.get().at(0)->text(), scriptedText(2));
  EXPECT_EQ(loads.load(), 1);

  // A folder without its encoder: the load fails before touching a model and leaves a usable state.
  foundation::TemporaryDirectory folder("pipeline-partial");
  assembleModelFolder(folder.path(), "speech", /*withEncoder=*/false);
  ParlatrixConfig config = hub->config(downloads.path());
  config.modelFolder = folder.path().string();
  config.load = false;
  // load = false with a local modelFolder, so the missing encoder surfaces only at the first
  // transcribe.
  auto partial = Parlatrix::Parlatrix::create(config);
  try {
    partial->transcribe(std::span<const float>(audio));
    FAIL() << "loaded without an encoder";
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.errorCase(), WhisperError::Case::modelsUnavailable);
    EXPECT_EQ(e.message(), "Model file not found at " + (folder.path() / "AudioEncoder.mlmodelc").string());
  }
  // After the failure the state is unloaded again, so the same engine can retry once the encoder
  // is copied in.
  EXPECT_EQ(partial->modelState(), ModelState::unloaded);
  assembleModelFolder(folder.path(), "speech");
  EXPECT_EQ(partial->transcribe(std::span<const float>(audio)).at(0)->text(), scriptedText(2));
}

TEST_F(PipelineTest, FallbacksAreCountedAndStuckWindowsMoveOn) {
  // The "repetition" decoder takes effect only because this is the first engine() call in the
  // test.
  auto p = engine("repetition");
  // Every attempt repeats one token: three attempts per window, two retries counted per window.
  const auto audio = speechLike(35.0);
  std::vector<std::string> lines;
  std::mutex mutex;
  const auto result = p->transcribeFirst(
      std::span<const float>(audio), DecodingOptions({.temperatureFallbackCount = 2, .sampleLength = 40}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->timings().totalDecodingWindows, 2);
  // Two windows with two fallbacks each give 4.
  EXPECT_EQ(result->timings().totalDecodingFallbacks, 4);

  // A negative fallback count is rejected with WhisperError on the single-audio path.
  EXPECT_THROW(
      p->transcribe(std::span<const float>(audio), DecodingOptions({.temperatureFallbackCount = -1})),
      WhisperError);
  // In a batch, a negative worker count in the first options is expected to fail both entries,
  // including the one with default options.
  const auto negative = p->transcribeWithOptions(
      {audio, audio}, {DecodingOptions({.concurrentWorkerCount = -1}), DecodingOptions()});
  ASSERT_EQ(negative.size(), 2u);
  EXPECT_FALSE(negative[0].isSuccess());
  EXPECT_FALSE(negative[1].isSuccess());
}

TEST_F(PipelineTest, ASeekCapOfZeroStillAdvancesAndClipsPastTheEndAreClamped) {
  auto p = engine();
  const auto audio = speechLike(6.0);
  // maxWindowSeek 0 would pin the seek to the window start; the window moves on to its end instead.
  const auto pinned =
      p->transcribeFirst(std::span<const float>(audio), DecodingOptions({.maxWindowSeek = 0}));
  ASSERT_TRUE(pinned);
  // 6 s would otherwise take two windows, as in the other tests; here only one is counted.
  EXPECT_EQ(pinned->timings().totalDecodingWindows, 1);
  // Clip times beyond the audio: nothing is read outside the samples.
  const auto clipped = p->transcribeFirst(std::span<const float>(audio),
                                          DecodingOptions({.clipTimestamps = {2.5f, 60.0f, 90.0f}}));
  ASSERT_TRUE(clipped);
  expectSegments(clipped->segments(),
                 {{40000, 2.5f, 3.5f, " Hello world"}, {40000, 3.5f, 5.0f, " How are you"}});
}

// Judges the first window silent (as a high no-speech probability would) and the rest as the real seeker.
class FirstWindowSilentSeeker : public SegmentSeeker {
 public:
  // Delegates to the base seeker and then, for the window at seek 0 only, drops its segments while
  // keeping the returned seek point, so decoding moves on as usual.
  SeekResult findSeekPointAndSegments(const DecodingResult& result, const DecodingOptions& options,
                                      int allSegmentsCount, std::int64_t currentSeek,
                                      std::int64_t segmentSize, int sampleRate, int timeToken,
                                      int specialToken, const WhisperTokenizer& tokenizer) const override {
    auto answer =
        SegmentSeeker::findSeekPointAndSegments(result, options, allSegmentsCount, currentSeek, segmentSize,
                                                sampleRate, timeToken, specialToken, tokenizer);
    if (currentSeek == 0) answer.segments.reset();
    return answer;
  }
};

TEST_F(PipelineTest, AWindowAfterASilentOneDecodesFromThePrompt) {
  auto p = engine();
  // The custom seeker replaces the default one for this engine only.
  p->setSegmentSeeker(std::make_shared<FirstWindowSilentSeeker>());
  const auto audio = speechLike(6.0);
  const auto result = p->transcribeFirst(std::span<const float>(audio), DecodingOptions());
  ASSERT_TRUE(result);
  // Only the second window's segments remain and the text holds one window's words, so the window
  // after the silent one still decodes its full script.
  expectSegments(result->segments(),
                 {{40000, 2.5f, 3.5f, " Hello world"}, {40000, 3.5f, 5.0f, " How are you"}});
  EXPECT_EQ(result->text(), scriptedText(1));
}

}  // namespace

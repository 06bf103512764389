// How the engine reports what went wrong, and what it skips on purpose: silent windows, chunks and arrays
// that fail among good ones, cancellation, bad options and broken components at each stage of a window.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>

#include "Parlatrix/Core/Audio/AudioEncoder.hpp"
#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Audio/EnergyVAD.hpp"
#include "Parlatrix/Core/Audio/FeatureExtractor.hpp"
#include "Parlatrix/Core/Audio/VADAudioChunker.hpp"
#include "Parlatrix/Core/SegmentSeeker.hpp"
#include "Parlatrix/Core/TextDecoder.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "tests/Parlatrix/Pipeline/PipelineFixture.hpp"

using namespace Parlatrix;
using namespace pipelinetest;

namespace {

// An engine whose window runs can be made to fail, and which counts the runs of its batch runner.
class ObservedEngine : public Parlatrix::Parlatrix {
 public:
  using Parlatrix::Parlatrix;
  TranscriptionResultList runTranscribeTask(std::span<const float> audioArray,
                                            const std::optional<DecodingOptions>& decodeOptions,
                                            const TranscriptionCallback& callback,
                                            const SegmentDiscoveryCallback& segmentCallback,
                                            const foundation::CancellationToken* cancellation) override {
    if (beforeRun) beforeRun(audioArray);
    return Parlatrix::runTranscribeTask(audioArray, decodeOptions, callback, segmentCallback, cancellation);
  }
  std::vector<Outcome<TranscriptionResultList>> transcribeWithOptions(
      const std::vector<std::vector<float>>& audioArrays,
      const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
      const std::optional<std::vector<std::int64_t>>& seekOffsets = std::nullopt,
      const TranscriptionCallback& callback = {}, const foundation::CancellationToken* cancellation = nullptr,
      const SegmentDiscoveryCallback& segmentCallback = {}) override {
    ++batchRuns;
    auto outcomes = Parlatrix::transcribeWithOptions(audioArrays, decodeOptionsArray, seekOffsets, callback,
                                                     cancellation, segmentCallback);
    if (keptOutcomes && outcomes.size() > *keptOutcomes)
      outcomes.erase(outcomes.begin() + static_cast<std::ptrdiff_t>(*keptOutcomes), outcomes.end());
    return outcomes;
  }
  std::function<void(std::span<const float>)> beforeRun;  // may throw
  std::optional<std::size_t> keptOutcomes;  // a runner that answers for fewer arrays than it was given
  std::atomic<int> batchRuns{0};
};

class FailureReporting : public ::testing::Test {
 protected:
  std::shared_ptr<ObservedEngine> engine(const std::string& script = "speech") {
    hubs.push_back(std::make_unique<PipelineHub>(script));
    foundation::TemporaryDirectory& folder = *downloads.emplace_back(
        std::make_unique<foundation::TemporaryDirectory>("failure-reporting-downloads"));
    return Parlatrix::Parlatrix::create<ObservedEngine>(hubs.back()->config(folder.path()));
  }
  std::vector<std::unique_ptr<PipelineHub>> hubs;
  std::vector<std::unique_ptr<foundation::TemporaryDirectory>> downloads;
};

std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const WhisperError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("not an engine error: ") + e.what();
  }
  return "no error";
}

TEST_F(FailureReporting, SilentWindowsAreSkippedAndSpeechIsKept) {
  // 2 s of silence, then faint noise: the model hears no speech, yet invents unsure text, which the
  // default thresholds (no-speech 0.6, log-probability -1.0) leave out.
  std::vector<float> quiet(6 * rate, 0.0f);
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (std::size_t i = 2 * rate; i < quiet.size(); ++i) quiet[i] = noise(random);
  auto silent = engine("no-speech");
  const auto skipped = silent->transcribeFirst(std::span<const float>(quiet), DecodingOptions());
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->segments().empty());
  EXPECT_EQ(skipped->text(), "");
  EXPECT_EQ(skipped->timings().totalDecodingFallbacks, 0);  // silence needs no second attempt

  // Without a no-speech threshold the invented text comes through.
  const auto kept = silent->transcribeFirst(std::span<const float>(quiet),
                                            DecodingOptions({.noSpeechThreshold = std::nullopt}));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->segments().empty());

  // Speech: every segment kept, each with the window's (tiny) no-speech probability.
  const auto audio = speechLike(6.0);
  const auto speech = engine("speech")->transcribeFirst(std::span<const float>(audio), DecodingOptions());
  ASSERT_TRUE(speech);
  ASSERT_EQ(speech->segments().size(), 4u);
  for (const auto& segment : speech->segments()) EXPECT_LT(segment.noSpeechProb, 1e-6);
}

TEST_F(FailureReporting, ChunksThatFailAreReportedNotDropped) {
  auto p = engine();
  // 40 s with a pause in the middle: two chunks; the second starts in the pause.
  const auto audio = speechLike(40.0, {{17.0, 23.0}});
  const DecodingOptions options({.chunkingStrategy = ChunkingStrategy::vad});
  const auto chunks = VADAudioChunker(16000, std::make_shared<EnergyVAD>()).chunkAll(audio, 480000, &options);
  ASSERT_EQ(chunks.size(), 2u);
  const auto isSecond = [](std::span<const float> samples) {
    return samples.size() > 100 && samples[100] == 0;
  };

  // The second chunk fails: the first chunk's result, then a stand-in saying what failed where.
  p->beforeRun = [&](std::span<const float> samples) {
    if (isSecond(samples)) throw WhisperError::transcriptionFailed("the second chunk broke");
  };
  const auto partial = p->transcribe(std::span<const float>(audio), options);
  EXPECT_EQ(p->batchRuns.load(), 1);  // through the overridable batch runner
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_FALSE(partial[0]->failure());
  EXPECT_FALSE(partial[0]->segments().empty());
  ASSERT_TRUE(partial[1]->failure());
  EXPECT_NE(partial[1]->failure()->find("Chunk 1"), std::string::npos) << *partial[1]->failure();
  EXPECT_NE(partial[1]->failure()->find("the second chunk broke"), std::string::npos);
  EXPECT_TRUE(partial[1]->segments().empty());
  ASSERT_TRUE(partial[1]->seekTime());
  EXPECT_FLOAT_EQ(*partial[1]->seekTime(), static_cast<float>(chunks[1].seekOffsetIndex) / rate);

  // Every chunk fails: the call fails with the first chunk's error.
  p->beforeRun = [](std::span<const float>) { throw WhisperError::transcriptionFailed("nothing works"); };
  EXPECT_EQ(messageOf([&] { p->transcribe(std::span<const float>(audio), options); }), "nothing works");

  // Cancelled while the chunks run: the call is cancelled, whatever the first chunk brought.
  foundation::CancellationToken token;
  p->beforeRun = [&](std::span<const float> samples) {
    if (isSecond(samples)) token.cancel();
  };
  EXPECT_THROW(p->transcribe(std::span<const float>(audio), options, {}, {}, &token),
               foundation::CancellationError);
}

TEST_F(FailureReporting, AChunkTheBatchRunnerLeftWithoutAnOutcomeIsNamed) {
  auto p = engine();
  const auto audio = speechLike(40.0, {{17.0, 23.0}});  // two chunks
  const DecodingOptions options({.chunkingStrategy = ChunkingStrategy::vad});

  // A replacement runner that answers for the first chunk only: the second is a failure in its place.
  p->keptOutcomes = 1;
  const auto partial = p->transcribe(std::span<const float>(audio), options);
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_FALSE(partial[0]->failure());
  EXPECT_FALSE(partial[0]->segments().empty());
  ASSERT_TRUE(partial[1]->failure());
  EXPECT_NE(partial[1]->failure()->find("Chunk 1 ("), std::string::npos) << *partial[1]->failure();
  EXPECT_NE(partial[1]->failure()->find("returned 1 outcome for 2 chunks: no outcome for chunk 1"),
            std::string::npos)
      << *partial[1]->failure();

  // No answer at all: the call fails, naming both chunks.
  p->keptOutcomes = 0;
  EXPECT_EQ(messageOf([&] { p->transcribe(std::span<const float>(audio), options); }),
            "The batch runner returned 0 outcomes for 2 chunks: no outcome for chunks 0, 1");
}

TEST_F(FailureReporting, BatchesKeepEachArraysOutcomeAndFinishTheirProgressOnce) {
  auto p = engine();
  const auto audio = speechLike(3.0), longer = speechLike(3.5);
  const DecodingOptions one({.concurrentWorkerCount = 1});

  // One progress for the whole batch: it is neither finished nor replaced before the last array is done.
  std::mutex mutex;
  // Held, so that a replacement cannot come back at a freed one's address.
  std::set<std::shared_ptr<foundation::Progress>> seen;
  // Arrays whose callbacks saw the progress finished. Callbacks are delivered from the decoder's own queue,
  // so the last array's final ones may land after its last window completed the progress.
  std::set<int> finishedDuring;
  const auto outcomes =
      p->transcribeWithOptions({audio, audio, audio}, {one, one, one}, std::nullopt,
                               [&](const TranscriptionProgress& record) -> std::optional<bool> {
                                 std::lock_guard lock(mutex);
                                 const auto progress = p->progress();
                                 seen.insert(progress);
                                 if (progress->isFinished()) finishedDuring.insert(record.windowId);
                                 return std::nullopt;
                               });
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.isSuccess()) << outcome.errorDescription();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(finishedDuring.count(0) + finishedDuring.count(1), 0u);
  EXPECT_EQ(seen.count(p->progress()), 0u);  // finished at the end, and replaced

  // One failing array among good ones: its own failure, the others unaffected.
  p->beforeRun = [&](std::span<const float> samples) {
    if (samples.size() == longer.size()) throw WhisperError::transcriptionFailed("this one broke");
  };
  const auto mixed = p->transcribeWithOptions({audio, longer, audio}, {one, one, one});
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_TRUE(mixed[0].isSuccess());
  EXPECT_EQ(mixed[1].errorDescription(), "this one broke");
  ASSERT_TRUE(mixed[2].isSuccess());
  EXPECT_EQ(mixed[2].value().at(0)->segments().size(), 2u);

  // Lists that do not pair up: one failure saying which.
  const auto unbalanced = p->transcribeWithOptions({audio, audio}, {one});
  ASSERT_EQ(unbalanced.size(), 1u);
  EXPECT_EQ(unbalanced[0].errorDescription(),
            "The number of audio arrays and decoding options must be balanced.");
  const auto offsets = p->transcribeWithOptions({audio, audio}, {one, one}, std::vector<std::int64_t>{0});
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].errorDescription(),
            "The number of audio arrays and seek offset indexes must be balanced.");
}

TEST_F(FailureReporting, AWindowNeedsMoreThanItsClipMargin) {
  auto p = engine();
  struct Case {
    std::size_t samples;
    int windows;
  };
  // The last second of a clip is not decoded on its own: 16 000 samples give no window, one more gives one.
  for (const auto& c : std::vector<Case>{{0, 0}, {16000, 0}, {16001, 1}}) {
    const auto audio = speechLike(static_cast<double>(c.samples) / rate);
    ASSERT_EQ(audio.size(), c.samples);
    const auto result = p->transcribeFirst(std::span<const float>(audio), DecodingOptions());
    ASSERT_TRUE(result) << c.samples;
    EXPECT_EQ(result->timings().totalDecodingWindows, c.windows) << c.samples;
    EXPECT_EQ(result->timings().totalEncodingRuns, c.windows) << c.samples;
    EXPECT_EQ(result->segments().empty(), c.windows == 0) << c.samples;
  }

  // Without a margin one second is a window of its own.
  const auto second = speechLike(1.0);
  const auto unmargined =
      p->transcribeFirst(std::span<const float>(second), DecodingOptions({.windowClipTime = 0}));
  ASSERT_TRUE(unmargined);
  EXPECT_EQ(unmargined->timings().totalDecodingWindows, 1);

  // Clips [2, 5] and [10, end) of 20 s: 18 s counted as input, and every segment inside a clip.
  const auto twenty = speechLike(20.0);
  const auto clipped =
      p->transcribeFirst(std::span<const float>(twenty), DecodingOptions({.clipTimestamps = {2, 5, 10}}));
  ASSERT_TRUE(clipped);
  EXPECT_DOUBLE_EQ(clipped->timings().inputAudioSeconds, 18.0);
  ASSERT_FALSE(clipped->segments().empty());
  for (const auto& segment : clipped->segments()) {
    const bool inFirst = segment.start >= 2 - 1e-3 && segment.end <= 5 + 1e-3;
    const bool inSecond = segment.start >= 10 - 1e-3 && segment.end <= 20 + 1e-3;
    EXPECT_TRUE(inFirst || inSecond) << segment.start << " - " << segment.end;
  }

  // A clip margin that is negative or not a number is refused by value.
  const auto audio = speechLike(3.0);
  for (const float margin : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    const auto message = messageOf(
        [&] { p->transcribe(std::span<const float>(audio), DecodingOptions({.windowClipTime = margin})); });
    EXPECT_NE(message.find("window clip time"), std::string::npos) << message;
  }
}

TEST_F(FailureReporting, AFileSaysHowFarItGotAndAMissingTokenizerStopsBeforeAnyWork) {
  auto p = engine();
  std::vector<TranscriptionState> states;
  p->setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });
  const foundation::TemporaryDirectory folder("failure-reporting-files");
  const auto wav = folder.path() / "speech.wav";
  writeWav(wav, speechLike(3.0));
  using enum TranscriptionState;

  // A file that is not there: it was being converted, and nothing else happened; the time it took is told.
  const std::string missing = (folder.path() / "missing.wav").string();
  std::vector<std::string> lines;
  std::mutex linesMutex;
  Logging::shared().setLogLevel(Logging::LogLevel::debug);
  Logging::shared().setLoggingCallback([&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });
  EXPECT_EQ(messageOf([&] { p->transcribe(missing); }), "Resource path does not exist " + missing);
  Logging::shared().setLoggingCallback({});
  Logging::shared().setLogLevel(Logging::LogLevel::none);
  EXPECT_EQ(states, (std::vector<TranscriptionState>{convertingAudio}));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Audio loading and convert time: ") != std::string::npos;
  }));

  // A file that loads but cannot be transcribed: converted, transcribed, finished, then the error.
  states.clear();
  p->beforeRun = [](std::span<const float>) { throw WhisperError::transcriptionFailed("the window broke"); };
  EXPECT_EQ(messageOf([&] { p->transcribe(wav.string()); }), "the window broke");
  EXPECT_EQ(states, (std::vector<TranscriptionState>{convertingAudio, transcribing, finished}));
  p->beforeRun = nullptr;

  // Without a tokenizer no task is built and the progress is left as it was.
  p->loadModels();
  p->setTokenizer(nullptr);
  const auto progress = p->progress();
  const auto total = progress->totalUnitCount();
  const auto audio = speechLike(3.0);
  EXPECT_EQ(messageOf([&] { p->transcribe(std::span<const float>(audio)); }), "Tokenizer is unavailable");
  EXPECT_EQ(p->progress(), progress);
  EXPECT_EQ(progress->totalUnitCount(), total);
}

TEST_F(FailureReporting, OnlyAudioLongerThanOneWindowIsChunked) {
  auto p = engine();
  const DecodingOptions options({.chunkingStrategy = ChunkingStrategy::vad});
  // Exactly one window is transcribed as it is; one sample more goes through the chunker and the batch
  // runner.
  for (const std::size_t samples : {std::size_t{480000}, std::size_t{480001}}) {
    const auto audio = speechLike(static_cast<double>(samples) / rate);
    ASSERT_EQ(audio.size(), samples);
    p->batchRuns = 0;
    const auto results = p->transcribe(std::span<const float>(audio), options);
    ASSERT_FALSE(results.empty()) << samples;
    EXPECT_FALSE(results.front()->segments().empty()) << samples;
    EXPECT_EQ(p->batchRuns.load(), samples > 480000 ? 1 : 0) << samples;
  }
}

// Components that fail at one stage of a window.
class NoWindow : public AudioProcessor {
 public:
  std::optional<ml::MultiArray> padOrTrim(std::span<const float>, std::int64_t, std::int64_t) override {
    return std::nullopt;
  }
};
class MelStage : public FeatureExtractor {
 public:
  explicit MelStage(std::function<std::optional<ml::MultiArray>()> answer, std::optional<int> window = {})
      : answer_(std::move(answer)), window_(window) {}
  std::optional<ml::MultiArray> logMelSpectrogram(const ml::FeatureValue&,
                                                  const foundation::CancellationToken*) override {
    return answer_();
  }
  std::optional<int> windowSamples() const override {
    return window_ ? window_ : FeatureExtractor::windowSamples();
  }

 private:
  std::function<std::optional<ml::MultiArray>()> answer_;
  std::optional<int> window_;
};
class NoEncoding : public AudioEncoder {
 public:
  std::optional<ml::MultiArray> encodeFeatures(const ml::MultiArray&,
                                               const foundation::CancellationToken*) override {
    return std::nullopt;
  }
};
class NoWords : public SegmentSeeker {
 public:
  std::vector<TranscriptionSegment> addWordTimestamps(const std::vector<TranscriptionSegment>&,
                                                      const ml::MultiArray&, const WhisperTokenizer&,
                                                      std::int64_t, std::int64_t, std::string_view,
                                                      std::string_view, float, const DecodingOptions&,
                                                      const TranscriptionTimings&) const override {
    throw WhisperError::segmentingFailed("no words today");
  }
};

TEST_F(FailureReporting, EachStageOfAWindowReportsItsOwnFailure) {
  const auto audio = speechLike(3.0);
  struct Case {
    const char* name;
    std::function<void(Parlatrix::Parlatrix&)> breakIt;
    DecodingOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no samples", [](auto& p) { p.setAudioProcessor(std::make_shared<NoWindow>()); }, DecodingOptions(),
       "Audio samples are nil"},
      {"no mel",
       [](auto& p) { p.setFeatureExtractor(std::make_shared<MelStage>([] { return std::nullopt; })); },
       DecodingOptions(), "Mel output is nil"},
      {"a failing mel passes its error on",
       [](auto& p) {
         p.setFeatureExtractor(std::make_shared<MelStage>([]() -> std::optional<ml::MultiArray> {
           throw WhisperError::audioProcessingFailed("mel broke");
         }));
       },
       DecodingOptions(), "mel broke"},
      {"a mel model without a fixed window",
       [](auto& p) { p.setFeatureExtractor(std::make_shared<MelStage>([] { return std::nullopt; }, -1)); },
       DecodingOptions(), "The feature extractor's window holds -1 samples"},
      {"no encoding", [](auto& p) { p.setAudioEncoder(std::make_shared<NoEncoding>()); }, DecodingOptions(),
       "Encoder output is nil"},
      {"word timings fail", [](auto& p) { p.setSegmentSeeker(std::make_shared<NoWords>()); },
       DecodingOptions({.wordTimestamps = true}), "no words today"},
  };
  for (const auto& c : cases) {
    auto p = engine();
    c.breakIt(*p);
    const auto message = messageOf([&] { p->transcribe(std::span<const float>(audio), c.options); });
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name << ": " << message;
  }
}

// A decoder whose language detection fails.
class NoLanguage : public TextDecoder {
 public:
  DecodingResult detectLanguage(const ml::MultiArray&, DecodingInputsType&, TokenSampling&,
                                const DecodingOptions&, float) override {
    throw std::runtime_error("the model said nothing");
  }
};

TEST_F(FailureReporting, LanguageDetectionSaysWhyItCannotAnswer) {
  const auto audio = speechLike(3.0);
  // An English-only model is refused before anything else is looked at, the tokenizer included.
  auto english = engine();
  english->loadModels();
  english->textDecoder()->setIsModelMultilingual(false);
  english->setTokenizer(nullptr);
  EXPECT_EQ(messageOf([&] { english->detectLangauge(std::span<const float>(audio)); }),
            "Language detection not supported for this model");

  // A decoder failure is the engine's own error, whatever the decoder threw.
  auto failing = engine();
  failing->setTextDecoder(std::make_shared<NoLanguage>());
  EXPECT_EQ(messageOf([&] { failing->detectLangauge(std::span<const float>(audio)); }),
            "Language detection failed");
}

}  // namespace

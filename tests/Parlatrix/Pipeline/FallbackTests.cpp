// Temperature fallback of one window and the finalisation of a run, through the engine's real models. The
// decoder's verdicts and language detections are scripted around the real text decoder: no small model
// asks for fallback on chosen attempts or fails a detection on cue.
#include <gtest/gtest.h>

#include "Parlatrix/Core/Text/GreedyTokenSampler.hpp"
#include "Parlatrix/Core/TranscribeTask.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "tests/Parlatrix/Pipeline/PipelineFixture.hpp"

using namespace Parlatrix;
using namespace pipelinetest;

namespace {

// The engine's decoder with the verdict of each attempt and the outcome of each language detection given
// in advance; it records what every attempt was handed.
class ScriptedVerdicts final : public TextDecoding {
 public:
  // Wraps the real decoder, forwarding everything except the multilingual flag, `decodeText` and
  // `detectLanguage`. Verdicts are read by attempt number and detections by call number, both
  // counted from zero over this object's whole life.
  ScriptedVerdicts(std::shared_ptr<TextDecoding> inner, bool multilingual,
                   std::vector<std::optional<DecodingFallback>> verdicts,
                   std::vector<std::optional<std::string>> detections)
      : inner_(std::move(inner)),
        multilingual_(multilingual),
        verdicts_(std::move(verdicts)),
        detections_(std::move(detections)) {}

  // What one `decodeText` call was given; -1 marks a value that was never filled in.
  struct Attempt {
    float temperature = -1;
    std::optional<std::string> language;
    std::int64_t cacheLengthAtStart = -1;
  };
  // Grows by one for each `decodeText` call, in call order.
  std::vector<Attempt> attempts;
  // Counts every detection call, including those that throw.
  int detectionCalls = 0;
  // Mutable because `prefillDecoderInputs` is const but still has to be counted.
  mutable int prefills = 0;

  std::shared_ptr<const WhisperTokenizer> tokenizer() const override { return inner_->tokenizer(); }
  void setTokenizer(std::shared_ptr<const WhisperTokenizer> t) override {
    inner_->setTokenizer(std::move(t));
  }
  std::shared_ptr<WhisperMLModel> prefillData() const override { return inner_->prefillData(); }
  void setPrefillData(std::shared_ptr<WhisperMLModel> p) override { inner_->setPrefillData(std::move(p)); }
  // Held locally so that a case can act as an English-only or a multilingual model without
  // changing the shared real decoder.
  bool isModelMultilingual() const override { return multilingual_; }
  void setIsModelMultilingual(bool multilingual) override { multilingual_ = multilingual; }
  std::vector<std::shared_ptr<const LogitsFiltering>> logitsFilters() const override {
    return inner_->logitsFilters();
  }
  void setLogitsFilters(std::vector<std::shared_ptr<const LogitsFiltering>> f) override {
    inner_->setLogitsFilters(std::move(f));
  }
  bool supportsWordTimestamps() const override { return inner_->supportsWordTimestamps(); }
  std::optional<int> logitsSize() const override { return inner_->logitsSize(); }
  std::optional<int> kvCacheEmbedDim() const override { return inner_->kvCacheEmbedDim(); }
  std::optional<int> kvCacheMaxSequenceLength() const override { return inner_->kvCacheMaxSequenceLength(); }
  std::optional<int> windowSize() const override { return inner_->windowSize(); }
  std::optional<int> embedSize() const override { return inner_->embedSize(); }
  std::optional<ml::DataType> inputDataType(std::string_view name) const override {
    return inner_->inputDataType(name);
  }
  TextDecoderMultiArrayOutputType predictLogits(const TextDecoderMultiArrayInputType& input) const override {
    return inner_->predictLogits(input);
  }
  std::shared_ptr<DecodingInputs> prepareDecoderInputs(const std::vector<int>& prompt) const override {
    return inner_->prepareDecoderInputs(prompt);
  }
  DecodingInputsType& prefillDecoderInputs(DecodingInputsType& inputs,
                                           const std::optional<DecodingOptions>& options) const override {
    // Counts both the run's first prefill and any re-prefill after a detection, which is what a
    // case's `prefills` field is checked against.
    ++prefills;
    return inner_->prefillDecoderInputs(inputs, options);
  }
  std::optional<DecodingCache> prefillKVCache(const ml::MultiArray& task,
                                              const ml::MultiArray& language) const override {
    return inner_->prefillKVCache(task, language);
  }

  DecodingResult decodeText(const ml::MultiArray& encoderOutput, DecodingInputsType& inputs,
                            TokenSampling& sampler, const DecodingOptions& options,
                            const TranscriptionCallback& callback,
                            const foundation::CancellationToken* cancellation) override {
    Attempt attempt;
    // The reference cast throws `std::bad_cast` if the engine passes any sampler other than the
    // greedy one.
    attempt.temperature = dynamic_cast<GreedyTokenSampler&>(sampler).temperature();
    attempt.language = options.language;
    // The cache length before decoding begins; the test requires every attempt to start from the
    // same length, so a retry must rewind whatever the previous attempt decoded.
    attempt.cacheLengthAtStart = static_cast<std::int64_t>(inputs.cacheLength().getLinear(0));
    const std::size_t index = attempts.size();
    attempts.push_back(attempt);
    DecodingResult result =
        inner_->decodeText(encoderOutput, inputs, sampler, options, callback, cancellation);
    // Only the fallback verdict is scripted, while the text still comes from the real model. Any
    // attempt beyond the script gets no verdict and is accepted: two scripted fallbacks mean
    // attempts 0 and 1 retry and attempt 2 is kept.
    result.fallback = index < verdicts_.size() ? verdicts_[index] : std::nullopt;
    return result;
  }

  // The inner decoder is never asked, so no model runs. A missing outcome, or a call past the end
  // of the script, throws, which stands for a failed detection.
  DecodingResult detectLanguage(const ml::MultiArray&, DecodingInputsType&, TokenSampling&,
                                const DecodingOptions&, float) override {
    const std::size_t index = static_cast<std::size_t>(detectionCalls++);
    const auto outcome = index < detections_.size() ? detections_[index] : std::nullopt;
    if (!outcome) throw std::runtime_error("no language found");
    DecodingResult detected;
    detected.language = *outcome;
    return detected;
  }

 private:
  std::shared_ptr<TextDecoding> inner_;
  bool multilingual_;
  std::vector<std::optional<DecodingFallback>> verdicts_;
  std::vector<std::optional<std::string>> detections_;
};

// Returns the captured messages that begin with `start`, in the order they were logged.
std::vector<std::string> messages(const foundation::CapturingLogSink& sink, std::string_view start) {
  std::vector<std::string> out;
  for (const auto& record : sink.records())
    if (record.message.starts_with(start)) out.push_back(record.message);
  return out;
}

// A verdict that asks for another attempt; the "silence is accepted" case shows that `false` means
// the attempt is kept.
DecodingFallback fallback(const char* reason) {
  return DecodingFallback{true, reason};
}

class TemperatureFallback : public ::testing::Test {
 protected:
  // One engine is built and loaded for the whole suite. `decoder_` keeps its real decoder so that
  // each case can restore it after installing a wrapper.
  static void SetUpTestSuite() {
    hub_ = new PipelineHub();
    downloads_ = new foundation::TemporaryDirectory("fallback-downloads");
    engine_ = Parlatrix::Parlatrix::create(hub_->config(downloads_->path()));
    engine_->loadModels();
    decoder_ = engine_->textDecoder();
  }
  static void TearDownTestSuite() {
    // Both shared pointers are released before the download folder and hub they were built from
    // are deleted.
    engine_.reset();
    decoder_.reset();
    delete downloads_;
    delete hub_;
  }

  static PipelineHub* hub_;
  static foundation::TemporaryDirectory* downloads_;
  static std::shared_ptr<Parlatrix::Parlatrix> engine_;
  static std::shared_ptr<TextDecoding> decoder_;
};

// Out-of-class definitions for the static members; both pointers stay null until the suite is set
// up.
PipelineHub* TemperatureFallback::hub_ = nullptr;
foundation::TemporaryDirectory* TemperatureFallback::downloads_ = nullptr;
std::shared_ptr<Parlatrix::Parlatrix> TemperatureFallback::engine_;
std::shared_ptr<TextDecoding> TemperatureFallback::decoder_;

}  // namespace

TEST_F(TemperatureFallback, AttemptsOfOneWindow) {
  // The temperatures are compared exactly, so they are written as the sampler reports them rather
  // than as the round values 0.2, 0.4 and so on.
  const std::vector<float> defaults = {0.0f,         0.199951171875f, 0.39990234375f,
                                       0.599609375f, 0.7998046875f,   1.0f};
  // A script in which each of six attempts asks for fallback.
  const auto six = [](const char* reason) {
    return std::vector<std::optional<DecodingFallback>>(6, fallback(reason));
  };
  struct Case {
    const char* name;
    DecodingOptions options;
    bool multilingual;
    std::vector<std::optional<DecodingFallback>> verdicts;
    std::vector<std::optional<std::string>> detections;
    std::vector<float> temperatures;
    // The language each attempt's options carried: a detected one, a given one, or none.
    std::vector<std::optional<std::string>> attemptLanguages;
    int detectionCalls, prefills;  // prefills: the run's own before its first window and the re-prefills
    std::vector<std::string> fallbackLines;
    // Counts the retries actually taken, not the fallback lines logged. With six failing attempts
    // there are six lines but 5 fallbacks, and with a fallback count of 0 there is one line but 0
    // fallbacks.
    int totalDecodingFallbacks;
    const char* language;  // of the result
  };
  const std::optional<std::string> none;
  // With detection on every attempt, three detections give four prefills: the run's own prefill
  // plus one for each detection. A failed detection still re-prefills once (2 in total) and leaves
  // the result in English.
  const Case cases[] = {
      {"accepted at once", DecodingOptions(), false, {}, {}, {0.0f}, {none}, 0, 1, {}, 0, "en"},
      {"no fallback allowed",
       DecodingOptions({.temperatureFallbackCount = 0}),
       false,
       {fallback("compressionRatioThreshold")},
       {},
       {0.0f},
       {none},
       0,
       1,
       {"Fallback #1 (compressionRatioThreshold)"},
       0,
       "en"},
      {"every attempt asks for fallback",
       DecodingOptions(),
       false,
       six("logProbThreshold"),
       {},
       defaults,
       std::vector<std::optional<std::string>>(6, none),
       0,
       1,
       {"Fallback #1 (logProbThreshold)", "Fallback #2 (logProbThreshold)", "Fallback #3 (logProbThreshold)",
        "Fallback #4 (logProbThreshold)", "Fallback #5 (logProbThreshold)", "Fallback #6 (logProbThreshold)"},
       5,
       "en"},
      {"silence is accepted",
       DecodingOptions(),
       false,
       {DecodingFallback{false, "silence"}},
       {},
       {0.0f},
       {none},
       0,
       1,
       {},
       0,
       "en"},
      {"third attempt accepted",
       DecodingOptions(),
       false,
       {fallback("firstTokenLogProbThreshold"), fallback("compressionRatioThreshold")},
       {},
       {0.0f, 0.199951171875f, 0.39990234375f},
       {none, none, none},
       0,
       1,
       {"Fallback #1 (firstTokenLogProbThreshold)", "Fallback #2 (compressionRatioThreshold)"},
       2,
       "en"},
      {"detection on every attempt, prefilled again",
       DecodingOptions({.detectLanguage = true}),
       true,
       {fallback("logProbThreshold"), fallback("logProbThreshold")},
       {"de", "fr", "it"},
       {0.0f, 0.199951171875f, 0.39990234375f},
       {"de", "fr", "it"},
       3,
       4,
       {"Fallback #1 (logProbThreshold)", "Fallback #2 (logProbThreshold)"},
       2,
       "it"},
      {"detection without prefill",
       DecodingOptions({.usePrefillPrompt = false, .detectLanguage = true}),
       true,
       {fallback("logProbThreshold")},
       {"de", "fr"},
       {0.0f, 0.199951171875f},
       {"de", "fr"},
       2,
       0,
       {"Fallback #1 (logProbThreshold)"},
       1,
       "fr"},
      {"a failed detection goes on without a language",
       DecodingOptions({.detectLanguage = true}),
       true,
       {},
       {none},
       {0.0f},
       {none},
       1,
       2,
       {},
       0,
       "en"},
      {"no detection with a language given",
       DecodingOptions({.language = "de", .detectLanguage = true}),
       true,
       {},
       {"fr"},
       {0.0f},
       {"de"},
       0,
       1,
       {},
       0,
       "de"},
      {"no detection on an English-only model",
       DecodingOptions({.detectLanguage = true}),
       false,
       {},
       {"fr"},
       {0.0f},
       {none},
       0,
       1,
       {},
       0,
       "en"},
  };
  // Three seconds of speech fit in a single window, so every attempt below belongs to that one
  // window.
  const auto audio = speechLike(3.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each case restarts the attempt and detection counts at zero.
    auto scripted = std::make_shared<ScriptedVerdicts>(decoder_, c.multilingual, c.verdicts, c.detections);
    engine_->setTextDecoder(scripted);
    auto sink = std::make_shared<foundation::CapturingLogSink>();
    foundation::ScopedLogSink scoped(sink);
    // The debug level makes the fallback, temperature and prefill lines reach the sink. The level
    // and the real decoder are both restored before `ASSERT_TRUE`, which returns from the test on
    // failure and would otherwise leave them changed for the next case.
    const auto level = Logging::shared().logLevel();
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    const auto result = engine_->transcribeFirst(std::span<const float>(audio), c.options);
    Logging::shared().setLogLevel(level);
    engine_->setTextDecoder(decoder_);
    ASSERT_TRUE(result);

    std::vector<float> temperatures;
    std::vector<std::optional<std::string>> languages;
    for (const auto& a : scripted->attempts) {
      temperatures.push_back(a.temperature);
      languages.push_back(a.language);
      // Every attempt starts from the prompt: a retry rewinds what the one before decoded.
      EXPECT_EQ(a.cacheLengthAtStart, scripted->attempts.front().cacheLengthAtStart);
    }
    EXPECT_EQ(temperatures, c.temperatures);
    EXPECT_EQ(languages, c.attemptLanguages);
    EXPECT_EQ(scripted->detectionCalls, c.detectionCalls);
    EXPECT_EQ(scripted->prefills, c.prefills);
    EXPECT_EQ(messages(*sink, "Fallback #"), c.fallbackLines);
    // One temperature line is expected for each attempt made.
    EXPECT_EQ(messages(*sink, "Decoding Temperature: ").size(), c.temperatures.size());
    // One prompt-update line is expected for each detection call, including a failed one and
    // including runs without prefill.
    EXPECT_EQ(messages(*sink, "Prefill prompt updated to: ").size(),
              static_cast<std::size_t>(c.detectionCalls));
    EXPECT_EQ(result->timings().totalDecodingFallbacks, c.totalDecodingFallbacks);
    // Fallback time is spent whenever a fallback line was logged, even when no retry followed.
    if (c.fallbackLines.empty())
      EXPECT_EQ(result->timings().decodingFallback, 0.0);
    else
      EXPECT_GT(result->timings().decodingFallback, 0.0);
    EXPECT_EQ(result->language(), c.language);
  }
}

TEST_F(TemperatureFallback, FinalisationKeepsTextTokensAndTrimsSpaces) {
  const auto tokenizer = engine_->tokenizer();
  ASSERT_TRUE(tokenizer);
  const auto& specials = tokenizer->specialTokens();
  // A task built directly from the engine's loaded components and its real decoder, so
  // finalisation can be called without a run.
  TranscribeTask task(TranscriptionTimings(), engine_->progress(), engine_->audioProcessor(),
                      engine_->audioEncoder(), engine_->featureExtractor(), engine_->segmentSeeker(),
                      decoder_, tokenizer);
  const auto hello = tokenizer->encode(" Hello world");
  const auto lineBreak = tokenizer->encode(" Hello world\n");
  const auto spaces = tokenizer->encode("  Hello world \t ");
  // Start-of-transcript, a time token, the text, a later time token and the end token;
  // finalisation has to drop everything but the text.
  std::vector<int> framed = {specials.startOfTranscriptToken, specials.timeTokenBegin};
  framed.insert(framed.end(), hello.begin(), hello.end());
  framed.insert(framed.end(), {specials.timeTokenBegin + 50, specials.endToken});
  struct Case {
    const char* name;
    std::vector<int> tokens;
    std::optional<std::string> language;
    std::string text, resultLanguage;
  };
  // A missing language becomes "en". Leading spaces are trimmed, and so are trailing spaces and
  // tabs, but a trailing line break is kept.
  const Case cases[] = {
      {"special and timestamp tokens dropped", framed, "de", "Hello world", "de"},
      {"no tokens", {}, std::nullopt, "", "en"},
      {"a trailing line break is kept", lineBreak, std::nullopt, "Hello world\n", "en"},
      {"spaces and tabs trimmed", spaces, "fr", "Hello world", "fr"},
  };
  // These timings and segments must come back unchanged; a segment keeps its leading space,
  // because only the joined result text is trimmed.
  TranscriptionTimings timings;
  timings.totalDecodingWindows = 3;
  std::vector<TranscriptionSegment> segments(2);
  segments[1].text = " Hello world";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = task.finalizeTranscriptionResult(c.tokens, segments, c.language, timings);
    EXPECT_EQ(result->text(), c.text);
    EXPECT_EQ(result->language(), c.resultLanguage);
    EXPECT_EQ(result->segments().size(), 2u);
    EXPECT_EQ(result->segments()[1].text, " Hello world");
    EXPECT_EQ(result->timings().totalDecodingWindows, 3);
    // Finalisation sets no seek time; only failed chunks in a chunked run carry one.
    EXPECT_FALSE(result->seekTime());
  }
}

// Decoding windows with scripted decoder models (tools/modelgen/scripted_decoder.py): each model spells a
// known token sequence, so every rule of the loop shows in the result.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "DecodingTestSupport.hpp"
#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/SegmentSeeker.hpp"
#include "Parlatrix/Core/Text/GreedyTokenSampler.hpp"
#include "Parlatrix/Core/Text/SuppressBlankFilter.hpp"
#include "Parlatrix/Core/Text/SuppressTokensFilter.hpp"
#include "Parlatrix/Core/Text/TimestampRulesFilter.hpp"
#include "Parlatrix/Core/TextDecoder.hpp"
#include "Parlatrix/Core/TextDecoderContextPrefill.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "tests/support/CaseNames.hpp"

namespace Parlatrix {
namespace {

// Text ids the scripted models emit, named so that expected sequences read as words. BLANK equals
// the whitespace fallback id 220 from the tokenizer tests, and DE is the id expected at the
// language slot for German.
constexpr int HELLO = 2425, WORLD = 1002, HOW = 1012, ARE = 366, YOU = 291, THE = 264, ONE = 472, TWO = 732,
              THREE = 1045, BLANK = 220, DE = 50261;

// Each test gets the shared multilingual tokenizer, its special ids and an encoder output of shape
// (1, 16, 1, 1500). The ASSERT in SetUp stops the test when the vocabulary is absent.
struct ScriptedDecoder : ::testing::Test {
  void SetUp() override {
    tokenizer = testing::multilingualTokenizer();
    ASSERT_TRUE(tokenizer) << "the Whisper vocabularies in tests/data/whisper are missing from the checkout";
    s = tokenizer->specialTokens();
    encoderOutput = ml::MultiArray({1, 16, 1, 1500}, ml::DataType::Float16);
  }

  // Timestamp id for a time in seconds at 0.02 s per step, rounded: ts(1.0) = timeTokenBegin + 50,
  // ts(2.5) = timeTokenBegin + 125.
  int ts(double seconds) const { return s.timeTokenBegin + static_cast<int>(std::lround(seconds / 0.02)); }

  // Loads the named scripted model for CPU only and marks it multilingual, so prompts carry
  // language and task tokens.
  std::shared_ptr<TextDecoder> decoderFor(const std::string& script) const {
    auto decoder = std::make_shared<TextDecoder>();
    decoder->loadModel(std::filesystem::path(TONWICK_SCRIPTED_DECODERS) / script / "TextDecoder.mlmodelc",
                       ml::ComputeUnits::cpuOnly);
    decoder->setTokenizer(tokenizer);
    decoder->setIsModelMultilingual(true);
    return decoder;
  }

  struct Window {
    std::shared_ptr<TextDecoder> decoder;
    std::shared_ptr<DecodingInputs> inputs;
    int prefilled = 0;  // prompt positions the prefill covered
    DecodingResult result;
  };

  // With `prefill`, the prompt start comes from the scripted prefill model (as with a bundle that has one).
  Window decode(const std::string& script, const DecodingOptions& options,
                const TranscriptionCallback& callback = {}, bool prefill = false) {
    // Runs one window in a fixed order: prepare inputs, prefill the prompt, record how far the
    // cache reached, then decode greedily with the given options and callback.
    Window w;
    w.decoder = decoderFor(script);
    if (prefill) {
      auto model = std::make_shared<TextDecoderContextPrefill>();
      model->loadModel(
          std::filesystem::path(TONWICK_SCRIPTED_DECODERS) / "prefill" / "TextDecoderContextPrefill.mlmodelc",
          ml::ComputeUnits::cpuOnly);
      w.decoder->setPrefillData(model);
    }
    w.inputs = w.decoder->prepareDecoderInputs({});
    w.decoder->prefillDecoderInputs(*w.inputs, options);
    // The cache length after prefill counts the prompt positions already cached: 0 without a
    // prefill model, 3 with the scripted one.
    w.prefilled = static_cast<int>(w.inputs->cacheLength().getLinear(0));
    GreedyTokenSampler sampler(options.temperature, s.endToken, options, 1);
    w.result = w.decoder->decodeText(encoderOutput, *w.inputs, sampler, options, callback);
    return w;
  }

  // The forced transcript prompt: start of transcript, English, transcribe, then either <|0.00|>
  // or no-timestamps.
  std::vector<int> prompt(int last) const {
    return {s.startOfTranscriptToken, s.englishToken, s.transcribeToken, last};
  }
  std::vector<int> withPrompt(std::vector<int> tail, bool timestamps = true) const {
    auto all = prompt(timestamps ? s.timeTokenBegin : s.noTimestampsToken);
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  }

  std::shared_ptr<const WhisperTokenizerWrapper> tokenizer;
  SpecialTokens s;
  ml::MultiArray encoderOutput;
};

struct WindowCase {
  const char* name;
  const char* script;
  std::optional<std::vector<int>> promptTokens;
};

class ScriptedWindow : public ScriptedDecoder, public ::testing::WithParamInterface<WindowCase> {};

INSTANTIATE_TEST_SUITE_P(
    Prompts, ScriptedWindow,
    ::testing::Values(WindowCase{"plain", "pairs", std::nullopt},
                      // The previous text is dropped from the result and must not shift the word timings.
                      WindowCase{"afterPreviousText", "pairs-after-prompt",
                                 std::vector<int>{ONE, TWO, THREE}}),
    testsupport::nameFrom(&WindowCase::name));

TEST_P(ScriptedWindow, DecodesToTheScriptedTokensSegmentsAndWords) {
  const DecodingOptions options(
      {.language = "en", .wordTimestamps = true, .promptTokens = GetParam().promptTokens});
  auto w = decode(GetParam().script, options);
  // A previous-text prompt adds four positions before the transcript: start-of-previous and three
  // text tokens.
  const int shift = GetParam().promptTokens ? 4 : 0;
  const auto& r = w.result;
  // Thirteen tokens at positions 0 ... 12: the prompt, a pair ending at 1.0 s, a repeated 1.0 s
  // opening the next pair, text, and 2.5 s before the end token.
  const auto expected = withPrompt({HELLO, WORLD, ts(1.0), ts(1.0), HOW, ARE, YOU, ts(2.5), s.endToken});
  ASSERT_EQ(r.tokens, expected);
  EXPECT_EQ(r.text, tokenizer->decode(expected));
  EXPECT_EQ(r.language, "en");
  EXPECT_EQ(r.languageProbs, (std::map<std::string, float>{{"en", 0.0f}}));
  // An average log probability near 0 means each chosen token had a probability close to 1 under
  // the scripted logits.
  EXPECT_NEAR(r.avgLogProb, 0.0f, 1e-3);
  EXPECT_FALSE(r.fallback.has_value());
  EXPECT_EQ(r.tokenLogProbs.size(), expected.size());
  EXPECT_EQ(r.timings->totalDecodingLoops, 12 + shift);  // positions 0 ... 11; the end token is not fed back
  // The step that samples the end token writes no cache entry, so there are 11 updates against 12
  // loops, plus 4 of each with a previous-text prompt.
  EXPECT_EQ(r.timings->totalKVUpdateRuns, 11 + shift);

  // The cache holds what was fed at every position (channel 0: position + 1, channel 1: token mod 1024) up to
  // the step that sampled the end token, which is not cached; the masks stand ready for position 11.
  std::vector<int> fed = expected;
  // The previous-text prefix sits in the cache before the transcript, so every cached position
  // moves four places along.
  if (shift) fed.insert(fed.begin(), {s.startOfPreviousToken, ONE, TWO, THREE});
  const auto& keys = w.inputs->keyCache();
  const int last = 11 + shift;
  for (int p = 0; p < last; ++p) {
    EXPECT_EQ(keys.get({0, 0, 0, p}), p + 1) << p;
    EXPECT_EQ(keys.get({0, 1, 0, p}), fed[static_cast<std::size_t>(p)] % 1024) << p;
    // Value channel 2 holds the negated position + 1, which separates the value cache from the key
    // cache.
    EXPECT_EQ(w.inputs->valueCache().get({0, 2, 0, p}), -(p + 1)) << p;
  }
  EXPECT_EQ(keys.get({0, 0, 0, last}), 0);
  // 224 is the context length. The padding mask is 0 for positions 0 ... last and −10000 beyond,
  // and the update mask marks only position last, where the next write would go.
  for (int p = 0; p < 224; ++p) {
    EXPECT_EQ(w.inputs->decoderKeyPaddingMask().getLinear(p), p <= last ? 0 : -10000) << p;
    EXPECT_EQ(w.inputs->kvCacheUpdateMask().getLinear(p), p == last ? 1 : 0) << p;
  }

  const SegmentSeeker seeker;
  // The window starts at sample 0 of 480000 at 16000 Hz. It ends on a single timestamp <|2.50|>,
  // so the seek moves to 2.5 × 16000 = 40000.
  const auto seek = seeker.findSeekPointAndSegments(r, options, 0, 0, 480000, 16000, s.timeTokenBegin,
                                                    s.specialTokenBegin, *tokenizer);
  EXPECT_EQ(seek.seek, 40000);
  ASSERT_TRUE(seek.segments);
  ASSERT_EQ(seek.segments->size(), 2u);
  // The first segment's text covers the prompt tokens as the tokenizer decodes them, up to the
  // first closing timestamp.
  EXPECT_EQ(seek.segments->at(0).text, tokenizer->decode(withPrompt({HELLO, WORLD, ts(1.0)})));
  EXPECT_FLOAT_EQ(seek.segments->at(1).start, 1.0f);
  EXPECT_FLOAT_EQ(seek.segments->at(1).end, 2.5f);

  ASSERT_TRUE(r.cache && r.cache->alignmentWeights);
  // Word timings come from the alignment weights the decoder kept in the result's cache, over the
  // same 480000-sample window.
  const auto timed = seeker.addWordTimestamps(
      *seek.segments, *r.cache->alignmentWeights, *tokenizer, 0, 480000,
      Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations, 0.0f, options, *r.timings);
  std::vector<std::tuple<std::string, float, float>> words;
  for (const auto& segment : timed) {
    for (const auto& word : *segment.words) words.emplace_back(word.word, word.start, word.end);
  }
  // Each token's frames as the script gives them, entered one frame early (the warping's tie rule).
  const std::vector<std::tuple<std::string, float, float>> expectedWords = {{" Hello", 0.18f, 0.48f},
                                                                            {" world", 0.48f, 0.98f},
                                                                            {" How", 1.02f, 1.18f},
                                                                            {" are", 1.18f, 1.38f},
                                                                            {" you", 1.38f, 1.98f}};
  ASSERT_EQ(words.size(), expectedWords.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(std::get<0>(words[i]), std::get<0>(expectedWords[i]));
    EXPECT_NEAR(std::get<1>(words[i]), std::get<1>(expectedWords[i]), 1e-4) << std::get<0>(words[i]);
    EXPECT_NEAR(std::get<2>(words[i]), std::get<2>(expectedWords[i]), 1e-4) << std::get<0>(words[i]);
  }
  // The segment bounds follow the first and last word timings rather than the timestamp tokens.
  EXPECT_NEAR(timed[0].start, 0.18f, 1e-4);
  EXPECT_NEAR(timed[1].end, 1.98f, 1e-4);
}

TEST_F(ScriptedDecoder, LoopRulesShowInTheDecodedTokens) {
  const DecodingOptions plain({.language = "en"});
  struct Case {
    const char* name;
    std::string script;
    DecodingOptions options;
    std::vector<int> tokens;
    std::optional<std::string> fallback;
  };
  const auto withoutTimestamps = DecodingOptions({.language = "en", .withoutTimestamps = true});
  // Each case names a scripted model, the options, the full expected token list and the fallback
  // reason the window should report. Several cases share "blank-start" to show how suppressBlank
  // and supressTokens change its first sampled token.
  const std::vector<Case> cases = {
      {"single timestamp before the end", "single-ending", plain,
       withPrompt({HELLO, WORLD, ts(1.5), s.endToken}), std::nullopt},
      {"no timestamps", "no-timestamps", withoutTimestamps, withPrompt({HELLO, WORLD, s.endToken}, false),
       std::nullopt},
      {"end token at once: nothing appended", "end-token", plain, withPrompt({s.endToken}), std::nullopt},
      {"an end token predicted at a forced prompt position is discarded", "end-during-prompt", plain,
       withPrompt({HELLO, s.endToken}), std::nullopt},
      {"an unlikely first token stops the window", "unsure-start", withoutTimestamps,
       withPrompt({s.endToken}, false), "firstTokenLogProbThreshold"},
      {"repetition trips the compression ratio", "repetition",
       DecodingOptions({.language = "en", .sampleLength = 60}),
       [&] {
         auto t = withPrompt(std::vector<int>(57, THE));  // positions 3 ... 59
         t.push_back(s.endToken);
         return t;
       }(),
       "compressionRatioThreshold"},
      {"a blank start is suppressed", "blank-start",
       DecodingOptions({.language = "en", .suppressBlank = true}), withPrompt({HELLO, WORLD, s.endToken}),
       std::nullopt},
      {"without suppression the blank stays", "blank-start", plain, withPrompt({BLANK, WORLD, s.endToken}),
       std::nullopt},
      {"suppressed tokens give way to the runner-up", "blank-start",
       DecodingOptions({.language = "en", .supressTokens = std::vector<int>{BLANK}}),
       withPrompt({HELLO, WORLD, s.endToken}), std::nullopt},
      {"a timestamp predicted before the prompt's last token takes the place of its <|0.00|>",
       "prompt-timestamp", plain,
       [&] {
         // Index 3 is the prompt's <|0.00|> slot, which the model's earlier timestamp ts(0.4)
         // replaces.
         auto t = withPrompt({HELLO, WORLD, ts(1.0), s.endToken});
         t[3] = ts(0.4);
         return t;
       }(),
       std::nullopt},
      {"a decreasing timestamp is refused", "malformed", plain,
       withPrompt({HELLO, ts(2.0), ts(2.0), WORLD, ts(3.0), s.endToken}), std::nullopt},
      {"... also after a previous-text prompt", "malformed-after-prompt",
       DecodingOptions({.language = "en", .promptTokens = std::vector<int>{ONE, TWO, THREE}}),
       withPrompt({HELLO, ts(2.0), ts(2.0), WORLD, ts(3.0), s.endToken}), std::nullopt},
  };
  // Every case decodes a fresh window without a prefill.
  for (const auto& c : cases) {
    const auto w = decode(c.script, c.options);
    EXPECT_EQ(w.result.tokens, c.tokens) << c.name;
    // Compares only the fallback reason, or nullopt when the window gave no fallback.
    EXPECT_EQ(w.result.fallback ? std::optional(w.result.fallback->fallbackReason) : std::nullopt, c.fallback)
        << c.name;
  }
}

TEST_F(ScriptedDecoder, AWindowStopsWhenItFillsTheSampleLengthOrTheContext) {
  // sampleLength 20: positions 0 ... 19 run; tokens are appended from the last prompt position on.
  const auto shortWindow = decode("fills", DecodingOptions({.language = "en", .sampleLength = 20}));
  // Steps at positions 3 ... 19 append 17 tokens, and an end token closes the window: 4 + 17 + 1 =
  // 22.
  EXPECT_EQ(shortWindow.result.tokens.size(), 4u + 17u + 1u);
  EXPECT_EQ(shortWindow.result.tokens.back(), s.endToken);
  EXPECT_EQ(shortWindow.result.timings->totalDecodingLoops, 20);

  // A sample length beyond the context ends where the context is full.
  const auto full = decode("fills", DecodingOptions({.language = "en", .sampleLength = 500}));
  // The context holds 224 positions, so the tokens fill it and the end token takes the last place.
  EXPECT_EQ(full.result.tokens.size(), 224u);
  EXPECT_EQ(full.result.tokens.back(), s.endToken);
  EXPECT_LE(full.result.timings->totalDecodingLoops, 223);
}

TEST_F(ScriptedDecoder, TheCallerCanStopAWindowOnlyAfterThePrompt) {
  // Answering false at every forced prompt step changes nothing.
  std::atomic<int> promptCalls = 0;
  auto refusePromptSteps = [&](const TranscriptionProgress& p) -> std::optional<bool> {
    // During the forced steps at positions 0 ... 2 the tokens are still the four prompt tokens, so
    // these are the three prompt callbacks.
    if (p.tokens.size() == 4) {
      ++promptCalls;
      return false;
    }
    return std::nullopt;
  };
  auto w = decode("pairs", DecodingOptions({.language = "en"}), refusePromptSteps);
  // Callbacks run apart from the decoding loop, so waiting for them makes the counts final before
  // they are checked.
  w.decoder->waitForProgressCallbacks();
  EXPECT_EQ(promptCalls.load(), 3);
  // The window still has its 13 tokens: answers during the prompt are ignored.
  EXPECT_EQ(w.result.tokens.size(), 13u);

  // Answering false at the first sampled token stops the window a few steps later.
  std::atomic<int> calls = 0;
  auto stopAtOnce = [&](const TranscriptionProgress& p) -> std::optional<bool> {
    ++calls;
    EXPECT_EQ(p.text, tokenizer->decode(p.tokens));
    // Asks to stop from the first callback that holds a sampled token; the answer reaches the loop
    // later, so the window still runs a few more steps.
    return p.tokens.size() > 4 ? std::optional(false) : std::nullopt;
  };
  auto stopped = decode("fills", DecodingOptions({.language = "en"}), stopAtOnce);
  stopped.decoder->waitForProgressCallbacks();
  EXPECT_LT(stopped.result.tokens.size(), 224u);
  EXPECT_EQ(stopped.result.tokens.back(), s.endToken);
  EXPECT_GE(calls.load(), 4);
}

TEST_F(ScriptedDecoder, TheNoSpeechProbabilityIsTheModelsOwnAtTheStartOfTranscript) {
  // Logit 11 for <|nospeech|> against 0 for the 51 864 other tokens.
  const float unsure = static_cast<float>(std::exp(11.0) / (std::exp(11.0) + 51864.0));
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::vector<int>> promptTokens;
    std::optional<float> noSpeechThreshold;
    float probability;
    bool silent;           // the verdict is "silence" and the seeker skips the window
    bool prefill = false;  // the prompt start comes from the prefill model: no step decodes its position
  };
  const std::vector<Case> cases = {
      {"silence", "no-speech", std::nullopt, 0.6f, 1.0f, true},
      {"speech", "pairs", std::nullopt, 0.6f, 0.0f, false},
      {"unsure, below the threshold", "maybe-speech", std::nullopt, 0.6f, unsure, false},
      {"unsure, above a lower threshold", "maybe-speech", std::nullopt, 0.5f, unsure, true},
      {"silence after a previous-text prompt", "no-speech-after-prompt", std::vector<int>{ONE, TWO, THREE},
       0.6f, 1.0f, true},
      {"silence without a threshold is decoded", "no-speech", std::nullopt, std::nullopt, 1.0f, false},
      {"silence with a prefill", "no-speech", std::nullopt, 0.6f, 1.0f, true, true},
      {"speech with a prefill", "pairs", std::nullopt, 0.6f, 0.0f, false, true},
      {"unsure with a prefill, below the threshold", "maybe-speech", std::nullopt, 0.6f, unsure, false, true},
      {"unsure with a prefill, above a lower threshold", "maybe-speech", std::nullopt, 0.5f, unsure, true,
       true},
      {"silence with a prefill and no threshold", "no-speech", std::nullopt, std::nullopt, 1.0f, false, true},
  };
  const SegmentSeeker seeker;
  for (const auto& c : cases) {
    // No log-probability threshold: the seeker's exception for confident text stays out of the way.
    const DecodingOptions options({.language = "en",
                                   .promptTokens = c.promptTokens,
                                   .logProbThreshold = std::nullopt,
                                   .noSpeechThreshold = c.noSpeechThreshold});
    const auto w = decode(c.script, options, {}, c.prefill);
    const auto& r = w.result;
    // The prefill covers the prompt start and the decoder's steps begin after it; its cache is left as the
    // prefill wrote it (the scripted cache records <|startoftranscript|> on channel 1 at position 0).
    ASSERT_EQ(w.prefilled, c.prefill ? 3 : 0) << c.name;
    if (c.prefill) {
      EXPECT_EQ(w.inputs->keyCache().get({0, 1, 0, 0}), s.startOfTranscriptToken % 1024) << c.name;
    }
    EXPECT_NEAR(r.noSpeechProb, c.probability, 1e-3) << c.name;
    // The window is decoded all the same (the model invents text in silence); the verdict decides.
    EXPECT_NE(std::find(r.tokens.begin(), r.tokens.end(), HELLO), r.tokens.end()) << c.name;
    EXPECT_EQ(r.tokens.back(), s.endToken) << c.name;
    // A silent window carries a "silence" fallback that does not set needsFallback.
    if (c.silent) {
      ASSERT_TRUE(r.fallback) << c.name;
      EXPECT_EQ(r.fallback->fallbackReason, "silence") << c.name;
      EXPECT_FALSE(r.fallback->needsFallback) << c.name;
    } else {
      EXPECT_FALSE(r.fallback) << c.name;
    }
    const auto seek = seeker.findSeekPointAndSegments(r, options, 0, 0, 480000, 16000, s.timeTokenBegin,
                                                      s.specialTokenBegin, *tokenizer);
    // The seeker returns no segments exactly for the windows judged silent.
    EXPECT_EQ(!seek.segments, c.silent) << c.name;
  }
}

// Cancels a token when it has made a given number of predictions.
struct CancellingDecoder : TextDecoder {
  // Counts each prediction and cancels the token when the count reaches cancelAfter, then still
  // runs that prediction. The count starts at 1, so cancelAfter 0 never matches and the test
  // cancels up front instead.
  TextDecoderMultiArrayOutputType predictLogits(const TextDecoderMultiArrayInputType& input) const override {
    if (++predictions == cancelAfter) token.cancel();
    return TextDecoder::predictLogits(input);
  }
  // Mutable because predictLogits is const.
  mutable int predictions = 0;
  int cancelAfter = 0;
  foundation::CancellationToken token;
};

TEST_F(ScriptedDecoder, ACancelledWindowStopsBeforeItsNextPrediction) {
  const DecodingOptions options({.language = "en"});
  for (const int cancelAfter : {0, 5}) {
    // "fills" never ends on its own: without the cancellation the window would run 223 steps.
    auto decoder = std::make_shared<CancellingDecoder>();
    decoder->loadModel(std::filesystem::path(TONWICK_SCRIPTED_DECODERS) / "fills" / "TextDecoder.mlmodelc",
                       ml::ComputeUnits::cpuOnly);
    decoder->setTokenizer(tokenizer);
    decoder->setIsModelMultilingual(true);
    decoder->cancelAfter = cancelAfter;
    // Cancelled before decoding, so no prediction may run at all.
    if (cancelAfter == 0) decoder->token.cancel();
    auto inputs = decoder->prepareDecoderInputs({});
    decoder->prefillDecoderInputs(*inputs, options);
    GreedyTokenSampler sampler(0.0f, s.endToken, options);
    EXPECT_THROW(decoder->decodeText(encoderOutput, *inputs, sampler, options, {}, &decoder->token),
                 foundation::CancellationError)
        << cancelAfter;
    // With cancelAfter 5 the fifth prediction cancels the token, and the check before the sixth
    // throws.
    EXPECT_EQ(decoder->predictions, cancelAfter);
    // The decoder's stop flags are empty again after the throw.
    EXPECT_EQ(decoder->earlyStopFlags()->count(), 0u) << cancelAfter;
  }
}

TEST_F(ScriptedDecoder, NoStopFlagOutlivesItsWindow) {
  const DecodingOptions options({.language = "en"});
  // Every answer comes after the window has ended, and asks it to stop.
  std::promise<void> windowEnded;
  const std::shared_future<void> ended = windowEnded.get_future().share();
  // Each callback blocks until the window has returned, so every stop request arrives after its
  // window ended.
  const auto lateStop = [ended](const TranscriptionProgress&) -> std::optional<bool> {
    ended.wait();
    return false;
  };
  auto late = decoderFor("pairs");
  auto inputs = late->prepareDecoderInputs({});
  late->prefillDecoderInputs(*inputs, options);
  GreedyTokenSampler sampler(0.0f, s.endToken, options);
  const auto result = late->decodeText(encoderOutput, *inputs, sampler, options, lateStop);
  // Releases the waiting callbacks only after decodeText has returned.
  windowEnded.set_value();
  late->waitForProgressCallbacks();
  // Every stop request came too late to matter, and the window kept all 13 tokens.
  EXPECT_EQ(result.tokens.size(), 13u);
  EXPECT_EQ(late->earlyStopFlags()->count(), 0u);

  // A window whose model fails leaves nothing behind either.
  auto broken = decoderFor("broken-logits");
  auto brokenInputs = broken->prepareDecoderInputs({});
  broken->prefillDecoderInputs(*brokenInputs, options);
  // Logits of the wrong shape make the window throw, and the flag count is checked after the
  // throw.
  EXPECT_THROW(broken->decodeText(encoderOutput, *brokenInputs, sampler, options), WhisperError);
  EXPECT_EQ(broken->earlyStopFlags()->count(), 0u);
}

TEST_F(ScriptedDecoder, DetectsTheLanguageOrTakesTheGivenOne) {
  auto decoder = decoderFor("language");
  auto inputs = decoder->prepareDecoderInputs({});
  const DecodingOptions options;
  GreedyTokenSampler sampler(0.0f, s.endToken, options);
  // The "language" script makes the detection pick German.
  const auto detected = decoder->detectLanguage(encoderOutput, *inputs, sampler, options, 0.0f);
  EXPECT_EQ(detected.language, "de");
  ASSERT_EQ(detected.languageProbs.size(), 1u);
  EXPECT_NEAR(detected.languageProbs.at("de"), 0.0f, 0.01f);
  // Detection returns no tokens and no cache.
  EXPECT_TRUE(detected.tokens.empty());
  EXPECT_FALSE(detected.cache.has_value());

  // A decoded window takes its language from its language token, or from the options.
  auto w = decode("pairs", DecodingOptions({.language = "fr"}));
  EXPECT_EQ(w.result.language, "fr");
  EXPECT_EQ(w.result.languageProbs, (std::map<std::string, float>{{"fr", 0.0f}}));
  // The options' language is written into the prompt's language slot at index 1.
  EXPECT_EQ(w.result.tokens.at(1), tokenizer->convertTokenToId("<|fr|>"));

  auto german = decoderFor("pairs");
  auto germanInputs = german->prepareDecoderInputs({});
  german->prefillDecoderInputs(*germanInputs, DecodingOptions({.language = "de"}));
  GreedyTokenSampler greedy(0.0f, s.endToken, options);
  // The language set at prefill time decides the result, even though decodeText gets default
  // options here.
  auto result = german->decodeText(encoderOutput, *germanInputs, greedy, DecodingOptions());
  EXPECT_EQ(result.language, "de");
  EXPECT_EQ(result.tokens.at(1), DE);
}

// The list forms give the one result of the plain forms, for the same window and inputs.
TEST_F(ScriptedDecoder, ListFormsHoldTheOneResult) {
  const DecodingOptions options({.language = "en"});
  auto plain = decode("pairs", options);
  auto decoder = decoderFor("pairs");
  auto inputs = decoder->prepareDecoderInputs({});
  decoder->prefillDecoderInputs(*inputs, options);
  GreedyTokenSampler sampler(options.temperature, s.endToken, options, 1);
  // With the same model, inputs and sampler, the list form returns one result matching the plain
  // decode.
  const auto decoded = decoder->decodeTextResults(encoderOutput, *inputs, sampler, options);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].tokens, plain.result.tokens);
  EXPECT_EQ(decoded[0].text, plain.result.text);

  auto language = decoderFor("language");
  auto detectionInputs = language->prepareDecoderInputs({});
  GreedyTokenSampler detector(0.0f, s.endToken, DecodingOptions());
  const auto detected =
      language->detectLanguageResults(encoderOutput, *detectionInputs, detector, DecodingOptions(), 0.0f);
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].language, "de");
}

TEST_F(ScriptedDecoder, BrokenModelOutputIsAnEngineError) {
  const DecodingOptions options({.language = "en"});
  try {
    decode("broken-logits", options);
    // Reached only if decoding did not throw.
    FAIL() << "logits of shape [1, V] must be refused";
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.errorCase(), WhisperError::Case::decodingLogitsFailed);
  }

  auto w = decode("no-alignment", options);
  // A model without alignment output still decodes text, but reports no word-timestamp support and
  // no alignment weights.
  EXPECT_FALSE(w.decoder->supportsWordTimestamps());
  EXPECT_TRUE(decoderFor("pairs")->supportsWordTimestamps());
  EXPECT_EQ(w.result.tokens, withPrompt({HELLO, s.endToken}));
  EXPECT_FALSE(w.result.cache->alignmentWeights.has_value());

  // No model: nothing to predict, and inputs cannot be sized.
  TextDecoder empty;
  // Without a loaded model, predictLogits returns no logits rather than throwing.
  EXPECT_FALSE(empty.predictLogits({}).logits.has_value());
  EXPECT_THROW(empty.prepareDecoderInputs({}), WhisperError);
  empty.setTokenizer(tokenizer);
  // detectLanguage throws on a decoder without a model, even with a tokenizer set and inputs taken
  // from another decoder.
  EXPECT_THROW(
      empty.detectLanguage(encoderOutput, *decoderFor("pairs")->prepareDecoderInputs({}),
                           *std::make_unique<GreedyTokenSampler>(0.0f, s.endToken, options), options, 0.0f),
      WhisperError);
}

TEST_F(ScriptedDecoder, ConcurrentWindowsShareOneDecoder) {
  // Windows of one transcription run at the same time on one decoder, each with its own inputs; the language
  // filter is built once by whichever detection comes first.
  auto pairs = decoderFor("pairs");
  auto language = decoderFor("language");
  const DecodingOptions options({.language = "en"});
  const auto expected = withPrompt({HELLO, WORLD, ts(1.0), ts(1.0), HOW, ARE, YOU, ts(2.5), s.endToken});
  std::vector<std::thread> threads;
  // good counts the rounds in which both the decoded tokens and the detected language are right: 4
  // threads × 3 rounds = 12.
  std::atomic<int> good = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        // Each round prepares its own inputs, so only the decoders are shared across threads.
        auto inputs = pairs->prepareDecoderInputs({});
        pairs->prefillDecoderInputs(*inputs, options);
        GreedyTokenSampler sampler(0.0f, s.endToken, options);
        const bool decoded = pairs->decodeText(encoderOutput, *inputs, sampler, options).tokens == expected;
        auto detectionInputs = language->prepareDecoderInputs({});
        GreedyTokenSampler detector(0.0f, s.endToken, options);
        const bool detected =
            language->detectLanguage(encoderOutput, *detectionInputs, detector, options, 0).language == "de";
        good += decoded && detected;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
}

TEST_F(ScriptedDecoder, WindowFiltersFollowTheOptions) {
  auto decoder = decoderFor("pairs");
  const auto configured = std::make_shared<SuppressTokensFilter>(std::vector<int>{7});
  // The configured filters are placed before the ones built from the options.
  decoder->setLogitsFilters({configured});

  // maxInitialTimestamp 1.0 s at 0.02 s per step gives index 50. The filters take 4, the last
  // number argument, as their sample begin.
  const auto all =
      decoder->createLogitsFilters(DecodingOptions({.maxInitialTimestamp = 1.0f,
                                                    .suppressBlank = true,
                                                    .supressTokens = std::vector<int>{5, s.endToken, 9}}),
                                   3, 4, *tokenizer);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], configured);  // the configured filters come first
  const auto* blank = dynamic_cast<const SuppressBlankFilter*>(all[1].get());
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->sampleBegin(), 4);  // the first sampled position, also after a prefill of 3
  const auto* suppress = dynamic_cast<const SuppressTokensFilter*>(all[2].get());
  ASSERT_TRUE(suppress);
  EXPECT_EQ(suppress->suppressTokens(), (std::vector<int>{5, 9}));  // special tokens are not suppressed
  const auto* rules = dynamic_cast<const TimestampRulesFilter*>(all[3].get());
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->sampleBegin(), 4);
  // 1.0 / 0.02 = 50 timestamp steps.
  EXPECT_EQ(rules->maxInitialTimestampIndex(), 50);
  EXPECT_TRUE(rules->isModelMultilingual());

  // With timestamps off and no blank or token suppression, only the configured filter remains.
  EXPECT_EQ(
      decoder->createLogitsFilters(DecodingOptions({.withoutTimestamps = true}), 0, 4, *tokenizer).size(),
      1u);

  // A sampler at temperature 0.2 (0.19995 as a 16-bit float) reports 0.2.
  const auto warm = decode("pairs", DecodingOptions({.language = "en", .temperature = 0.2f}));
  EXPECT_FLOAT_EQ(warm.result.temperature, 0.2f);
  // The warm sampler decodes the same 13 tokens as the greedy one on this script.
  EXPECT_EQ(warm.result.tokens.size(), 13u);
}

}  // namespace
}  // namespace Parlatrix

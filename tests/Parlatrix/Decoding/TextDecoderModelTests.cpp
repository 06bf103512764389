// The text decoder on the Whisper-architecture test decoder with random weights (tools/modelgen): the prompt,
// the prefill and every step's cache and masks against the PyTorch references written beside the bundles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "DecodingTestSupport.hpp"
#include "Parlatrix/Core/Text/GreedyTokenSampler.hpp"
#include "Parlatrix/Core/TextDecoder.hpp"
#include "Parlatrix/Core/TextDecoderContextPrefill.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/Foundation/Json.hpp"
#include "tests/support/ModelReference.hpp"
#include "tests/support/Prerequisites.hpp"

namespace Parlatrix {
namespace {

// The folder holds the generated random-weight bundles and their PyTorch reference files; its root
// comes from a build macro.
const std::filesystem::path whisperTest = std::filesystem::path(TONWICK_WHISPER_BUNDLES) / "test";

using testsupport::readReference;
using testsupport::ReferenceCase;
using testsupport::worstExcess;

// Each test starts from a CPU-only decoder marked multilingual, with the tokenizer set and no
// prefill model; loadPrefill attaches one, so tests that need it call it before preparing inputs.
struct WhisperTestDecoder : ::testing::Test {
  void SetUp() override {
    tokenizer = testing::multilingualTokenizer();
    ASSERT_TRUE(tokenizer) << "the Whisper vocabularies in tests/data/whisper are missing from the checkout";
    // The model is generated rather than checked in, so its absence is reported with the missing
    // path and the tools that build it.
    TONWICK_REQUIRE(std::filesystem::exists(whisperTest / "TextDecoder.mlmodelc"),
                    "the generated test model " + (whisperTest / "TextDecoder.mlmodelc").string(),
                    "python3-torch or python3-onnx (tools/modelgen builds it)");
    s = tokenizer->specialTokens();
    decoder = std::make_shared<TextDecoder>();
    decoder->loadModel(whisperTest / "TextDecoder.mlmodelc", ml::ComputeUnits::cpuOnly);
    decoder->setTokenizer(tokenizer);
    decoder->setIsModelMultilingual(true);
  }
  // Attached on demand, so tests that skip it see cacheLength 0 after prefillDecoderInputs.
  void loadPrefill() {
    auto prefill = std::make_shared<TextDecoderContextPrefill>();
    prefill->loadModel(whisperTest / "TextDecoderContextPrefill.mlmodelc", ml::ComputeUnits::cpuOnly);
    decoder->setPrefillData(prefill);
  }

  std::shared_ptr<const WhisperTokenizerWrapper> tokenizer;
  SpecialTokens s;
  std::shared_ptr<TextDecoder> decoder;
};

// The sizes are read from the loaded model: 51865 logits, a 128-wide cache of 224 positions and
// 1500 encoder frames per alignment row.
TEST_F(WhisperTestDecoder, ReadsItsDimensionsFromTheModel) {
  EXPECT_EQ(decoder->logitsSize(), 51865);
  EXPECT_EQ(decoder->kvCacheEmbedDim(), 128);
  EXPECT_EQ(decoder->kvCacheMaxSequenceLength(), 224);
  EXPECT_EQ(decoder->windowSize(), 1500);
  EXPECT_EQ(decoder->embedSize(), 64);
  EXPECT_TRUE(decoder->supportsWordTimestamps());

  const auto inputs = decoder->prepareDecoderInputs({1, 2});
  EXPECT_EQ(inputs->initialPrompt(), (std::vector<int>{1, 2}));
  EXPECT_EQ(inputs->keyCache().shape(), (std::vector<std::int64_t>{1, 128, 1, 224}));
  EXPECT_EQ(inputs->alignmentWeights().shape(), (std::vector<std::int64_t>{224, 1500}));
  // Fresh inputs open only position 0: the update mask writes there, and the padding mask leaves
  // it at 0 while later positions get -10000.
  EXPECT_EQ(inputs->kvCacheUpdateMask().getLinear(0), 1);
  EXPECT_EQ(inputs->kvCacheUpdateMask().getLinear(1), 0);
  EXPECT_EQ(inputs->decoderKeyPaddingMask().getLinear(0), 0);
  EXPECT_EQ(inputs->decoderKeyPaddingMask().getLinear(1), -10000);

  // Once unloaded the sizes are unknown, so preparing inputs throws instead of building arrays of
  // unknown shape.
  decoder->unloadModel();
  EXPECT_FALSE(decoder->logitsSize().has_value());
  try {
    decoder->prepareDecoderInputs({});
    FAIL();
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.message(), "Unable to determine kvCacheEmbedDim");
  }
}

TEST_F(WhisperTestDecoder, LaysOutThePromptWithinADecodingBudget) {
  const int sot = s.startOfTranscriptToken, en = s.englishToken, task = s.transcribeToken,
            T = s.timeTokenBegin;
  const int it = *tokenizer->convertTokenToId("<|it|>");
  std::vector<int> longPrompt;
  // Every tenth token is the no-speech token, a special token the prompt must drop; the others are
  // ordinary ids 1000 + i.
  for (int i = 0; i < 150; ++i) longPrompt.push_back(i % 10 == 0 ? s.noSpeechToken : 1000 + i);
  struct Case {
    const char* name;
    bool multilingual;
    std::optional<DecodingOptions> options;
    std::vector<int> expected;
  };
  // Appends to head the ordinary tokens of longPrompt from index from onward.
  auto tail = [&](std::vector<int> head, std::size_t from) {
    for (std::size_t i = from; i < longPrompt.size(); ++i) {
      if (longPrompt[i] < s.specialTokenBegin) head.push_back(longPrompt[i]);
    }
    return head;
  };
  // The last 111 previous tokens less the special ones: 100 tokens.
  const std::vector<int> previous = tail({s.startOfPreviousToken}, 150 - 111);
  // Indices 39 to 149 hold 111 tokens, eleven of them special (40, 50, …, 140), leaving 100 plus
  // the start-of-previous token.
  ASSERT_EQ(previous.size(), 101u);
  std::vector<int> prefix;
  for (int i = 0; i < 20; ++i) prefix.push_back(2000 + i);
  // With a 20-token prefix the prompt would take 125 of 223 positions: capped at 111, the oldest previous
  // text goes first.
  std::vector<int> capped{s.startOfPreviousToken};
  // 101 + 4 + 20 = 125 is 14 over the 111 limit, so the 14 oldest text tokens after the marker go:
  // 1 + 86 + 4 + 20 = 111.
  capped.insert(capped.end(), previous.begin() + 1 + 14, previous.end());
  capped.insert(capped.end(), {sot, en, task, T});
  capped.insert(capped.end(), prefix.begin(), prefix.end());
  std::vector<int> uncapped = previous;
  uncapped.insert(uncapped.end(), {sot, en, task, T});
  // Without options only the start of transcript is laid down; an empty prompt still adds its
  // start-of-previous token; the end token inside the prefix is dropped as special; and with a
  // sample length of 20 only the last five of eight prompt tokens fit, for a ten-token prompt.
  const std::vector<Case> cases = {
      {"no options", true, std::nullopt, {sot}},
      {"language and task", true, DecodingOptions({.language = "it"}), {sot, it, task, T}},
      {"no language: English", true, DecodingOptions(), {sot, en, task, T}},
      {"translation without timestamps",
       true,
       DecodingOptions({.task = DecodingTask::translate, .withoutTimestamps = true}),
       {sot, en, s.translateToken, s.noTimestampsToken}},
      {"English-only model", false, DecodingOptions(), {sot, T}},
      {"an empty previous-text prompt",
       true,
       DecodingOptions({.promptTokens = std::vector<int>{}}),
       {s.startOfPreviousToken, sot, en, task, T}},
      {"the last 111 previous tokens, special ones dropped", true,
       DecodingOptions({.promptTokens = longPrompt}), uncapped},
      {"prompt and prefix are capped", true,
       DecodingOptions({.promptTokens = longPrompt, .prefixTokens = prefix}), capped},
      {"prefix tokens follow the prompt",
       true,
       DecodingOptions({.prefixTokens = std::vector<int>{5, s.endToken, 6}}),
       {sot, en, task, T, 5, 6}},
      {"a short sample length leaves room for text",
       true,
       DecodingOptions({.sampleLength = 20, .promptTokens = std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}}),
       {s.startOfPreviousToken, 4, 5, 6, 7, 8, sot, en, task, T}},
  };
  for (const auto& c : cases) {
    // The same decoder is switched per case, which decides whether language and task tokens are
    // written.
    decoder->setIsModelMultilingual(c.multilingual);
    auto inputs = decoder->prepareDecoderInputs({});
    decoder->prefillDecoderInputs(*inputs, c.options);
    EXPECT_EQ(inputs->initialPrompt(), c.expected) << c.name;
    EXPECT_EQ(inputs->cacheLength().getLinear(0), 0) << c.name;  // no prefill model
  }

  // The cut is logged.
  std::vector<std::string> lines;
  Logging::shared().setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
  const auto level = Logging::shared().logLevel();
  Logging::shared().setLogLevel(Logging::LogLevel::info);
  decoder->setIsModelMultilingual(true);
  auto inputs = decoder->prepareDecoderInputs({});
  decoder->prefillDecoderInputs(*inputs,
                                DecodingOptions({.promptTokens = longPrompt, .prefixTokens = prefix}));
  // The level and callback are reset before the assertion below can return early, so the shared
  // logger is never left holding a callback into this test's local vector.
  Logging::shared().setLogLevel(level);
  Logging::shared().setLoggingCallback({});
  // Exactly one line is expected, naming the 111-token cap.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cut to 111"), std::string::npos) << lines[0];
}

TEST_F(WhisperTestDecoder, PrefillFillsThePromptStartOfTheCache) {
  loadPrefill();
  const auto reference = readReference(whisperTest / "TextDecoderContextPrefill.reference");
  auto inputs = decoder->prepareDecoderInputs({});
  decoder->prefillDecoderInputs(*inputs, DecodingOptions({.language = "en"}));
  // The prefill supplies sot, en and task for English transcription, so cacheLength is 3 and the
  // timestamp token is next, at position 3.
  EXPECT_EQ(inputs->cacheLength().getLinear(0), 3);
  for (int p = 0; p < 224; ++p) {
    // Positions 0 to 3 are attended, three prefilled plus the one being decoded; the update mask
    // marks only position 3.
    EXPECT_EQ(inputs->decoderKeyPaddingMask().getLinear(p), p <= 3 ? 0 : -10000) << p;
    EXPECT_EQ(inputs->kvCacheUpdateMask().getLinear(p), p == 3 ? 1 : 0) << p;
  }
  const auto expectedKeys = reference.at(0).outputs.at("key_cache_prefill");
  // Only the three prefilled positions are compared, through a view that keeps the cache's own
  // strides.
  const auto written = inputs->keyCache().view(0, {1, 128, 1, 3}, inputs->keyCache().strides());
  EXPECT_LE(worstExcess(written, expectedKeys, 2e-3), 2e-3);
  // Position 3 is written by the first decoding step, not by the prefill, so it is still zero.
  EXPECT_EQ(inputs->keyCache().get({0, 5, 0, 3}), 0);

  // A previous-text prompt decodes its prompt from the start: no prefill.
  auto prompted = decoder->prepareDecoderInputs({});
  // Any promptTokens, even empty, put the previous-text marker first, which the prefill does not
  // cover, so nothing is prefilled.
  decoder->prefillDecoderInputs(*prompted, DecodingOptions({.promptTokens = std::vector<int>{}}));
  EXPECT_EQ(prompted->cacheLength().getLinear(0), 0);
}

// Writes down the token and position of every step and ends the window after a few tokens.
class PositionRecorder : public TokenSampling {
 public:
  // The recorder keeps a reference to the inputs it reads, so they must outlive it.
  PositionRecorder(DecodingInputs& inputs, int eot, int text) : inputs_(inputs), eot_(eot), text_(text) {}
  SamplingResult update(const std::vector<int>& tokens, const ml::MultiArray&,
                        const std::vector<float>& logProbs) override {
    // Reads the token and cache position the decoder set for the step it just ran.
    steps.emplace_back(static_cast<int>(inputs_.inputIds().getLinear(0)),
                       static_cast<int>(inputs_.cacheLength().getLinear(0)));
    // From the third call on it appends the end token and passes true as the third field, which
    // ends the loop; before that it appends text.
    const bool last = steps.size() >= 3;
    SamplingResult result{tokens, logProbs, last};
    result.tokens.push_back(last ? eot_ : text_);
    result.logProbs.push_back(-0.1f);
    return result;
  }
  SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) override {
    SamplingResult result{tokens, logProbs, true};
    result.tokens.push_back(eot_);
    result.logProbs.push_back(0);
    return result;
  }
  std::vector<std::pair<int, int>> steps;  // (token fed, its position)

 private:
  DecodingInputs& inputs_;
  int eot_, text_;
};

TEST_F(WhisperTestDecoder, AnEnglishOnlyPrefillLeavesTheLastPromptTokenToBeDecoded) {
  // An English-only prompt is the start of transcript and one timestamp (or no-timestamps) token, shorter
  // than the three positions the prefill model covers: the prefill is asked for English transcription and
  // only the start of transcript is taken from it; the prompt's last token is decoded at its own position.
  loadPrefill();
  // The English-only prompt is two tokens, one fewer than the prefill's three positions.
  decoder->setIsModelMultilingual(false);
  const auto reference = readReference(whisperTest / "TextDecoderContextPrefill.reference");
  // The reference case for English transcription; the asserts confirm task 0 and the English
  // token.
  const auto english = std::find_if(reference.begin(), reference.end(),
                                    [](const auto& c) { return c.name == "transcribe-en"; });
  ASSERT_NE(english, reference.end());
  ASSERT_EQ(english->inputs.at("task").getLinear(0), 0);
  ASSERT_EQ(english->inputs.at("language").getLinear(0), s.englishToken);
  // The encoder output comes from the decoder reference; this test checks positions and tokens,
  // not logits.
  const auto encoderOutput =
      readReference(whisperTest / "TextDecoder.reference").front().inputs.at("encoder_output_embeds");
  const int text = 1000;

  for (const bool withoutTimestamps : {false, true}) {
    SCOPED_TRACE(withoutTimestamps ? "without timestamps" : "with timestamps");
    const DecodingOptions options({.withoutTimestamps = withoutTimestamps});
    // The prompt's second token depends on the timestamp option.
    const int second = withoutTimestamps ? s.noTimestampsToken : s.timeTokenBegin;
    auto inputs = decoder->prepareDecoderInputs({});
    decoder->prefillDecoderInputs(*inputs, options);
    EXPECT_EQ(inputs->initialPrompt(), (std::vector<int>{s.startOfTranscriptToken, second}));
    // The cache was filled from the English transcription prefill...
    const auto written = inputs->keyCache().view(0, {1, 128, 1, 3}, inputs->keyCache().strides());
    EXPECT_LE(worstExcess(written, english->outputs.at("key_cache_prefill"), 2e-3), 2e-3);
    // ...and counts as prefilled up to the start of transcript only.
    EXPECT_EQ(inputs->cacheLength().getLinear(0), 1);
    // Only positions 0 and 1 are open, and the next write goes to position 1, where second is fed.
    for (int p = 0; p < 8; ++p) {
      EXPECT_EQ(inputs->decoderKeyPaddingMask().getLinear(p), p <= 1 ? 0 : -10000) << p;
      EXPECT_EQ(inputs->kvCacheUpdateMask().getLinear(p), p == 1 ? 1 : 0) << p;
    }

    PositionRecorder recorder(*inputs, s.endToken, text);
    const auto result = decoder->decodeText(encoderOutput, *inputs, recorder, options);
    // Step 1 feeds second at position 1 and the recorder appends text; steps 2 and 3 feed that
    // text at 2 and 3, and step 3 appends the end token, giving sot, second, text, text, end.
    const std::vector<std::pair<int, int>> expectedSteps{{second, 1}, {text, 2}, {text, 3}};
    EXPECT_EQ(recorder.steps, expectedSteps);
    EXPECT_EQ(result.tokens, (std::vector<int>{s.startOfTranscriptToken, second, text, text, s.endToken}));
  }
}

// Returns the reference tokens in turn and checks the decoder's state against PyTorch's at every step.
class ReferenceSampler : public TokenSampling {
 public:
  // steps_ holds PyTorch's inputs and outputs per decoding step and tokens_ the token each step
  // was fed, so call i checks step i and returns the token fed at step i + 1.
  ReferenceSampler(std::vector<ReferenceCase> steps, std::vector<int> tokens, int eot, DecodingInputs& inputs)
      : steps_(std::move(steps)), tokens_(std::move(tokens)), eot_(eot), inputs_(inputs) {}

  SamplingResult update(const std::vector<int>& tokens, const ml::MultiArray& logits,
                        const std::vector<float>& logProbs) override {
    const std::size_t i = calls_++;
    // A call past the reference steps is flagged, and its checks are skipped so the indexing stays
    // in range.
    EXPECT_LT(i, steps_.size());
    if (i < steps_.size()) {
      const auto& step = steps_[i];
      // Before step i the cache and the masks are those PyTorch was given for it.
      EXPECT_LE(worstExcess(inputs_.keyCache(), step.inputs.at("key_cache"), 4e-3), 4e-3) << "step " << i;
      EXPECT_LE(worstExcess(inputs_.valueCache(), step.inputs.at("value_cache"), 4e-3), 4e-3) << "step " << i;
      EXPECT_EQ(worstExcess(inputs_.kvCacheUpdateMask(), step.inputs.at("kv_cache_update_mask"), 0), 0) << i;
      EXPECT_EQ(worstExcess(inputs_.decoderKeyPaddingMask(), step.inputs.at("decoder_key_padding_mask"), 0),
                0)
          << i;
      EXPECT_EQ(inputs_.inputIds().getLinear(0), step.inputs.at("input_ids").getLinear(0)) << i;
      EXPECT_EQ(inputs_.cacheLength().getLinear(0), step.inputs.at("cache_length").getLinear(0)) << i;
      // The logits the filters left alone are the model's.
      const auto actual = logits.toFloatVector();
      const auto expected = step.outputs.at("logits").toFloatVector();
      double worst = 0;
      std::size_t compared = 0;
      for (std::size_t k = 0; k < actual.size(); ++k) {
        // Entries that are not finite are left out; the bound is |actual − expected| −
        // 0.01·|expected| ≤ 0.01, so an expected 5.0 accepts anything within 0.06.
        if (!std::isfinite(actual[k])) continue;
        worst = std::max(worst, std::fabs(actual[k] - expected[k]) - 1e-2 * std::fabs(expected[k]));
        ++compared;
      }
      // Guards against a comparison over no entries, which would pass without checking anything.
      EXPECT_GT(compared, 0u);
      EXPECT_LE(worst, 1e-2) << "step " << i;
    }
    // After the last reference token the end token is returned and the window ends.
    const int next = i + 1 < tokens_.size() ? tokens_[i + 1] : eot_;
    SamplingResult result{tokens, logProbs, next == eot_};
    result.tokens.push_back(next);
    result.logProbs.push_back(-0.5f);
    return result;
  }
  SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) override {
    SamplingResult result{tokens, logProbs, true};
    // The end token is appended only if the decoder did not already end on it, so the result holds
    // one end token.
    if (result.tokens.empty() || result.tokens.back() != eot_) {
      result.tokens.push_back(eot_);
      result.logProbs.push_back(0);
    }
    return result;
  }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<ReferenceCase> steps_;
  std::vector<int> tokens_;
  int eot_;
  DecodingInputs& inputs_;
  std::size_t calls_ = 0;
};

TEST_F(WhisperTestDecoder, EveryStepKeepsTheCacheAndMasksOfPyTorch) {
  // The shipped form (16-bit float features) and the same weights with 32-bit float features.
  for (const auto& folder : {whisperTest, whisperTest / "float32"}) {
    SCOPED_TRACE(folder.string());
    auto model = std::make_shared<TextDecoder>();
    model->loadModel(folder / "TextDecoder.mlmodelc", ml::ComputeUnits::cpuOnly);
    model->setTokenizer(tokenizer);
    model->setIsModelMultilingual(true);
    auto prefill = std::make_shared<TextDecoderContextPrefill>();
    prefill->loadModel(folder / "TextDecoderContextPrefill.mlmodelc", ml::ComputeUnits::cpuOnly);
    model->setPrefillData(prefill);

    auto steps = readReference(folder / "TextDecoder.reference");
    // Six reference steps mean six fed tokens, the first being the timestamp token after the
    // prefilled sot, en and task.
    ASSERT_EQ(steps.size(), 6u);
    std::vector<int> fed;
    for (const auto& step : steps) fed.push_back(static_cast<int>(step.inputs.at("input_ids").getLinear(0)));
    ASSERT_EQ(fed.front(), s.timeTokenBegin);
    const auto encoderOutput = steps.front().inputs.at("encoder_output_embeds");

    const DecodingOptions options({.language = "en"});
    auto inputs = model->prepareDecoderInputs({});
    // The cache is built in the same data type as the reference cache of that bundle.
    EXPECT_EQ(inputs->keyCache().dataType(), steps.front().inputs.at("key_cache").dataType());
    model->prefillDecoderInputs(*inputs, options);
    // The prefill covers sot, en and task, so the first step feeds the timestamp token at position
    // 3.
    ASSERT_EQ(inputs->cacheLength().getLinear(0), 3);
    ReferenceSampler sampler(steps, fed, s.endToken, *inputs);
    const auto result = model->decodeText(encoderOutput, *inputs, sampler, options);
    // One sampler call per reference step.
    EXPECT_EQ(sampler.calls(), steps.size());

    // The result holds the prompt, all six fed tokens and the end token returned after the last.
    std::vector<int> expected{s.startOfTranscriptToken, s.englishToken, s.transcribeToken};
    expected.insert(expected.end(), fed.begin(), fed.end());
    expected.push_back(s.endToken);
    EXPECT_EQ(result.tokens, expected);
    // The alignment weights of the step at position p are row p + 1.
    ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
    const auto& alignment = *result.cache->alignmentWeights;
    // Row 4 (offset 4 × 1500) belongs to the first step, which ran at position 3, and is compared
    // with that step's reference alignment weights.
    const auto row = alignment.view(4 * 1500, {1, 1500}, alignment.strides());
    EXPECT_LE(worstExcess(row, steps.front().outputs.at("alignment_heads_weights"), 1e-2), 1e-3);
  }
}

TEST_F(WhisperTestDecoder, ThePrefillLeavesTheNoSpeechProbabilityAsTheModelGivesIt) {
  // The model's own score at the start of transcript, decoded token by token, and with the prompt start
  // prefilled (where no decoding step sees that position).
  const auto steps = readReference(whisperTest / "TextDecoder.reference");
  ASSERT_FALSE(steps.empty());
  const auto encoderOutput = steps.front().inputs.at("encoder_output_embeds");
  // sampleLength 8 keeps each run short; only the no-speech probability is compared.
  const DecodingOptions options({.language = "en", .sampleLength = 8});
  // Fresh inputs each time, so the two runs differ only in whether the prefill model is attached.
  const auto noSpeechProbability = [&] {
    auto inputs = decoder->prepareDecoderInputs({});
    decoder->prefillDecoderInputs(*inputs, options);
    GreedyTokenSampler sampler(0.0f, s.endToken, options, 1);
    return decoder->decodeText(encoderOutput, *inputs, sampler, options).noSpeechProb;
  };
  // Without a prefill model the start of transcript is decoded as a step, so its score comes from
  // that step's logits.
  const float decoded = noSpeechProbability();
  loadPrefill();
  // Now the start of transcript lies in the prefilled part of the cache, which no step decodes.
  const float prefilled = noSpeechProbability();
  EXPECT_GT(decoded, 0.0f);
  // Allows a relative difference of 1e-3.
  EXPECT_NEAR(prefilled, decoded, 1e-3 * decoded);
}

TEST(TextDecoderCache, SlicesLandAtTheirPositionsThroughTheArraysStrides) {
  // A padded cache (strides wider than the shape) and a three-position slice, as a prefill gives it.
  const auto cache = ml::MultiArray::withStrides({1, 4, 1, 6}, {64, 16, 8, 1}, ml::DataType::Float16);
  const auto values = ml::MultiArray::withStrides({1, 4, 1, 6}, {64, 16, 8, 1}, ml::DataType::Float16);
  // Keys are 16-bit and values come from a 32-bit slice, so the write converts between data types.
  ml::MultiArray keys({1, 4, 1, 3}, ml::DataType::Float16);
  ml::MultiArray slice32({1, 4, 1, 3}, ml::DataType::Float32);
  for (int c = 0; c < 4; ++c) {
    for (int j = 0; j < 3; ++j) {
      keys.set({0, c, 0, j}, 10 * c + j);
      slice32.set({0, c, 0, j}, -(10 * c + j));
    }
  }
  // The slice goes in from position 2, so positions 2, 3 and 4 take its columns 0, 1 and 2, and
  // every other position must stay zero.
  TextDecoding::updateKVCache(cache, keys, values, slice32, 2);
  for (int c = 0; c < 4; ++c) {
    for (int p = 0; p < 6; ++p) {
      const bool written = p >= 2 && p < 5;
      // For channel 3 at position 4 that is 10·3 + 2 = 32.
      EXPECT_EQ(cache.get({0, c, 0, p}), written ? 10 * c + (p - 2) : 0) << c << "," << p;
      EXPECT_EQ(values.get({0, c, 0, p}), written ? -(10 * c + (p - 2)) : 0) << c << "," << p;
    }
  }
  // A slice reaching past the cache is cut at its end.
  TextDecoding::updateKVCache(cache, keys, values, slice32, 5);
  // Only position 5 fits, taking column 0 of channel 3, which is 30.
  EXPECT_EQ(cache.get({0, 3, 0, 5}), 30);

  // Alignment weights of the step at position t land in row t + 1; the last row is the limit.
  ml::MultiArray alignment({3, 4}, ml::DataType::Float16);
  ml::MultiArray step({1, 4}, ml::DataType::Float32, 0.5);
  // Position 1 writes row 2.
  TextDecoding::updateAlignmentWeights(alignment, step, 1);
  TextDecoding::updateAlignmentWeights(alignment, step, 2);  // no row 3: nothing written
  // Rows 0 and 1 stay zero; only row 2 holds the 0.5 values.
  EXPECT_EQ(alignment.toFloatVector(), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f}));
}

}  // namespace
}  // namespace Parlatrix

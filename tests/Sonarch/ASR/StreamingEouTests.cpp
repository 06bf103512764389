#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Sonarch/ASR/AsrTypes.hpp"
#include "Sonarch/ASR/Streaming/RnntDecoder.hpp"
#include "Sonarch/ASR/Streaming/StreamingEouAsrManager.hpp"
#include "tests/Platform/ML/Numerics/ReferenceData.hpp"
#include "tests/Sonarch/ASR/LiveRecognitionSupport.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;

namespace {

constexpr int blank = RnntDecoder::blankId;
constexpr int eou = RnntDecoder::eouId;

fs::path eouFolder(const std::string& kind, const std::string& size) {
  const auto path = fs::path(TONWICK_BINARY_DIR) / "modelgen/eou" / kind / size;
  if (!fs::exists(path))
    ADD_FAILURE() << "missing " << path << ": build the modelgen_eou target (python3-torch, python3-onnx)";
  return path;
}

// An encoder block [1, 256, frames] for the scripted joint: frame t answers `slots[t][k]` to the k-th
// token ever emitted, the blank where nothing is planned.
ml::MultiArray block(const std::vector<std::map<int, int>>& slots, bool padded = false) {
  const auto frames = static_cast<std::int64_t>(slots.size());
  auto array = padded ? ml::MultiArray::withStrides({1, 256, frames}, {256 * 2 * frames, 2 * frames, 2},
                                                    ml::DataType::Float32)
                      : ml::MultiArray({1, 256, frames}, ml::DataType::Float32);
  for (std::int64_t t = 0; t < frames; ++t)
    for (std::int64_t k = 0; k < 256; ++k) {
      const auto found = slots[static_cast<std::size_t>(t)].find(static_cast<int>(k));
      array.set({0, k, t}, found == slots[static_cast<std::size_t>(t)].end() ? blank : found->second);
    }
  return array;
}

audio::PCMBuffer samples(std::size_t count, float value = 0.01f) {
  return livetest::buffersOf(std::vector<float>(count, value), 16000, 1, count)[0];
}

}  // namespace

TEST(RnntDecoderTest, DecodingRules) {
  const auto folder = eouFolder("scripted", "320ms");
  auto decoderModel = ml::Model::load(folder / "decoder.mlmodelc");
  auto jointModel = ml::Model::load(folder / "joint_decision.mlmodelc");
  const struct {
    const char* name;
    std::vector<std::map<int, int>> frames;
    int skip;
    std::optional<int> valid;
    std::vector<int> tokens;
    bool eouDetected;
    int lastToken;
  } cases[] = {
      {"one token a frame", {{{0, 5}}, {}, {{1, 6}}}, 0, std::nullopt, {5, 6}, false, 6},
      {"valid length past the end decodes every frame", {{{0, 5}}, {{1, 6}}}, 0, 9, {5, 6}, false, 6},
      {"valid length limits the frames", {{{0, 5}}, {{1, 6}}}, 0, 1, {5}, false, 5},
      {"valid length 0", {{{0, 5}}}, 0, 0, {}, false, blank},
      {"skip at the end", {{{0, 5}}}, 1, std::nullopt, {}, false, blank},
      {"skipped frames are not decoded", {{{0, 5}}, {{0, 6}}}, 1, std::nullopt, {6}, false, 6},
      {"end of utterance first", {{{0, eou}}, {{0, 5}}}, 0, std::nullopt, {}, true, blank},
      {"tokens before the end of utterance", {{{0, 5}, {1, eou}}, {{1, 6}}}, 0, std::nullopt, {5}, true, 5},
      // The third inner step is not run; the next frame starts with two tokens counted.
      {"two tokens a frame at most",
       {{{0, 5}, {1, 6}, {2, 7}}, {{2, 8}}},
       0,
       std::nullopt,
       {5, 6, 8},
       false,
       8},
      {"1025 is an ordinary token", {{{0, 1025}}}, 0, std::nullopt, {1025}, false, 1025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool padded : {false, true}) {
      RnntDecoder decoder(decoderModel, jointModel);
      const auto result = decoder.decodeWithEOU(block(c.frames, padded), 0, c.skip, c.valid);
      EXPECT_EQ(result.tokenIds, c.tokens);
      EXPECT_EQ(result.eouDetected, c.eouDetected);
      EXPECT_EQ(decoder.lastToken(), c.lastToken);
      // The counting prediction network's state holds the number of tokens fed to it: all emitted ones but
      // the last, which waits as the next step's target.
      EXPECT_EQ(decoder.hState().get({0, 0, 0}),
                c.tokens.empty() ? 0.0 : static_cast<double>(c.tokens.size() - 1));
    }
  }
}

TEST(RnntDecoderTest, StateCarriesOverUntilReset) {
  const auto folder = eouFolder("scripted", "320ms");
  RnntDecoder decoder(ml::Model::load(folder / "decoder.mlmodelc"),
                      ml::Model::load(folder / "joint_decision.mlmodelc"));
  EXPECT_EQ(decoder.decode(block({{{0, 5}}}), 0, 0, std::nullopt), (std::vector<int>{5}));
  // The next block goes on counting from one token.
  EXPECT_EQ(decoder.decode(block({{{0, 9}, {1, 6}}}), 0, 0, std::nullopt), (std::vector<int>{6}));
  decoder.resetState();
  EXPECT_EQ(decoder.lastToken(), blank);
  EXPECT_EQ(decoder.decode(block({{{0, 9}, {1, 6}}}), 0, 0, std::nullopt), (std::vector<int>{9, 6}));
  EXPECT_THROW(decoder.decode(ml::MultiArray({1, 256}, ml::DataType::Float32), 0, 0, std::nullopt), ASRError);
  EXPECT_THROW(decoder.decode(block({{}}), 0, -1, std::nullopt), ASRError);
}

TEST(StreamingEouTest, ChunkSizes) {
  const struct {
    StreamingChunkSize size;
    StreamingChunkGeometry geometry;
  } cases[] = {{StreamingChunkSize::ms160, {2560, 1280, 17, 2, 16, 160, "160ms"}},
               {StreamingChunkSize::ms320, {10080, 5120, 64, 4, 9, 630, "320ms"}},
               {StreamingChunkSize::ms1600, {50928, 25600, 320, 20, 9, 3183, "1600ms"}}};
  for (const auto& c : cases) {
    const auto& g = chunkGeometry(c.size);
    EXPECT_EQ(
        std::tie(g.chunkSamples, g.shiftSamples, g.melFrames, g.validOutputLen, g.preCacheSize, g.durationMs),
        std::tie(c.geometry.chunkSamples, c.geometry.shiftSamples, c.geometry.melFrames,
                 c.geometry.validOutputLen, c.geometry.preCacheSize, c.geometry.durationMs));
    EXPECT_STREQ(g.modelSubdirectory, c.geometry.modelSubdirectory);
  }
}

// The scripted plan: window 0 emits t101, window 1 t102 and t103 on one frame, window 2 only the end of
// utterance (a run opens), window 3 t104 then the end (the run is cancelled), every later window only the
// end of utterance.
TEST(StreamingEouTest, DebounceTable) {
  const struct {
    StreamingChunkSize size;
    int debounceMs;
    int confirmingWindow;
  } cases[] = {{StreamingChunkSize::ms320, 1280, 8},  {StreamingChunkSize::ms160, 1280, 20},
               {StreamingChunkSize::ms1600, 1280, 5}, {StreamingChunkSize::ms320, 0, 2},
               {StreamingChunkSize::ms320, -5, 2},    {StreamingChunkSize::ms160, 80, 5}};
  for (const auto& c : cases) {
    const auto& g = chunkGeometry(c.size);
    SCOPED_TRACE(std::string(g.modelSubdirectory) + " " + std::to_string(c.debounceMs));
    StreamingEouAsrManager manager({}, c.size, c.debounceMs);
    manager.loadModels(eouFolder("scripted", g.modelSubdirectory));
    std::vector<std::string> partials;
    std::vector<std::pair<int, std::string>> confirmations;
    manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    manager.setEouCallback(
        [&](const std::string& text) { confirmations.emplace_back(manager.processedChunks(), text); });
    // One window at a time: chunk samples first, a shift each after.
    EXPECT_EQ(manager.process(samples(static_cast<std::size_t>(g.chunkSamples))), "");
    for (int w = 1; w < c.confirmingWindow + 3; ++w)
      manager.process(samples(static_cast<std::size_t>(g.shiftSamples)));
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].first, c.confirmingWindow);
    EXPECT_TRUE(manager.eouDetected());
    const std::string all = "t101 t102 t103 t104";
    EXPECT_EQ(confirmations[0].second, c.confirmingWindow >= 3 ? all : "t101 t102 t103");
    EXPECT_EQ(partials, (std::vector<std::string>{"t101", "t101 t102 t103",
                                                  all}));  // t999 never: past the valid frames
    EXPECT_EQ(manager.finish(), all);
    EXPECT_EQ(manager.finish(), "");  // the ids went with the first finish
  }
}

TEST(StreamingEouTest, WindowsCachesAndFinish) {
  StreamingEouAsrManager manager({}, StreamingChunkSize::ms160);
  manager.reset();  // before the models: fine, and still no models
  EXPECT_THROW(manager.process(samples(2560)), ASRError);
  EXPECT_EQ(manager.bufferedSamples(), 2560u);  // the window stays for a later call
  manager.loadModels(eouFolder("scripted", "160ms"));
  EXPECT_EQ(manager.bufferedSamples(), 0u);
  const struct {
    std::size_t samples;
    int windows;
    std::size_t left;
  } cases[] = {{2559, 0, 2559}, {2560, 1, 1280}, {3840, 2, 1280}, {6400, 4, 1280}};
  for (const auto& c : cases) {
    manager.reset();
    manager.process(samples(c.samples));
    EXPECT_EQ(manager.processedChunks(), c.windows) << c.samples;
    EXPECT_EQ(manager.bufferedSamples(), c.left) << c.samples;
    // The caches of every decoded window were taken: the scripted encoder counts windows in them.
    const auto caches = manager.caches();
    ASSERT_TRUE(caches);
    EXPECT_EQ(caches->cacheLastChannelLen.getLinear(0), c.windows);
    EXPECT_EQ(caches->cacheLastTime.getLinear(1234), c.windows);
    EXPECT_EQ(caches->preCache.shape(), (std::vector<std::int64_t>{1, 128, 16}));
  }

  // finish: an empty buffer decodes nothing; a short rest is padded into one window; audio appended without
  // decoding is decoded window by window before the padded rest.
  manager.reset();
  EXPECT_EQ(manager.finish(), "");
  EXPECT_EQ(manager.processedChunks(), 0);
  manager.appendAudio(samples(100));
  EXPECT_EQ(manager.finish(), "t101");
  EXPECT_EQ(manager.processedChunks(), 1);
  manager.reset();
  manager.appendAudio(samples(2560 + 3 * 1280 + 100));
  EXPECT_EQ(manager.finish(), "t101 t102 t103 t104");
  EXPECT_EQ(manager.processedChunks(), 5);  // four full windows, then the padded rest
  EXPECT_EQ(manager.bufferedSamples(), 0u);

  manager.reset();
  manager.injectSilence(0.5);
  EXPECT_EQ(manager.bufferedSamples(), 8000u);
  manager.injectSilence(0);
  EXPECT_EQ(manager.bufferedSamples(), 8000u);
  for (const double bad :
       {-0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(manager.injectSilence(bad), std::invalid_argument) << bad;
  EXPECT_EQ(manager.bufferedSamples(), 8000u);
}

TEST(StreamingEouTest, OtherFormatsAreConverted) {
  StreamingEouAsrManager manager({}, StreamingChunkSize::ms320);
  manager.loadModels(eouFolder("scripted", "320ms"));
  // A little more than one window's worth at 48 kHz in stereo (the resampler holds a few samples back
  // until the stream goes on), in 0.1 s buffers.
  for (const auto& buffer : livetest::buffersOf(std::vector<float>(30240 + 4800, 0.01f), 48000, 2, 4800))
    manager.process(buffer);
  EXPECT_EQ(manager.processedChunks(), 1);
  manager.process(audio::PCMBuffer(audio::Format::standard(16000, 1), 8));  // empty: nothing to do
  EXPECT_EQ(manager.processedChunks(), 1);
}

TEST(StreamingEouTest, AFailedWindowChangesNothing) {
  StreamingEouAsrManager manager({}, StreamingChunkSize::ms320);
  manager.loadModels(eouFolder("broken", "320ms"));
  EXPECT_EQ(sonarchtest::errorText([&] { manager.process(samples(10080)); }),
            "ASR processing failed: Missing encoder output");
  const auto caches = manager.caches();
  ASSERT_TRUE(caches);
  EXPECT_EQ(caches->cacheLastChannelLen.getLinear(0), 0);  // not replaced
  EXPECT_EQ(caches->cacheLastTime.getLinear(0), 0);
  EXPECT_EQ(manager.bufferedSamples(), 10080u);
  EXPECT_EQ(manager.processedChunks(), 0);

  // A missing model or vocabulary: the loader's error.
  foundation::TemporaryDirectory dir{"eou-missing"};
  fs::copy(eouFolder("scripted", "320ms"), dir.path(), fs::copy_options::recursive);
  fs::remove(dir.path() / "vocab.json");
  StreamingEouAsrManager withoutVocabulary({}, StreamingChunkSize::ms320);
  EXPECT_THROW(withoutVocabulary.loadModels(dir.path()), TokenizerError);
  fs::remove_all(dir.path() / "joint_decision.mlmodelc");
  StreamingEouAsrManager withoutJoint({}, StreamingChunkSize::ms320);
  EXPECT_THROW(withoutJoint.loadModels(dir.path()), ml::ModelError);
}

TEST(StreamingEouTest, SmallRandomModels) {
  // The encoder against PyTorch for one window with non-zero caches.
  const auto folder = eouFolder("small", "320ms");
  const auto reference = numerics::loadReference(folder / "streaming_encoder.reference");
  const auto encoder = ml::Model::load(folder / "streaming_encoder.mlmodelc");
  for (const auto& c : reference.cases) {
    ml::DictionaryFeatureProvider input;
    for (const auto& [name, array] : c.inputs) input.set(name, array);
    const auto output = encoder->prediction(input);
    for (const auto& [name, expected] : c.outputs) {
      const auto actual = output.multiArray(name);
      ASSERT_EQ(actual.status, ml::FeatureProvider::Lookup::found) << name;
      EXPECT_LT(numerics::relativeError(actual.array, expected), 1e-4) << name;
    }
  }
  // The whole recognizer on every chunk size: the same audio gives the same text twice, also after reset,
  // and the debug features hold every window.
  std::vector<float> audio(40000);
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.1f * std::sin(0.01f * static_cast<float>(i * (i % 97)));
  for (const auto size : {StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1600}) {
    const auto& g = chunkGeometry(size);
    SCOPED_TRACE(g.modelSubdirectory);
    StreamingEouAsrManager manager({}, size, 1280, true);
    manager.loadModels(eouFolder("small", g.modelSubdirectory));
    const auto buffer = livetest::buffersOf(audio, 16000, 1, audio.size())[0];
    manager.process(buffer);
    const int windows = manager.processedChunks();
    const auto first = manager.finish();
    manager.reset();
    manager.process(buffer);
    EXPECT_EQ(manager.finish(), first);
    foundation::TemporaryDirectory dir{"eou-features"};
    manager.saveDebugFeatures(dir.path() / "features.json");
    const auto saved = foundation::Json::parse(foundation::readFile(dir.path() / "features.json"));
    EXPECT_EQ(saved["count"], (windows + 1) * 128 * g.melFrames);
    EXPECT_EQ(saved["mel_features"].size(), saved["count"].get<std::size_t>());
  }
}

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/ASR/ASRConstants.hpp"
#include "Sonarch/ASR/AsrManager.hpp"
#include "Sonarch/ASR/MLArrayCache.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"
#include "Sonarch/Shared/ModelRegistry.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;

namespace {

const fs::path generatedSet = fs::path(TONWICK_BINARY_DIR) / "modelgen/tdt-small/parakeet-tdt-0.6b-v2-coreml";
const std::string setFolder = "parakeet-tdt-0.6b-v2-coreml";

std::vector<float> speech() {
  const auto path = fs::path(TONWICK_BINARY_DIR) / "modelgen/nemo-mel/speech.f32";
  auto values = sonarchtest::readFloatFile(path);
  if (values.empty())
    ADD_FAILURE() << "missing " << path << ": build the modelgen_nemo_mel target (espeak-ng, sox)";
  return values;
}

// A models directory holding a copy of the small generated set (a failed load may delete the set's folder,
// so the build tree's copy is never used directly). No hub is reachable but the fake one.
class SmallSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(generatedSet))
        << "build the modelgen_tdt_small target (python3-torch, python3-onnx)";
    fs::copy(generatedSet, set(), fs::copy_options::recursive);
    hub.start();
    ModelRegistry::setBaseURL(hub.endpoint());
    DownloadUtils::configureSession({});
    DownloadUtils::setRetryPolicy(1, std::chrono::milliseconds(0));
  }
  void TearDown() override { ModelRegistry::resetBaseURL(); }
  fs::path set() const { return dir.path() / setFolder; }
  AsrModels load() const { return AsrModels::load(set(), ml::ComputeUnits::cpuOnly, AsrModelVersion::v2); }

  testsupport::ScopedEnv noToken{"HF_TOKEN", nullptr};
  testsupport::FakeHub hub;
  foundation::TemporaryDirectory dir{"sonarch-asr"};
};

}  // namespace

TEST(AsrManagerBlockTest, RealBlockLengths) {
  const struct {
    std::size_t samples;
    int length;
    int frames;
  } cases[] = {{16000, 16640, 13}, {25600, 25600, 20}, {239500, 239500, 188}, {240000, 240000, 188}};
  for (const auto& c : cases) {
    EXPECT_EQ(AsrManager::realBlockLength(c.samples), c.length) << c.samples;
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(c.length), c.frames) << c.samples;
  }
}

TEST_F(SmallSetTest, TranscribesSpeechInOneBlock) {
  AsrManager manager;
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(sonarchtest::errorText([&] { manager.transcribe(std::vector<float>(16000)); }),
            "AsrManager not initialized. Call initialize() first.");
  const auto models = load();
  EXPECT_EQ(models.vocabulary.size(), 1024u);
  EXPECT_EQ(models.version, AsrModelVersion::v2);
  manager.initialize(models);
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(sonarchtest::errorText([&] { manager.transcribe(std::vector<float>(15999)); }),
            "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");

  const auto audio = speech();
  ASSERT_GT(audio.size(), 16000u);
  const auto first = manager.transcribe(audio, AudioSource::microphone);
  EXPECT_DOUBLE_EQ(first.duration, static_cast<double>(audio.size()) / 16000.0);
  ASSERT_TRUE(first.tokenTimings);
  EXPECT_FALSE(first.tokenTimings->empty()) << "the random-weight models decide some tokens";
  EXPECT_FALSE(first.text.empty());
  EXPECT_GE(first.confidence, 0.1f);
  EXPECT_LE(first.confidence, 1.0f);
  const auto frames = ASRConstants::calculateEncoderFrames(AsrManager::realBlockLength(audio.size()));
  for (std::size_t i = 0; i < first.tokenTimings->size(); ++i) {
    const auto& timing = (*first.tokenTimings)[i];
    EXPECT_GT(timing.endTime, timing.startTime);
    EXPECT_LT(timing.startTime, static_cast<double>(frames) * 0.08);
    if (i > 0) {
      EXPECT_GE(timing.startTime, (*first.tokenTimings)[i - 1].startTime);
    }
  }
  // The whole chain decides what PyTorch's greedy decoding of the same models decides.
  const auto expected = foundation::parseJson(foundation::readFile(set() / "transcription.json"));
  ASSERT_EQ(expected["samples"].get<std::size_t>(), audio.size());
  std::vector<int> tokens;
  std::vector<int> startFrames;
  for (const auto& timing : *first.tokenTimings) {
    tokens.push_back(timing.tokenId);
    startFrames.push_back(static_cast<int>(std::lround(timing.startTime / 0.08)));
  }
  EXPECT_EQ(tokens, expected["tokens"].get<std::vector<int>>());
  EXPECT_EQ(startFrames, expected["frames"].get<std::vector<int>>());
  EXPECT_EQ(first.text, convertTokensWithExistingTimings(models.vocabulary, tokens, {}).text);

  // Both states are primed again after every call: the other source, and the same again, give the same.
  const auto second = manager.transcribe(audio, AudioSource::system);
  const auto third = manager.transcribe(audio, AudioSource::microphone);
  EXPECT_EQ(second.text, first.text);
  EXPECT_EQ(third.tokenTimings, first.tokenTimings);

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(sonarchtest::errorText([&] { manager.resetDecoderState(AudioSource::system); }),
            "AsrManager not initialized. Call initialize() first.");
}

TEST_F(SmallSetTest, VocabularyFaults) {
  // Of the wrong shape: an error, not an empty vocabulary.
  for (const char* content : {R"({"0": 1})", "[\"a\"]", "not json"}) {
    std::ofstream(set() / "parakeet_vocab.json", std::ios::trunc) << content;
    EXPECT_EQ(sonarchtest::errorText([&] { load(); }), "Failed to load ASR models: Vocabulary parsing failed")
        << content;
  }
  // Missing: fetched with the set's files when the hub has it ...
  fs::remove(set() / "parakeet_vocab.json");
  hub.addFile("Holmwerk/" + setFolder, "parakeet_vocab.json", R"({"0": "\u2581a", "1": "b"})");
  EXPECT_EQ(load().vocabulary.size(), 2u);
  // ... and an error naming the file when it cannot be had.
  fs::remove(set() / "parakeet_vocab.json");
  testsupport::FakeHub emptyHub;
  emptyHub.start();
  ModelRegistry::setBaseURL(emptyHub.endpoint());
  EXPECT_EQ(sonarchtest::errorText([&] { load(); }),
            "ASR model 'parakeet_vocab.json' not found at: " + (set() / "parakeet_vocab.json").string());
}

TEST_F(SmallSetTest, ForcedDownloadRemovesOnlyTheSetFolder) {
  std::ofstream(dir.path() / "keep.txt") << "mine";
  hub.addFolder("Holmwerk/" + setFolder, generatedSet, "");
  const auto target = AsrModels::download(dir.path() / "anything", true, AsrModelVersion::v2);
  EXPECT_EQ(target, dir.path() / "anything");
  EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));
  EXPECT_TRUE(AsrModels::modelsExist(target, AsrModelVersion::v2));
  EXPECT_TRUE(AsrModels::modelsExist(dir.path() / "PARAKEET-TDT-0.6B-V2-COREML"));
  EXPECT_FALSE(AsrModels::modelsExist(dir.path() / "other"));  // read as v3, which is not there
  // A set already present is not asked for again.
  const auto asked = hub.requests().size();
  EXPECT_EQ(AsrModels::download(dir.path() / "anything", false, AsrModelVersion::v2), target);
  EXPECT_EQ(hub.requests().size(), asked);
}

TEST_F(SmallSetTest, ValidationAndComputeUnits) {
  EXPECT_TRUE(AsrModels::isModelValid(set()));
  std::ofstream(set() / "JointDecision.mlmodelc/model.onnx", std::ios::trunc) << "damaged";
  EXPECT_FALSE(AsrModels::isModelValid(set()));
  fs::remove_all(set() / "Encoder.mlmodelc");
  EXPECT_FALSE(AsrModels::isModelValid(set()));
  {
    testsupport::ScopedEnv ci{"CI", ""};
    EXPECT_EQ(AsrModels::optimizedComputeUnits(), ml::ComputeUnits::cpuOnly);
  }
  testsupport::ScopedEnv noCi{"CI", nullptr};
  EXPECT_EQ(AsrModels::optimizedComputeUnits(), ml::ComputeUnits::cpuAndAccelerator);
}

// The path form checks and opens one set: the version's folder the path names, even when the path itself
// is another folder.
TEST_F(SmallSetTest, ValidationOpensTheSetItChecks) {
  // Beside the complete set, a folder whose name holds the version's: the set checked is the complete one,
  // and so is the set opened.
  const auto beside = dir.path() / (setFolder + "-old");
  fs::create_directories(beside);
  EXPECT_TRUE(AsrModels::isModelValid(beside));
  // The set itself damaged while the folder named holds good bundles: invalid.
  fs::copy(set(), beside, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::ofstream(set() / "JointDecision.mlmodelc/model.onnx", std::ios::trunc) << "damaged";
  EXPECT_FALSE(AsrModels::isModelValid(beside));
  EXPECT_FALSE(AsrModels::isModelValid(set()));
}

// The convenience entry points load the same set with the configurations they name, and log the units of
// each stage in order.
TEST_F(SmallSetTest, ConvenienceEntryPointsAndConfigurations) {
  const auto defaults = AsrModels::defaultConfiguration();
  EXPECT_EQ(defaults.computeUnits, ml::ComputeUnits::cpuAndAccelerator);
  EXPECT_TRUE(defaults.allowLowPrecisionAccumulationOnGPU);
  for (const bool fp16 : {false, true})
    for (const auto type : {ANEOptimizer::ModelType::encoder, ANEOptimizer::ModelType::joint}) {
      {
        testsupport::ScopedEnv ci{"CI", ""};
        const auto configuration = AsrModels::optimizedConfiguration(type, fp16);
        EXPECT_EQ(configuration.computeUnits, ml::ComputeUnits::cpuOnly);
        EXPECT_EQ(configuration.allowLowPrecisionAccumulationOnGPU, fp16);
      }
      testsupport::ScopedEnv noCi{"CI", nullptr};
      EXPECT_EQ(AsrModels::optimizedConfiguration(type, fp16).computeUnits,
                ml::ComputeUnits::cpuAndAccelerator);
    }
  EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
  EXPECT_EQ(AsrModels::requiredModelNames(),
            (std::set<std::string>{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                   "JointDecision.mlmodelc"}));

  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scopedSink(sink);
  const auto v2 = AsrModels::load(set(), std::nullopt, AsrModelVersion::v2);
  EXPECT_EQ(v2.configuration.computeUnits, ml::ComputeUnits::cpuAndAccelerator);
  EXPECT_TRUE(v2.configuration.allowLowPrecisionAccumulationOnGPU);
  std::vector<std::string> unitLines;
  for (const auto& record : sink->records())
    if (record.category == "AsrModels" && record.message.starts_with("Loaded ") &&
        record.message.find("compute units") != std::string::npos)
      unitLines.push_back(record.message);
  EXPECT_EQ(unitLines,
            (std::vector<std::string>{"Loaded Preprocessor.mlmodelc with compute units: cpuOnly",
                                      "Loaded Encoder.mlmodelc with compute units: cpuAndAccelerator"}));
  // A value outside the known ones is named with its raw number.
  sink->clear();
  ml::ModelConfiguration odd;
  odd.computeUnits = static_cast<ml::ComputeUnits>(7);
  AsrModels::load(set(), odd, AsrModelVersion::v2);
  EXPECT_TRUE(
      sink->contains("Loaded Encoder.mlmodelc with compute units: unknown(7)", foundation::LogLevel::info));

  // v3 entry points: the set under v3's folder name, next to the directory given or in the default folder.
  const auto v3Folder = AsrModels::folderName(AsrModelVersion::v3);
  fs::copy(set(), dir.path() / v3Folder, fs::copy_options::recursive);
  ml::ModelConfiguration cpu;
  cpu.computeUnits = ml::ComputeUnits::cpuOnly;
  const auto recovered = AsrModels::loadWithAutoRecovery(dir.path() / "anything", cpu);
  EXPECT_EQ(recovered.version, AsrModelVersion::v3);
  EXPECT_EQ(recovered.configuration.computeUnits, ml::ComputeUnits::cpuOnly);
  EXPECT_EQ(recovered.vocabulary, v2.vocabulary);
  sink->clear();
  const auto optimized = AsrModels::loadWithAcceleratorOptimization(dir.path() / v3Folder, false);
  EXPECT_TRUE(sink->contains(
      "Loading ASR models with accelerator optimization from: " + (dir.path() / v3Folder).string(),
      foundation::LogLevel::info));
  EXPECT_EQ(optimized.configuration.computeUnits, ml::ComputeUnits::cpuAndAccelerator);
  EXPECT_TRUE(optimized.configuration.allowLowPrecisionAccumulationOnGPU);

  foundation::TemporaryDirectory data{"sonarch-data"};
  testsupport::ScopedEnv xdg{"XDG_DATA_HOME", data.path().c_str()};
  ASSERT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v2),
            data.path() / "Sonarch/Models" / setFolder);
  fs::create_directories(data.path() / "Sonarch/Models");
  fs::copy(set(), AsrModels::defaultCacheDirectory(AsrModelVersion::v2), fs::copy_options::recursive);
  const auto cached = AsrModels::loadFromCache(cpu, AsrModelVersion::v2);
  EXPECT_EQ(cached.version, AsrModelVersion::v2);
  EXPECT_EQ(cached.configuration.computeUnits, ml::ComputeUnits::cpuOnly);
}

// Each recognizer fills the shared array cache with its fixed input shapes in the background, and the front
// end takes its samples and length from it.
TEST_F(SmallSetTest, TheFrontEndTakesItsInputsFromTheSharedArrayCache) {
  auto& cache = sharedMLArrayCache();
  cache.clear();
  AsrManager manager;
  const auto shapes = AsrManager::prewarmedShapes();
  ASSERT_EQ(shapes.size(), 3u);
  const auto filled = [&] {
    for (const auto& [shape, type] : shapes)
      if (cache.cachedCount(shape, type) != 5) return false;
    return true;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(20));
  while (!filled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(filled()) << "the cache was not prewarmed";
  EXPECT_EQ(shapes[0],
            (std::pair<std::vector<std::int64_t>, ml::DataType>{{1, 240000}, ml::DataType::Float32}));
  EXPECT_EQ(shapes[1], (std::pair<std::vector<std::int64_t>, ml::DataType>{{1}, ml::DataType::Int32}));
  EXPECT_EQ(shapes[2],
            (std::pair<std::vector<std::int64_t>, ml::DataType>{{2, 1, 640}, ml::DataType::Float32}));

  manager.initialize(load());
  const auto audio = speech();
  const auto first = manager.transcribe(audio);
  EXPECT_EQ(cache.cachedCount({1, 240000}, ml::DataType::Float32), 4u);
  EXPECT_EQ(cache.cachedCount({1}, ml::DataType::Int32), 4u);
  EXPECT_EQ(cache.cachedCount({2, 1, 640}, ml::DataType::Float32), 5u);
  // The cached arrays are not cleared: a shorter call after a longer one still reads only its own samples.
  const std::vector<float> shortAudio(audio.begin(), audio.begin() + 20000);
  const auto fresh = manager.transcribe(shortAudio);
  for (int i = 0; i < 6; ++i) manager.transcribe(audio);  // the cache runs dry: new arrays from here on
  EXPECT_EQ(cache.cachedCount({1, 240000}, ml::DataType::Float32), 0u);
  EXPECT_EQ(manager.transcribe(shortAudio).text, fresh.text);
  EXPECT_EQ(manager.transcribe(audio).text, first.text);
}

// An encoder input that neither the front end's outputs nor the block's own inputs hold is named, with the
// names on offer in order.
TEST_F(SmallSetTest, AnEncoderInputNobodyGivesIsNamed) {
  const auto graphFile = set() / "Encoder.mlmodelc" / "model.onnx";
  onnx::ModelProto model;
  {
    std::ifstream in(graphFile, std::ios::binary);
    ASSERT_TRUE(model.ParseFromIstream(&in)) << graphFile;
  }
  auto* extra = model.mutable_graph()->add_input();
  extra->set_name("speaker_hint");
  auto* type = extra->mutable_type()->mutable_tensor_type();
  type->set_elem_type(onnx::TensorProto::FLOAT);
  type->mutable_shape()->add_dim()->set_dim_value(1);
  {
    std::ofstream out(graphFile, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(model.SerializeToOstream(&out));
  }
  const auto models = load();
  std::vector<std::string> frontEndOutputs;
  for (const auto& feature : models.preprocessor->description().outputs)
    frontEndOutputs.push_back(feature.name);
  std::sort(frontEndOutputs.begin(), frontEndOutputs.end());
  std::string offered;
  for (const auto& name : frontEndOutputs) offered += (offered.empty() ? "" : ", ") + name;
  AsrManager manager;
  manager.initialize(models);
  try {
    manager.transcribe(std::vector<float>(32000, 0.0f));
    ADD_FAILURE() << "an encoder input nobody gives was accepted";
  } catch (const ASRError& error) {
    EXPECT_EQ(std::string(error.what()),
              "ASR processing failed: Missing required encoder input: speaker_hint. Available inputs: " +
                  offered + ", fallback inputs: audio_length, audio_signal");
  }
}

TEST_F(SmallSetTest, BadInput) {
  AsrManager manager;
  manager.initialize(load());
  // Another rate and channel count are converted; the duration is the audio's own.
  const auto stereo = dir.path() / "stereo48k.wav";
  sonarchtest::writeFloatWav(stereo, 48000, 2, sonarchtest::toneFrames(48000, 2, 96000, 440, 0.3));
  EXPECT_DOUBLE_EQ(manager.transcribe(stereo).duration, 2.0);
  const auto text = dir.path() / "text.wav";
  std::ofstream(text) << "not audio";
  EXPECT_THROW(manager.transcribe(text), std::exception);
  EXPECT_THROW(manager.transcribe(dir.path() / "missing.wav"), std::exception);
  // A bundle missing from the set and from the hub: the load fails and no set comes back.
  fs::remove_all(set() / "Decoder.mlmodelc");
  EXPECT_THROW(load(), std::exception);
}

TEST_F(SmallSetTest, LiveWindowsKeepTheirSourceState) {
  AsrManager manager;
  manager.initialize(load());
  const auto audio = speech();
  const auto first = manager.transcribeStreamingChunk(audio, AudioSource::system, {}, false);
  EXPECT_EQ(first.tokens.size(), first.timestamps.size());
  EXPECT_EQ(first.tokens.size(), first.confidences.size());
  EXPECT_GT(first.encoderSequenceLength, 0);
  // The source's state goes on to the next window; the other source's does not move.
  EXPECT_TRUE(manager.decoderState(AudioSource::system).timeJump);
  EXPECT_FALSE(manager.decoderState(AudioSource::microphone).timeJump);
  const auto second = manager.transcribeStreamingChunk(audio, AudioSource::system, first.tokens, true);
  EXPECT_EQ(second.tokens.size(), second.timestamps.size());
  EXPECT_EQ(second.tokens.size(), second.confidences.size());
  EXPECT_FALSE(manager.decoderState(AudioSource::system).timeJump);  // after a last window
}

TEST(AsrModelsTest, ErrorTexts) {
  EXPECT_STREQ(AsrModelsError::modelNotFound("x.json", "/m/x.json").what(),
               "ASR model 'x.json' not found at: /m/x.json");
  EXPECT_STREQ(AsrModelsError::downloadFailed("y").what(), "Failed to download ASR models: y");
  EXPECT_STREQ(AsrModelsError::modelCompilationFailed("z").what(),
               "Failed to compile ASR models: z. Try deleting the models and re-downloading.");
  EXPECT_EQ(AsrModels::inferredVersion("/a/Parakeet-TDT-0.6b-v2-coreml/b"), AsrModelVersion::v2);
  EXPECT_EQ(AsrModels::inferredVersion("/a/parakeet-tdt-0.6b-v3-coreml"), AsrModelVersion::v3);
  EXPECT_FALSE(AsrModels::inferredVersion("/a/b"));
}

namespace {

onnx::ModelProto readGraph(const fs::path& bundle) {
  onnx::ModelProto model;
  std::ifstream in(bundle / "model.onnx", std::ios::binary);
  if (!model.ParseFromIstream(&in)) ADD_FAILURE() << "cannot read " << bundle;
  return model;
}

void writeGraph(const fs::path& bundle, const onnx::ModelProto& model) {
  std::ofstream out(bundle / "model.onnx", std::ios::binary | std::ios::trunc);
  if (!model.SerializeToOstream(&out)) ADD_FAILURE() << "cannot write " << bundle;
}

onnx::NodeProto* nodeWithOutput(onnx::ModelProto& model, const std::string& output) {
  for (auto& node : *model.mutable_graph()->mutable_node())
    for (const auto& name : node.output())
      if (name == output) return &node;
  ADD_FAILURE() << "no node gives " << output;
  return nullptr;
}

void addNode(onnx::ModelProto& model, const std::string& type, std::vector<std::string> inputs,
             const std::string& output, std::optional<std::int64_t> castTo = std::nullopt) {
  auto* node = model.mutable_graph()->add_node();
  node->set_op_type(type);
  for (const auto& input : inputs) node->add_input(input);
  node->add_output(output);
  if (castTo) {
    auto* to = node->add_attribute();
    to->set_name("to");
    to->set_type(onnx::AttributeProto::INT);
    to->set_i(*castTo);
  }
}

template <class T>
void addConstant(onnx::ModelProto& model, const std::string& name, std::vector<std::int64_t> dims,
                 const std::vector<T>& values, int type) {
  auto* tensor = model.mutable_graph()->add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(type);
  for (auto d : dims) tensor->add_dims(d);
  tensor->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
}

// (token, confidence) of every token timing.
std::vector<std::pair<int, float>> decisions(const ASRResult& result) {
  std::vector<std::pair<int, float>> out;
  for (const auto& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{}))
    out.emplace_back(timing.tokenId, timing.confidence);
  return out;
}

// Audio of the scripted set: token `id` decided at frame `frame` for every (id, frame).
std::vector<float> scriptedAudio(int frames, const std::vector<std::pair<int, int>>& tokens) {
  std::vector<float> out(static_cast<std::size_t>(frames) * 1280, 0.0f);
  for (auto [id, frame] : tokens)
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(frame) * 1280, 1280,
                -static_cast<float>(id + 1) / 2048.0f);
  return out;
}

}  // namespace

// A call that fails part of the way through decoding leaves its source's decoder state as a fresh one: the
// next short transcription of that source decides what a new manager decides. The scripted set's prediction
// network counts the tokens it was fed; here the joint's probability falls by 0.001 per token counted (so
// a stale count shows in the confidences), and the prediction network fails when fed token 9.
TEST(AsrManagerFailureTest, AFailedCallLeavesItsSourceAFreshState) {
  const auto generated =
      fs::path(TONWICK_BINARY_DIR) / "modelgen/tdt-scripted/set/parakeet-tdt-0.6b-v2-coreml";
  ASSERT_TRUE(fs::exists(generated))
      << "build the modelgen_tdt_scripted target (python3-onnx, python3-numpy)";
  foundation::TemporaryDirectory dir{"sonarch-asr-failure"};
  const auto set = dir.path() / generated.filename();
  fs::copy(generated, set, fs::copy_options::recursive);
  {
    auto encoder = readGraph(set / "Encoder.mlmodelc");
    std::vector<float> bias(4 * 256, 0.0f);
    for (int slot = 0; slot < 256; ++slot)
      bias[static_cast<std::size_t>(256 + slot)] = -0.001f * static_cast<float>(slot);
    addConstant(encoder, "slot_bias", {1, 4, 256, 1}, bias, onnx::TensorProto::FLOAT);
    auto* reshape = nodeWithOutput(encoder, "encoder");
    ASSERT_TRUE(reshape);
    reshape->set_input(0, "biased_fields");
    addNode(encoder, "Add", {"spread_fields", "slot_bias"}, "biased_fields");
    writeGraph(set / "Encoder.mlmodelc", encoder);

    auto decoder = readGraph(set / "Decoder.mlmodelc");
    addConstant(decoder, "failing_token", {}, std::vector<std::int32_t>{9}, onnx::TensorProto::INT32);
    addConstant(decoder, "out_of_range", {}, std::vector<std::int64_t>{100}, onnx::TensorProto::INT64);
    addConstant(decoder, "probe_values", {1}, std::vector<float>{0.0f}, onnx::TensorProto::FLOAT);
    auto* sum = nodeWithOutput(decoder, "h_out");
    ASSERT_TRUE(sum);
    sum->set_output(0, "h_counted");
    addNode(decoder, "Equal", {"targets", "failing_token"}, "is_failing");
    addNode(decoder, "Cast", {"is_failing"}, "failing_flag", onnx::TensorProto::INT64);
    addNode(decoder, "Mul", {"failing_flag", "out_of_range"}, "probe_index");
    addNode(decoder, "Gather", {"probe_values", "probe_index"}, "probe");  // out of range for token 9
    addNode(decoder, "Add", {"h_counted", "probe"}, "h_out");
    writeGraph(set / "Decoder.mlmodelc", decoder);
  }
  const auto models = AsrModels::load(set, ml::ComputeUnits::cpuOnly, AsrModelVersion::v2);
  const auto next = scriptedAudio(60, {{5, 10}, {6, 20}, {7, 30}, {8, 40}});
  AsrManager fresh;
  fresh.initialize(models);
  const auto expected = fresh.transcribe(next, AudioSource::microphone);
  ASSERT_TRUE(expected.tokenTimings);
  ASSERT_EQ(expected.tokenTimings->size(), 4u);

  for (const auto source : {AudioSource::microphone, AudioSource::system}) {
    AsrManager manager;
    manager.initialize(models);
    EXPECT_THROW(manager.transcribe(scriptedAudio(60, {{1, 5}, {2, 10}, {3, 15}, {9, 20}, {4, 30}}), source),
                 std::exception);
    const auto after = manager.transcribe(next, source);
    EXPECT_EQ(decisions(after), decisions(expected)) << "source " << static_cast<int>(source);
    EXPECT_EQ(after.text, expected.text);
  }
}

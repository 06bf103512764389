/*
 * Tests how the engine applies its configuration when it is built, how the prewarm and load flags
 * decide the model state it ends in, and which model it picks from a repository table when none is
 * named. The last test follows one engine through prewarm, load and unload, recording each state
 * change its callback reports. `localConfig` gives every local-folder case the same starting
 * point, and `PlainExtractor` lets loading run without a mel model.
 */
#include <gtest/gtest.h>

#include "Parlatrix/Core/Audio/FeatureExtracting.hpp"
#include "Parlatrix/Core/Text/SuppressBlankFilter.hpp"
#include "Parlatrix/Core/TextDecoder.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "tests/Parlatrix/Pipeline/PipelineFixture.hpp"

using namespace Parlatrix;
using namespace pipelinetest;

namespace {

// Points the engine at an already assembled folder with loading turned off and logging silenced,
// so construction alone leaves the models unloaded; callers override `load` and `prewarm` where a
// case needs them.
ParlatrixConfig localConfig(const std::filesystem::path& folder) {
  ParlatrixConfig config;
  config.modelFolder = folder.string();
  config.load = false;
  config.verbose = false;
  return config;
}

// A feature extractor that holds no model: loading and unloading pass it by.
class PlainExtractor : public FeatureExtracting {
 public:
  // Reports 80 mel bins, no fixed window and never a spectrogram; the lifecycle test never
  // transcribes, so only the load and unload paths reach it.
  std::optional<int> melCount() const override { return 80; }
  std::optional<int> windowSamples() const override { return std::nullopt; }
  std::optional<ml::MultiArray> logMelSpectrogram(const ml::FeatureValue&,
                                                  const foundation::CancellationToken*) override {
    return std::nullopt;
  }
};

TEST(EngineLifecycleTest, ConstructionAppliesTheConfiguration) {
  // Starts at info, which differs from both the debug level asked for and the none expected, so
  // the check below shows that construction itself set the level.
  Logging::shared().setLogLevel(Logging::LogLevel::info);
  ParlatrixConfig config;
  config.download = false;
  config.verbose = false;
  config.logLevel = Logging::LogLevel::debug;
  // An engaged but empty list, unlike the absent one in the `keeping` case below: it replaces the
  // decoder's single filter, as the check after construction shows.
  config.logitsFilters = std::vector<std::shared_ptr<const LogitsFiltering>>{};
  auto decoder = std::make_shared<TextDecoder>();
  // One filter is installed first so that its removal can be observed.
  decoder->setLogitsFilters({std::make_shared<SuppressBlankFilter>(SpecialTokens{}, 3)});
  config.textDecoder = decoder;
  // With no model folder and downloading off, this base is reported as the tokenizer folder and
  // nothing is fetched.
  config.downloadBase = "/tmp/parlatrix-base";
  auto p = Parlatrix::Parlatrix::create(config);
  EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::none);  // verbose off wins over the level
  EXPECT_TRUE(decoder->logitsFilters().empty());                     // an empty list replaces the decoder's
  EXPECT_EQ(p->textDecoder(), decoder);
  EXPECT_EQ(p->tokenizerFolder(), std::filesystem::path("/tmp/parlatrix-base"));
  EXPECT_FALSE(p->modelFolder());  // no folder, no download
  EXPECT_EQ(p->modelState(), ModelState::unloaded);
  // Loading with no folder must fail with the engine's own error, and `FAIL()` catches a call that
  // returns instead.
  try {
    p->loadModels();
    FAIL();
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.message(), "Model folder is not set.");
  }
  // The argument-list form builds the same configuration.
  auto listed = Parlatrix::Parlatrix::create(
      std::nullopt, std::filesystem::path("/tmp/parlatrix-base"), std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, nullptr, nullptr, nullptr, nullptr, std::nullopt, nullptr, false,
      Logging::LogLevel::debug, std::nullopt, std::nullopt, false, false);
  // Only the second positional argument is set, and the check shows it ends up as the tokenizer
  // folder, just like `downloadBase` in the structured form.
  EXPECT_EQ(listed->tokenizerFolder(), std::filesystem::path("/tmp/parlatrix-base"));
  EXPECT_FALSE(listed->modelFolder());
  // Compute units not given: mel on CPU and GPU, encoder and decoder on the accelerator, prefill on the CPU.
  EXPECT_EQ(listed->modelCompute(),
            (ModelComputeOptions{ml::ComputeUnits::cpuAndGPU, ml::ComputeUnits::cpuAndAccelerator,
                                 ml::ComputeUnits::cpuAndAccelerator, ml::ComputeUnits::cpuOnly}));
  // No filter list given: a given decoder keeps its own.
  ParlatrixConfig keeping;
  keeping.download = false;
  keeping.verbose = false;
  auto filtered = std::make_shared<TextDecoder>();
  filtered->setLogitsFilters({std::make_shared<SuppressBlankFilter>(SpecialTokens{}, 3)});
  keeping.textDecoder = filtered;
  // The engine is discarded; only its side effect on the given decoder's filters is checked.
  Parlatrix::Parlatrix::create(keeping);
  EXPECT_EQ(filtered->logitsFilters().size(), 1u);
  // A fresh engine that has run nothing reports these starting timing values.
  const auto timings = p->currentTimings();
  EXPECT_EQ(timings.pipelineStart, std::numeric_limits<double>::max());
  EXPECT_EQ(timings.inputAudioSeconds, 0.001);
}

TEST(EngineLifecycleTest, ConstructionPrewarmsAndLoadsAsAskedAndPicksTheTablesDefaultModel) {
  foundation::TemporaryDirectory folder("engine-construction");
  // The copied tokenizer files let a full load build a tokenizer; each case below checks for one
  // exactly when it ends up loaded.
  assembleModelFolder(folder.path(), "speech");
  std::filesystem::copy(tokenizerData / "tokenizer.json", folder.path() / "tokenizer.json");
  std::filesystem::copy(tokenizerData / "tokenizer_config.json", folder.path() / "tokenizer_config.json");
  struct Case {
    const char* name;
    std::optional<bool> prewarm, load;
    ModelState state;
  };
  // A given folder is loaded unless the configuration says otherwise.
  const std::vector<Case> cases = {
      {"a folder, loading not mentioned", std::nullopt, std::nullopt, ModelState::loaded},
      {"a folder not to be loaded", std::nullopt, false, ModelState::unloaded},
      {"prewarmed only", true, false, ModelState::prewarmed},
      {"prewarmed, then loaded", true, true, ModelState::loaded},
  };
  // Each case builds its own engine. For example, "prewarmed only" (prewarm true, load false) ends
  // in the prewarmed state with a prewarm time above zero and no tokenizer.
  for (const auto& c : cases) {
    auto config = localConfig(folder.path());
    config.prewarm = c.prewarm;
    config.load = c.load;
    const auto p = Parlatrix::Parlatrix::create(config);
    EXPECT_EQ(p->modelState(), c.state) << c.name;
    EXPECT_EQ(p->currentTimings().prewarmLoadTime > 0, c.prewarm.value_or(false)) << c.name;
    EXPECT_EQ(static_cast<bool>(p->tokenizer()), c.state == ModelState::loaded) << c.name;
  }

  // No model named: the repository's table names this machine's default, which is downloaded.
  PipelineHub hub;
  // A table whose only device entry names `openai_whisper-pipeline` as its default, so the chosen
  // folder's name must contain it.
  hub.hub.addFile(modelRepo, "config.json", R"({"name":"pipeline","version":"1","device_support":[
      {"identifiers":[""],"models":{"default":"openai_whisper-pipeline",
       "supported":["openai_whisper-pipeline"]}}]})");
  foundation::TemporaryDirectory downloads("engine-construction-downloads");
  auto config = hub.config(downloads.path());
  // Clearing the model name makes the engine consult the table instead of using the name from the
  // hub's configuration.
  config.model.reset();
  const auto p = Parlatrix::Parlatrix::create(config);
  ASSERT_TRUE(p->modelFolder());
  EXPECT_NE(p->modelFolder()->string().find("openai_whisper-pipeline"), std::string::npos)
      << p->modelFolder()->string();
  EXPECT_EQ(p->modelState(), ModelState::unloaded);  // downloaded, not loaded: loading was not asked for
}

TEST(EngineLifecycleTest, PrewarmLoadAndUnloadReportEveryStateChange) {
  foundation::TemporaryDirectory folder("engine-lifecycle");
  assembleModelFolder(folder.path(), "speech");
  std::filesystem::copy(tokenizerData / "tokenizer.json", folder.path() / "tokenizer.json");
  std::filesystem::copy(tokenizerData / "tokenizer_config.json", folder.path() / "tokenizer_config.json");
  auto config = localConfig(folder.path());
  config.featureExtractor = std::make_shared<PlainExtractor>();
  auto p = Parlatrix::Parlatrix::create(config);
  std::vector<std::pair<std::optional<ModelState>, ModelState>> states;
  // Records each change as a (previous, new) pair in the order the engine reports them.
  p->setModelStateCallback([&](std::optional<ModelState> a, ModelState b) { states.emplace_back(a, b); });

  p->prewarmModels();
  EXPECT_EQ(p->modelState(), ModelState::prewarmed);
  EXPECT_FALSE(p->tokenizer());  // a prewarm pass loads no tokenizer and keeps no model
  EXPECT_FALSE(p->textDecoder()->logitsSize());
  const double prewarm = p->currentTimings().prewarmLoadTime;
  EXPECT_GT(prewarm, 0);
  EXPECT_GT(p->currentTimings().encoderSpecializationTime, 0);
  EXPECT_THROW(p->loadTokenizerIfNeeded(), WhisperError);  // no dimensions without a loaded model

  // Loading after a prewarm must still build the tokenizer, hand it to the decoder, and read the
  // multilingual flag from the model; the recorded loading time is required to be no less than the
  // earlier prewarm time.
  p->loadModels();
  EXPECT_EQ(p->modelState(), ModelState::loaded);
  ASSERT_TRUE(p->tokenizer());
  EXPECT_EQ(p->textDecoder()->tokenizer(), p->tokenizer());
  EXPECT_TRUE(p->textDecoder()->isModelMultilingual());
  EXPECT_GE(p->currentTimings().modelLoading, prewarm);

  // Clearing the engine's tokenizer also clears the decoder's, so the two never disagree.
  p->setTokenizer(nullptr);
  EXPECT_FALSE(p->textDecoder()->tokenizer());
  p->unloadModels();
  EXPECT_FALSE(p->textDecoder()->logitsSize());
  using S = ModelState;
  // Six transitions, each pair starting where the one before ended, with no state skipped.
  EXPECT_EQ(states, (std::vector<std::pair<std::optional<S>, S>>{{S::unloaded, S::prewarming},
                                                                 {S::prewarming, S::prewarmed},
                                                                 {S::prewarmed, S::loading},
                                                                 {S::loading, S::loaded},
                                                                 {S::loaded, S::unloading},
                                                                 {S::unloading, S::unloaded}}));
}

}  // namespace

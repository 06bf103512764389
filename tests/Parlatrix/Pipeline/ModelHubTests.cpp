/*
 * Tests model lookup against a fake hub: downloading the one folder a variant name matches,
 * falling back to the built-in support table when a repository's table is absent or unreadable,
 * mapping model dimensions to variants, locating model files on disk, loading a tokenizer locally
 * or from the hub, and detecting language. The fixture fills the hub with repositories and then
 * starts it, and the hub tests pass hub.endpoint() to the engine. EngineLog captures the engine's
 * debug log while a test runs, so messages about search patterns and fallbacks can be checked.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Parlatrix/Utilities/ModelUtilities.hpp"
#include "Platform/Hub/HubError.hpp"
#include "tests/Parlatrix/Pipeline/PipelineFixture.hpp"

using namespace Parlatrix;
using namespace pipelinetest;

namespace {

// Collects the engine's log lines at debug level for one test.
class EngineLog {
 public:
  // Raises the shared logger to debug and routes every line into this object; the logger is
  // shared, so a second EngineLog would replace this callback.
  EngineLog() {
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    Logging::shared().setLoggingCallback([this](const std::string& line) {
      // The lock pairs with the one in contains(), so a line being appended is never read
      // mid-insert.
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  // Detaches the callback before lines_ is destroyed and turns logging off, so later tests see
  // neither this object nor debug output.
  ~EngineLog() {
    Logging::shared().setLoggingCallback({});
    Logging::shared().setLogLevel(Logging::LogLevel::none);
  }
  // Substring match over every captured line, so callers pass a fragment of a message rather than
  // the whole line.
  bool contains(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  // mutable so the const contains() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Repository holding a well-formed support table, unlike modelRepo, whose config.json is
// deliberately not JSON.
constexpr const char* tablesRepo = "corvaneco/tables";

class ModelHubTest : public ::testing::Test {
 protected:
  // Two folders end in large-v3, from different makers, so a bare variant search is ambiguous;
  // modelRepo's config.json is broken on purpose, tablesRepo's table lists four supported models,
  // and corvaneco/no-table holds a model file but no config.json.
  void SetUp() override {
    hub.addFile(modelRepo, "openai_whisper-large-v3/AudioEncoder.mlmodelc/model.onnx", "openai");
    hub.addFile(modelRepo, "openai_whisper-large-v3/TextDecoder.mlmodelc/model.onnx", "openai decoder");
    hub.addFile(modelRepo, "distil-whisper_distil-large-v3/AudioEncoder.mlmodelc/model.onnx", "distil");
    hub.addFile(modelRepo, "config.json", "{ not json");
    hub.addFile(tablesRepo, "config.json", R"({"name":"tables","version":"1","device_support":[
      {"identifiers":[""],"models":{"default":"openai_whisper-tiny",
       "supported":["openai_whisper-tiny","openai_whisper-tiny.en","openai_whisper-base","openai_whisper-large-v3_947MB"]}}]})");
    hub.addFile("corvaneco/no-table", "openai_whisper-tiny/x.bin", "x");
    hub.start();
  }
  std::string endpoint() const { return hub.endpoint(); }

  testsupport::FakeHub hub;
  // Download base for each test; its models/ subtree mirrors owner, repository and folder names.
  foundation::TemporaryDirectory base{"model-hub"};
  // Scoped override of http_proxy with no value for as long as the fixture lives.
  testsupport::ScopedEnvironment noProxy{"http_proxy", std::nullopt};
};

TEST_F(ModelHubTest, DownloadPicksTheOneMatchingFolderAndReportsProgress) {
  EngineLog log;
  int reports = 0;
  const auto folder =
      Parlatrix::Parlatrix::download("large-v3", base.path(), false, modelRepo, std::nullopt, endpoint(),
                                     [&](const foundation::Progress&) { ++reports; });
  EXPECT_EQ(folder, base.path() / "models" / "corvaneco" / "parlatrix-coreml" / "openai_whisper-large-v3");
  EXPECT_EQ(foundation::readFile(folder / "TextDecoder.mlmodelc" / "model.onnx"), "openai decoder");
  EXPECT_GT(reports, 0);
  EXPECT_TRUE(log.contains("Multiple models found matching \"*large-v3/*\""));
  EXPECT_TRUE(log.contains("Searching for models matching \"*openai*large-v3/*\""));

  try {
    Parlatrix::Parlatrix::download("medium", base.path(), false, modelRepo, std::nullopt, endpoint());
    FAIL();
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.errorCase(), WhisperError::Case::modelsUnavailable);
    // rfind(prefix, 0) == 0 is a starts-with check; the rest of the message, naming the
    // repository, is not pinned here.
    EXPECT_EQ(e.message().rfind("No models found matching \"*openai*medium/*\" in ", 0), 0u) << e.message();
  }
  // Set-up wraps the failure in its own message.
  ParlatrixConfig config;
  config.model = "medium";
  config.downloadBase = base.path();
  config.modelRepo = modelRepo;
  config.modelEndpoint = endpoint();
  config.verbose = false;
  try {
    Parlatrix::Parlatrix::create(config);
    FAIL();
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.message().rfind(
                  "Model not found. Please check the model or repo name and try again.\nError: No models", 0),
              0u)
        << e.message();
  }
  // An unknown repository is the hub client's error, passed on.
  EXPECT_THROW(
      Parlatrix::Parlatrix::download("tiny", base.path(), false, "nobody/nothing", std::nullopt, endpoint()),
      ::hub::HubError);
}

TEST_F(ModelHubTest, SupportTablesFallBackToTheBuiltInOne) {
  EngineLog log;
  // The built-in table is the expected answer whenever the repository's own table is missing or
  // unreadable.
  const auto& builtIn = Constants::fallbackModelSupportConfig();
  // No table in the repository.
  EXPECT_EQ(Parlatrix::Parlatrix::fetchModelSupportConfig("corvaneco/no-table", base.path(), std::nullopt,
                                                          "config.json", endpoint()),
            builtIn);
  EXPECT_TRUE(
      log.contains("No config files found matching \"config.json\" in corvaneco/no-table, using fallback"));
  // A table that is not valid JSON.
  EXPECT_EQ(Parlatrix::Parlatrix::fetchModelSupportConfig(modelRepo, base.path(), std::nullopt, "config.json",
                                                          endpoint()),
            builtIn);
  // Unlike the missing case, a present but unparsable file is logged as a failed fetch, yet it
  // still yields the built-in table.
  EXPECT_TRUE(log.contains("Fetch model support config failed with error: "));
  // The repository's own table, and the models it lists for this machine through overlapping patterns.
  const auto remote = Parlatrix::Parlatrix::recommendedRemoteModels(tablesRepo, base.path(), std::nullopt,
                                                                    "config.json", endpoint());
  EXPECT_EQ(remote.defaultModel, "openai_whisper-tiny");
  // Worked example: "*tiny*" picks tiny and tiny.en, "openai_*" picks all four and "*large*" picks
  // large-v3_947MB; the expected list holds each model once, in the table's order.
  const auto listed = Parlatrix::Parlatrix::fetchAvailableModels(
      tablesRepo, {"*tiny*", "openai_*", "*large*"}, base.path(), std::nullopt, "config.json", endpoint());
  EXPECT_EQ(listed, (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-tiny.en",
                                              "openai_whisper-base", "openai_whisper-large-v3_947MB"}));
  // With no patterns nothing is selected, rather than everything.
  EXPECT_TRUE(Parlatrix::Parlatrix::fetchAvailableModels(tablesRepo, {}, base.path(), std::nullopt,
                                                         "config.json", endpoint())
                  .empty());
}

TEST(ModelUtilitiesTest, VariantsFolderNamesAndModelFiles) {
  // Pairs of (logits count, width) with the variant each should map to; 1280 and 1281 under the
  // same count expect different variants, and 50000 with width 384 is expected to give base.
  const std::vector<std::tuple<int, int, ModelVariant>> cases = {
      {51865, 1280, ModelVariant::largev2}, {51865, 1281, ModelVariant::base},
      {51864, 1280, ModelVariant::baseEn},  {51864, 384, ModelVariant::tinyEn},
      {51866, 0, ModelVariant::largev3},    {50000, 384, ModelVariant::base},
      {51865, 768, ModelVariant::small}};
  for (const auto& [logits, width, variant] : cases)
    EXPECT_EQ(ModelUtilities::detectVariant(logits, width), variant) << logits << " " << width;
  EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::largev3), "openai/whisper-large-v3");

  // Paths are reduced to their folder, tiny's two files yield one entry and config.json, having no
  // folder, yields none; openai_whisper-small_216MB is expected to be left out as well, and the
  // output order differs from the input order.
  EXPECT_EQ(ModelUtilities::formatModelFiles({"openai_whisper-tiny.en/AudioEncoder.mlmodelc",
                                              "openai_whisper-large-v3_947MB/TextDecoder.mlmodelc",
                                              "openai_whisper-base/MelSpectrogram.mlmodelc",
                                              "openai_whisper-tiny/a", "openai_whisper-tiny/b",
                                              "openai_whisper-small_216MB/a", "config.json"}),
            (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
                                      "openai_whisper-large-v3_947MB"}));

  foundation::TemporaryDirectory folder("model-files");
  const auto compiled = folder.path() / "AudioEncoder.mlmodelc";
  const auto package =
      folder.path() / "AudioEncoder.mlpackage" / "Data" / "com.apple.CoreML" / "model.mlmodel";
  // With nothing on disk the compiled .mlmodelc path is returned.
  EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "AudioEncoder"), compiled);
  std::filesystem::create_directories(package.parent_path());
  foundation::writeFileAtomically(package, std::string_view("x"));
  // A package model file alone makes the .mlpackage path the answer.
  EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "AudioEncoder"), package);
  std::filesystem::create_directories(compiled);
  // Once the compiled folder exists it wins over the package.
  EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "AudioEncoder"), compiled);
}

TEST_F(ModelHubTest, TokenizerComesFromALocalFolderOrElseFromTheHub) {
  // A local folder with the files: no request at all.
  foundation::TemporaryDirectory local("tokenizer-local");
  // A non-recursive copy of a directory copies its top-level files, which is where tokenizer.json
  // and tokenizer_config.json sit.
  std::filesystem::copy(tokenizerData, local.path() / "tok");
  const auto fromFolder =
      ModelUtilities::loadTokenizer(ModelVariant::base, base.path(), {local.path() / "tok"});
  EXPECT_EQ(fromFolder->specialTokens().startOfTranscriptToken, 50258);
  EXPECT_EQ(hub.requestCount("whisper-base"), 0);

  // Otherwise from the hub (HF_ENDPOINT), into the hub layout under the tokenizer folder.
  hub.addFile("openai/whisper-base", "tokenizer.json",
              foundation::readFile(tokenizerData / "tokenizer.json"));
  hub.addFile("openai/whisper-base", "tokenizer_config.json",
              foundation::readFile(tokenizerData / "tokenizer_config.json"));
  // HF_ENDPOINT is set only for the rest of this test; this loadTokenizer call gets no endpoint
  // argument, so the hub location comes from the environment.
  testsupport::ScopedEnvironment endpointEnv("HF_ENDPOINT", endpoint());
  const auto downloaded = ModelUtilities::loadTokenizer(ModelVariant::base, base.path());
  // Checking an encoding shows the downloaded files form a working tokenizer, not just that they
  // exist.
  EXPECT_EQ(downloaded->encode(" Hello world"), (std::vector<int>{2425, 1002}));
  // Files land under <base>/models/<owner>/<name>, the same layout as model downloads.
  EXPECT_TRUE(std::filesystem::exists(base.path() / "models" / "openai" / "whisper-base" / "tokenizer.json"));
}

TEST(LanguageDetectionTest, ReadsTheFirstWindowOfAMultilingualModel) {
  foundation::TemporaryDirectory folder("language-model");
  // Model folder with the "language" decoder script, plus tokenizer files copied into it; this
  // test starts no hub.
  assembleModelFolder(folder.path(), "language");
  std::filesystem::copy_file(tokenizerData / "tokenizer.json", folder.path() / "tokenizer.json");
  std::filesystem::copy_file(tokenizerData / "tokenizer_config.json",
                             folder.path() / "tokenizer_config.json");
  ParlatrixConfig config;
  config.modelFolder = folder.path().string();
  // load = false leaves the model unloaded until first use; the detection call below is expected
  // to load it.
  config.load = false;
  config.verbose = false;
  auto p = Parlatrix::Parlatrix::create(config);
  // A missing audio file is expected to raise WhisperError.
  EXPECT_THROW(p->detectLanguage("/no/such/file.wav"), WhisperError);
  const auto [language, probabilities] = p->detectLangauge(speechLike(3.0));
  EXPECT_EQ(p->modelState(), ModelState::loaded);
  // The scripted decoder is expected to answer German for this signal, and that language also
  // appears in the probability map.
  EXPECT_EQ(language, "de");
  EXPECT_TRUE(probabilities.contains("de"));
}

}  // namespace

// Preparing the offline diarizer's models: a complete folder is loaded once and warmed up, a second call is
// skipped, a forced reload starts from a fresh download, a failed first load falls back to one, and a failed
// fallback is the caller's error with the models installed before kept. The small trained models, served by
// a loopback hub where a download is needed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"
#include "Sonarch/Shared/ModelRegistry.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ScopedEnv.hpp"

namespace {

using namespace Sonarch;
namespace fs = std::filesystem;

const fs::path smallRepository =
    fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "small" / "speaker-diarization-coreml";

class ModelPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(smallRepository / "plda-parameters.json"))
        << "missing " << smallRepository
        << ": build the modelgen_diarization target (needs espeak-ng and python3-torch)";
    fs::copy(smallRepository, repository(), fs::copy_options::recursive);
    hub.addFolder("Holmwerk/speaker-diarization-coreml", smallRepository, "");
    hub.start();
    ModelRegistry::setBaseURL(hub.endpoint());
    DownloadUtils::configureSession({});
    DownloadUtils::setRetryPolicy(1, std::chrono::milliseconds(0));
  }
  void TearDown() override { ModelRegistry::resetBaseURL(); }

  fs::path repository() const { return base.path() / "speaker-diarization-coreml"; }
  int downloads() const { return hub.requestCount("/resolve/"); }
  // Where the first record containing `text` stands among the records (-1: none).
  long at(const std::string& text) const {
    const auto records = log->records();
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].message.find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& record : log->records()) n += record.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  foundation::TemporaryDirectory base{"offline-models"};
  testsupport::ScopedEnv noToken{"HF_TOKEN", nullptr};
  testsupport::FakeHub hub;
  std::shared_ptr<foundation::CapturingLogSink> log = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped{log};
};

TEST_F(ModelPreparation, ACompleteFolderLoadsOnceWarmsUpAndIsThenSkipped) {
  OfflineDiarizerManager manager;
  manager.prepareModels(base.path());
  ASSERT_TRUE(manager.hasModels());
  EXPECT_EQ(downloads(), 0) << "a complete folder downloads nothing";
  const long loading = at("Loading offline diarization models from"), installed = at("models initialized"),
             segmentation = at("Segmentation model prewarmed"), embedding = at("Embedding stack prewarmed"),
             loaded = at("Offline diarizer models loaded from " + base.path().string());
  EXPECT_GE(loading, 0);
  EXPECT_LT(loading, installed);
  EXPECT_LT(installed, segmentation);
  EXPECT_LT(segmentation, embedding);
  EXPECT_LT(embedding, loaded);
  EXPECT_EQ(at("prewarm skipped"), -1) << "both warm-ups ran";

  // Prepared: skipped, nothing loaded again.
  manager.prepareModels(base.path());
  EXPECT_EQ(count("Loading offline diarization models from"), 1);
  EXPECT_GE(at("already prepared; skipping load"), 0);

  // A forced reload starts over from the hub; a folder that is there is purged without a warning.
  manager.prepareModels(base.path(), std::nullopt, true);
  EXPECT_EQ(count("Loading offline diarization models from"), 2);
  EXPECT_GT(downloads(), 0);
  EXPECT_EQ(at("Failed to purge"), -1);
  EXPECT_TRUE(fs::exists(repository() / "plda-parameters.json"));
  EXPECT_TRUE(manager.hasModels());
}

TEST_F(ModelPreparation, AFailedFirstLoadFallsBackToAFreshDownload) {
  // Bundles that load, beside parameters that cannot be read: the first load fails after the bundles.
  foundation::writeFileAtomically(repository() / "plda-parameters.json", std::string_view("{}"));
  OfflineDiarizerManager manager;
  manager.prepareModels(base.path());
  ASSERT_TRUE(manager.hasModels());
  const long failed = at("Initial offline diarizer model load failed: Failed to decode PLDA psi parameters"),
             fallback = at("Attempting fallback download and compilation"),
             done = at("Fallback download + compile completed in");
  EXPECT_GE(failed, 0);
  EXPECT_LT(failed, fallback);
  EXPECT_LT(fallback, done);
  EXPECT_NE(at("s at " + base.path().string()), -1);
  EXPECT_GT(downloads(), 0);
  EXPECT_EQ(foundation::readFile(repository() / "plda-parameters.json"),
            foundation::readFile(smallRepository / "plda-parameters.json"));
}

TEST_F(ModelPreparation, AFailedFallbackIsTheCallersErrorAndKeepsTheModelsInstalledBefore) {
  OfflineDiarizerManager manager;
  manager.initialize(OfflineDiarizerModels::load(base.path()));
  const auto installed = manager.models()->segmentationModel;
  // The parameters are broken and the hub has nothing to replace them with.
  foundation::writeFileAtomically(repository() / "plda-parameters.json", std::string_view("{}"));
  testsupport::FakeHub empty;
  empty.start();
  ModelRegistry::setBaseURL(empty.endpoint());
  EXPECT_ANY_THROW(manager.prepareModels(base.path(), std::nullopt, true));
  EXPECT_GE(at("Fallback offline diarizer model load failed"), 0);
  EXPECT_LT(at("Attempting fallback download and compilation"),
            at("Fallback offline diarizer model load failed"));
  ASSERT_TRUE(manager.hasModels());
  EXPECT_EQ(manager.models()->segmentationModel, installed);
}

}  // namespace

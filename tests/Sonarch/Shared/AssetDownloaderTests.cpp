/*
 * Tests the asset downloader against a local HTTP server. ensure() must fetch into a nested
 * destination in both transfer modes, and the skip flag must keep an existing file. Statuses
 * outside 2xx must become errors that leave no file behind, and the default mover must replace an
 * existing file. The fixture counts requests to /asset.bin and serves whatever content holds, so a
 * test can tell a fetch from a skip. A final test checks that the asynchronous prediction wrapper
 * matches a direct model prediction, both in its result and in its failure.
 */
#include <gtest/gtest.h>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/Shared/AssetDownloader.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/hub/LoopbackHttpServer.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;

namespace {

class AssetDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any number after /status/ becomes the response status with a fixed body, so one route
    // produces every status case.
    server.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1].str());
      res.set_content("status body", "text/plain");
    });
    server.server().Get("/asset.bin", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(content, "application/octet-stream");
    });
    server.start();
  }

  // The destination lies in a directory that does not exist yet, so ensure must create its parent
  // directories.
  AssetDownloader::Descriptor descriptor(bool skip, AssetDownloader::TransferMode mode) const {
    return {"the asset", server.baseUrl() + "/asset.bin", dir.path() / "nested/asset.bin", skip,
            std::move(mode)};
  }

  testsupport::LoopbackHttpServer server;
  foundation::TemporaryDirectory dir{"sonarch-assets"};
  net::HttpClient session;
  AppLogger logger{"Assets"};
  std::shared_ptr<foundation::CapturingLogSink> sink = std::make_shared<foundation::CapturingLogSink>();
  // scopedSink is declared after sink because members are initialised in declaration order and it
  // needs the sink already made. It keeps the sink installed for the fixture's whole life.
  foundation::ScopedLogSink scopedSink{sink};
  std::string content = "first";
  int requests = 0;
};

}  // namespace

TEST_F(AssetDownloaderTest, EnsureFetchesIntoPlaceUnlessAskedToKeepWhatIsThere) {
  for (const AssetDownloader::TransferMode& mode :
       {AssetDownloader::TransferMode(AssetDownloader::defaultDataWriter),
        AssetDownloader::TransferMode(AssetDownloader::defaultFileMover)}) {
    // Removing the directory resets each mode to a missing file, so the first ensure always
    // downloads.
    fs::remove_all(dir.path() / "nested");
    requests = 0;
    content = "first";
    EXPECT_EQ(AssetDownloader::ensure(descriptor(true, mode), session, logger),
              dir.path() / "nested/asset.bin");
    EXPECT_EQ(foundation::readFile(dir.path() / "nested/asset.bin"), "first");
    EXPECT_TRUE(sink->contains("Downloading the asset\u2026"));
    EXPECT_TRUE(sink->contains("Cached the asset to " + (dir.path() / "nested/asset.bin").string()));
    content = "second";
    sink->clear();
    // With skip set and the file present, the new content is never fetched: the request count
    // stays at 1 and nothing is logged.
    AssetDownloader::ensure(descriptor(true, mode), session, logger);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(sink->records().empty());
    // With skip off, ensure makes a second request and overwrites the file with the new content.
    AssetDownloader::ensure(descriptor(false, mode), session, logger);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(foundation::readFile(dir.path() / "nested/asset.bin"), "second");
  }
  // No temporary download named with the downloader's prefix and written in the last minute may
  // remain. The time window keeps older leftovers from other runs out of the check.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("sonarch-asset-") &&
                 fs::last_write_time(entry) > fs::file_time_type::clock::now() - std::chrono::seconds(60));
}

TEST_F(AssetDownloaderTest, StatusesOutsideSuccessAreErrors) {
  // Each pair is a status and its expected error code, with 0 meaning success. 200 and 299 return
  // the body; 300, 404 and 500 throw with that status.
  const std::pair<int, long> cases[] = {{200, 0}, {299, 0}, {300, 300}, {404, 404}, {500, 500}};
  for (const auto& [status, error] : cases) {
    const std::string url = server.baseUrl() + "/status/" + std::to_string(status);
    try {
      EXPECT_EQ(AssetDownloader::fetchData(url, "the list", session, logger), "status body");
      EXPECT_EQ(error, 0) << status;
    } catch (const AssetDownloader::Error& e) {
      EXPECT_EQ(e.statusCode(), error);
      EXPECT_EQ(std::string(e.what()),
                "Unexpected response (status " + std::to_string(status) + ") while downloading the list");
    }
  }
  // ensure() in either mode: the status is the error, nothing is placed and no partial download stays.
  foundation::TemporaryDirectory scratch{"sonarch-asset-tmp"};
  // TMPDIR points at an empty scratch directory for the rest of the test, so any partial download
  // left by a failing ensure would show up there.
  const testsupport::ScopedEnv tmpdir{"TMPDIR", scratch.path().c_str()};
  for (const AssetDownloader::TransferMode& mode :
       {AssetDownloader::TransferMode(AssetDownloader::defaultDataWriter),
        AssetDownloader::TransferMode(AssetDownloader::defaultFileMover)}) {
    const AssetDownloader::Descriptor missing{"the missing asset", server.baseUrl() + "/status/404",
                                              dir.path() / "missing.bin", false, mode};
    try {
      AssetDownloader::ensure(missing, session, logger);
      ADD_FAILURE() << "a 404 was placed";
    } catch (const AssetDownloader::Error& e) {
      EXPECT_EQ(e.statusCode(), 404);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "missing.bin"));
    EXPECT_TRUE(fs::is_empty(scratch.path()));
  }
  // A file URL has no HTTP status, and that is reported as status code -1.
  AssetDownloader::Descriptor fromFile{"a local file", "file:///etc/hostname", dir.path() / "x", false,
                                       AssetDownloader::defaultDataWriter};
  try {
    AssetDownloader::ensure(fromFile, session, logger);
    FAIL();
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.statusCode(), -1);
  }
}

TEST_F(AssetDownloaderTest, TheDefaultMoverReplacesAnExistingFile) {
  const auto from = dir.path() / "download.tmp";
  const auto to = dir.path() / "asset.bin";
  foundation::writeFileAtomically(from, std::string_view("new"));
  foundation::writeFileAtomically(to, std::string_view("old"));
  // The move must succeed onto an existing destination, leaving the new contents there and no
  // source file.
  AssetDownloader::defaultFileMover(from, to);
  EXPECT_EQ(foundation::readFile(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

// The asynchronous prediction gives the model's own result for the same input and options (an output
// backing receives its output), also when the caller lets go of the model first, and the model's failure
// unchanged.
TEST(CompatPredictionTest, GivesTheModelsOwnResultOrFailure) {
  const fs::path bundle =
      fs::path(TONWICK_BINARY_DIR) / "modelgen/sonarch/vad/silero-vad-unified-256ms-v6.0.0.mlmodelc";
  ASSERT_TRUE(fs::exists(bundle)) << "run the modelgen_sonarch target (python3-torch, python3-onnx)";
  std::shared_ptr<const ml::Model> model = ml::Model::load(bundle);
  const auto input = std::make_shared<ml::DictionaryFeatureProvider>(
      ml::DictionaryFeatureProvider{{"audio_input", ml::MultiArray({1, 4160}, ml::DataType::Float32, 0.1)},
                                    {"hidden_state", ml::MultiArray({1, 128}, ml::DataType::Float32)},
                                    {"cell_state", ml::MultiArray({1, 128}, ml::DataType::Float32)}});
  const auto expected = model->prediction(*input);
  const auto expectedValue = expected.featureValue("vad_output")->multiArrayValue();

  ml::PredictionOptions options;
  // The backing is filled with -1, so matching the expected value proves the model wrote its
  // output into it.
  const ml::MultiArray backing(expectedValue->shape(), ml::DataType::Float32, -1.0);
  options.outputBackings.emplace("vad_output", backing);
  auto pending = compatPrediction(model, input, options);
  // The caller drops its only reference before waiting, so the pending prediction must still
  // complete without it.
  model.reset();
  const auto result = pending.get();
  EXPECT_EQ(result.featureValue("vad_output")->multiArrayValue()->getLinear(0), expectedValue->getLinear(0));
  EXPECT_EQ(backing.getLinear(0), expectedValue->getLinear(0));

  std::shared_ptr<const ml::Model> again = ml::Model::load(bundle);
  // A provider with no features makes the model fail. The asynchronous path must then report the
  // same message and the invalidInput case.
  const auto empty = std::make_shared<ml::DictionaryFeatureProvider>();
  std::string direct;
  try {
    again->prediction(*empty);
  } catch (const ml::ModelError& e) {
    direct = e.what();
  }
  ASSERT_FALSE(direct.empty());
  try {
    compatPrediction(again, empty).get();
    ADD_FAILURE() << "a prediction without inputs succeeded";
  } catch (const ml::ModelError& e) {
    EXPECT_EQ(e.what(), direct);
    EXPECT_EQ(e.errorCase(), ml::ModelError::Case::invalidInput);
  }
}

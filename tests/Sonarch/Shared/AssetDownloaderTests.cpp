#include <gtest/gtest.h>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/Shared/AssetDownloader.hpp"
#include "tests/support/hub/LoopbackHttpServer.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;

namespace {

class AssetDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  AssetDownloader::Descriptor descriptor(bool skip, AssetDownloader::TransferMode mode) const {
    return {"the asset", server.baseUrl() + "/asset.bin", dir.path() / "nested/asset.bin", skip,
            std::move(mode)};
  }

  testsupport::LoopbackHttpServer server;
  foundation::TemporaryDirectory dir{"sonarch-assets"};
  net::HttpClient session;
  AppLogger logger{"Assets"};
  std::shared_ptr<foundation::CapturingLogSink> sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scopedSink{sink};
  std::string content = "first";
  int requests = 0;
};

}  // namespace

TEST_F(AssetDownloaderTest, EnsureFetchesIntoPlaceUnlessAskedToKeepWhatIsThere) {
  for (const AssetDownloader::TransferMode& mode :
       {AssetDownloader::TransferMode(AssetDownloader::defaultDataWriter),
        AssetDownloader::TransferMode(AssetDownloader::defaultFileMover)}) {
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
    AssetDownloader::ensure(descriptor(true, mode), session, logger);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(sink->records().empty());
    AssetDownloader::ensure(descriptor(false, mode), session, logger);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(foundation::readFile(dir.path() / "nested/asset.bin"), "second");
  }
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("sonarch-asset-") &&
                 fs::last_write_time(entry) > fs::file_time_type::clock::now() - std::chrono::seconds(60));
}

TEST_F(AssetDownloaderTest, StatusesOutsideSuccessAreErrors) {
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
  AssetDownloader::defaultFileMover(from, to);
  EXPECT_EQ(foundation::readFile(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

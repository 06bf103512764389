// The update check against a loopback https server: feed, download and signature.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "Platform/Updater/Updater.hpp"
#include "tests/support/hub/LoopbackHttpServer.hpp"

using namespace updater;
using testsupport::LoopbackHttpServer;
namespace fs = std::filesystem;

namespace {

// Generates a fresh Ed25519 key pair per object, so each test signs with its own key. libsodium is
// initialised before its first call.
struct KeyPair {
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  KeyPair() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(publicKey, secretKey);
  }
  // libsodium's encoded length counts a terminating zero, which the resize drops, leaving padded
  // base64 in the standard alphabet.
  static std::string base64(const unsigned char* bytes, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }
  std::string publicBase64() const { return base64(publicKey, sizeof publicKey); }
  // Makes a detached signature over the exact bytes, base64-encoded the same way as the public
  // key.
  std::string sign(const std::string& bytes) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), secretKey);
    return base64(signature, sizeof signature);
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder name per process keeps concurrent test runs apart. Removing it first clears files
    // an earlier run left behind.
    folder = fs::temp_directory_path() / ("tonwick-updates-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    // The handlers read feed and archive only when a request arrives, so each test can set them
    // after SetUp.
    server.server().Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed, "application/json");
    });
    server.server().Get("/Tonwick-2.1.0.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // Counts archive downloads, so tests can tell a fetch from the reuse of a kept file.
      ++archiveRequests;
      res.set_content(archive, "application/gzip");
    });
    server.start();
  }
  void TearDown() override { fs::remove_all(folder); }

  // The address always names the 2.1.0 archive, whatever version the feed claims.
  std::string feedFor(const std::string& version, const std::string& signature) const {
    return R"({"version":")" + version + R"(","url":")" + server.baseUrl() +
           R"(/Tonwick-2.1.0.tar.gz","signature":")" + signature + R"("})";
  }
  UpdaterOptions options(const std::string& key) const {
    UpdaterOptions o;
    o.feedUrl = server.baseUrl() + "/feed.json";
    o.publicKey = key;
    // Every version comparison in these tests is made against 2.0.3.
    o.currentVersion = "2.0.3";
    o.downloadFolder = folder;
    // Trusting the loopback server's certificate lets the TLS connection verify.
    o.client.certificateAuthorities = LoopbackHttpServer::certificatePath();
    return o;
  }

  LoopbackHttpServer server{LoopbackHttpServer::Security::tls};
  KeyPair keys;
  // The explicit length keeps the embedded zero byte and the bytes after it. Code that stopped at
  // a zero would save or verify a different archive.
  std::string archive = std::string("release archive bytes\0with a zero", 34);
  std::string feed;
  fs::path folder;
  std::atomic<int> archiveRequests{0};
};

}  // namespace

TEST_F(UpdaterTest, NoSourceConfigured) {
  auto o = options(keys.publicBase64());
  // With no feed address the check ends with this outcome and message rather than an error.
  o.feedUrl.clear();
  const auto result = Updater(o).checkNow();
  EXPECT_EQ(result.outcome, CheckResult::Outcome::noSourceConfigured);
  EXPECT_EQ(result.message, "No update source is configured.");
}

TEST_F(UpdaterTest, SignedNewerVersionIsDownloadedAndReported) {
  feed = feedFor("2.1.0", keys.sign(archive));
  std::vector<std::string> reported;
  const auto result = Updater(options(keys.publicBase64()), [&](const UpdateItem& item) {
                        reported.push_back(item.version);
                      }).checkNow();
  ASSERT_EQ(result.outcome, CheckResult::Outcome::downloaded);
  // The callback ran once with the feed's version, and the saved file holds the archive byte for
  // byte.
  EXPECT_EQ(reported, std::vector<std::string>{"2.1.0"});
  std::ifstream in(result.file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), archive);
}

// Checks come at every start, once a day and on request, and find the same newer version each time until
// it is installed: it is fetched and reported once; a kept archive that no longer verifies is fetched again.
TEST_F(UpdaterTest, ANewerVersionIsFetchedAndReportedOnce) {
  feed = feedFor("2.1.0", keys.sign(archive));
  std::vector<std::string> reported;
  const auto check = [&] {
    return Updater(options(keys.publicBase64()),
                   [&](const UpdateItem& item) { reported.push_back(item.version); })
        .checkNow();
  };
  ASSERT_EQ(check().outcome, CheckResult::Outcome::downloaded);
  const auto again = check();
  EXPECT_EQ(again.outcome, CheckResult::Outcome::alreadyDownloaded);
  // The kept archive sits in the download folder under the last part of its address.
  EXPECT_EQ(again.file, folder / "Tonwick-2.1.0.tar.gz");
  EXPECT_EQ(check().outcome, CheckResult::Outcome::alreadyDownloaded);
  // Three checks made only one request, because the kept file verified and was reused.
  EXPECT_EQ(archiveRequests.load(), 1);
  EXPECT_EQ(reported, std::vector<std::string>{"2.1.0"});

  // Replacing the kept file with other bytes makes its signature fail on the next check.
  std::ofstream(folder / "Tonwick-2.1.0.tar.gz", std::ios::binary | std::ios::trunc) << "cut short";
  // The failed verification leads to a new fetch, and the version is reported again.
  EXPECT_EQ(check().outcome, CheckResult::Outcome::downloaded);
  EXPECT_EQ(archiveRequests.load(), 2);
  EXPECT_EQ(reported, (std::vector<std::string>{"2.1.0", "2.1.0"}));
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveNothingAndReportNothing) {
  KeyPair other;
  std::string tampered = keys.sign(archive);
  // Swaps one character for another base64 letter, so the text still decodes but the signature
  // bytes differ.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string signature;
  } cases[] = {{"signed by another key", other.sign(archive)},
               {"signature altered", tampered},
               {"signature not base64", "not a signature"},
               {"signature too short", KeyPair::base64(keys.publicKey, 32)}};
  for (const auto& c : cases) {
    feed = feedFor("2.1.0", c.signature);
    int reported = 0;
    // Each refusal throws before the callback runs and leaves no archive in the folder.
    EXPECT_THROW(Updater(options(keys.publicBase64()), [&](const UpdateItem&) { ++reported; }).checkNow(),
                 UpdateError)
        << c.name;
    EXPECT_EQ(reported, 0) << c.name;
    EXPECT_FALSE(fs::exists(folder / "Tonwick-2.1.0.tar.gz")) << c.name;
  }
}

TEST_F(UpdaterTest, SameOrOlderVersionIsUpToDate) {
  // An equal version and two lower ones all count as up to date. "2.0" is below "2.0.3".
  for (const char* version : {"2.0.3", "2.0", "1.9.9"}) {
    feed = feedFor(version, keys.sign(archive));
    EXPECT_EQ(Updater(options(keys.publicBase64())).checkNow().outcome, CheckResult::Outcome::upToDate)
        << version;
  }
}

TEST_F(UpdaterTest, BuiltInKeyIsTheDefault) {
  feed = feedFor("2.1.0", keys.sign(archive));
  // Our test key is not the project's: the default key refuses the archive.
  EXPECT_THROW(Updater(options("")).checkNow(), UpdateError);
}

TEST(UpdaterFeed, BadFeedsAndAddressesAreRefused) {
  // Refused feeds: empty text, a non-object, missing fields, a version that is not numeric, and
  // addresses that are not https.
  const char* feeds[] = {"",
                         "[]",
                         "{}",
                         R"({"version":"1.0","url":"https://x/a"})",
                         R"({"version":"one","url":"https://x/a","signature":"s"})",
                         R"({"version":"1.0","url":"http://x/a","signature":"s"})",
                         R"({"version":"1.0","url":"file:///etc/passwd","signature":"s"})"};
  for (const char* f : feeds) EXPECT_THROW(Updater::parseFeed(f), UpdateError) << f;
  UpdaterOptions o;
  o.feedUrl = "http://example.org/feed.json";
  // A plain http feed address is refused by the check itself, not only inside parsed feeds.
  EXPECT_THROW(Updater(o).checkNow(), UpdateError);
}

TEST(UpdaterFeed, VersionsCompareNumerically) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {{"1.10.0", "1.9.2", 1}, {"1.0", "1.0.0", 0}, {"0.9", "1", -1}, {"2.1.0", "2.0.3", 1}};
  for (const auto& c : cases) EXPECT_EQ(Updater::compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
}

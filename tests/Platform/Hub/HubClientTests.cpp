#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/Hub/HubClient.hpp"
#include "Platform/Hub/UnfinishedDownloads.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace hub;
using testsupport::FakeHub;
using testsupport::ScopedEnv;
namespace fs = std::filesystem;

namespace {

constexpr const char* repo = "corvaneco/parlatrix-coreml";

std::vector<std::string> paths(const std::vector<RepoFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

HubError::Case caseOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const HubError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no HubError";
  return HubError::Case::fileError;
}

class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addFile(repo, "config.json", R"({"default":"x"})");
    hub.addFile(repo, "openai_whisper-tiny/AudioEncoder.onnx", std::string(300'000, 'e'));
    hub.addFile(repo, "openai_whisper-tiny/weights/decoder.bin", std::string(5'000, 'd'));
    hub.addFile(repo, "openai_whisper-tiny.en/AudioEncoder.onnx", "english");
    hub.addFile(repo, "distil_whisper-large-v3/AudioEncoder.onnx", "distil");
  }
  HubClient client(int attempts = 3) {
    HubClientOptions options;
    options.downloadBase = dir.path();
    options.endpoint = hub.endpoint();
    options.token = "hf_secret_token";
    options.attempts = attempts;
    return HubClient(options);
  }

  FakeHub hub;
  foundation::TemporaryDirectory dir{"hub-tests"};
  ScopedEnv noProxy{"http_proxy", nullptr};
};

TEST_F(HubClientTest, ListsAndDownloadsMatchingFilesIntoTheRepositoryLayout) {
  hub.start();
  auto c = client();
  EXPECT_EQ(paths(c.listFiles(repo, {"*tiny/*"})),
            (std::vector<std::string>{"openai_whisper-tiny/AudioEncoder.onnx",
                                      "openai_whisper-tiny/weights/decoder.bin"}));
  EXPECT_EQ(paths(c.listFiles(repo, {"config.json", "*large-v3/*"})),
            (std::vector<std::string>{"config.json", "distil_whisper-large-v3/AudioEncoder.onnx"}));
  EXPECT_TRUE(c.listFiles(repo, {}).empty());
  // Listings in pages of one entry come out the same.
  hub.paginateListings(1);
  EXPECT_EQ(paths(c.listFiles(repo, {"*"})).size(), 5u);
  hub.paginateListings(0);

  std::vector<double> fractions;
  const auto folder = c.snapshot(repo, {"*tiny/*"}, "main", [&](const foundation::Progress& p) {
    fractions.push_back(p.fractionCompleted());
  });
  EXPECT_EQ(folder, dir.path() / "models" / "corvaneco" / "parlatrix-coreml");
  EXPECT_EQ(folder, c.localRepoFolder(repo));
  EXPECT_EQ(fs::file_size(folder / "openai_whisper-tiny" / "AudioEncoder.onnx"), 300'000u);
  EXPECT_EQ(foundation::readFile(folder / "openai_whisper-tiny" / "weights" / "decoder.bin"),
            std::string(5'000, 'd'));
  EXPECT_FALSE(fs::exists(folder / "openai_whisper-tiny.en"));
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

  // Complete files are not fetched again; plain http never carries the token.
  const int downloads = hub.requestCount("/resolve/");
  c.snapshot(repo, {"*tiny/*"});
  EXPECT_EQ(hub.requestCount("/resolve/"), downloads);
  for (const auto& r : hub.requests()) EXPECT_EQ(r.authorization, "") << r.path;
}

TEST_F(HubClientTest, ResumesACutOffFileAndRetriesWhenRateLimited) {
  hub.truncateDownloads("AudioEncoder.onnx", 1);
  hub.start();
  EXPECT_EQ(caseOf([&] { client(1).snapshot(repo, {"*tiny/*"}); }), HubError::Case::requestFailed);
  const auto folder = client().localRepoFolder(repo);
  EXPECT_FALSE(fs::exists(folder / "openai_whisper-tiny" / "AudioEncoder.onnx"));

  hub.failRequests("/tree/", 429, 2, 0);
  client().snapshot(repo, {"*tiny/*"});
  EXPECT_EQ(foundation::readFile(folder / "openai_whisper-tiny" / "AudioEncoder.onnx"),
            std::string(300'000, 'e'));
  std::vector<std::string> ranges;
  for (const auto& r : hub.requests())
    if (r.path.ends_with("AudioEncoder.onnx")) ranges.push_back(r.range);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=150000-");
}

// A file cut off, then changed on the hub before the next snapshot (same size, other bytes): the resume is
// checked against the hub's file, so the result is the hub's file as it is now, never the old first half
// joined to the new second half; an unchanged file is still resumed from where it stopped.
TEST_F(HubClientTest, AResumeIsCheckedAgainstTheHubsFileAndAChangedFileStartsOver) {
  const std::string path = "openai_whisper-tiny/AudioEncoder.onnx";
  const std::string before(300'000, 'e'), after(300'000, 'f');
  struct Case {
    const char* name;
    std::string now;     // the hub's file at the second snapshot
    bool honourIfRange;  // false: the server answers every range, whatever If-Range says
    bool resumed;        // the second snapshot fetched only the rest
  };
  const Case cases[] = {
      {"the hub's file is unchanged", before, true, true},
      {"the hub's file changed", after, true, false},
      {"the hub's file changed, on a server that ignores If-Range", after, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub own;
    own.addFile(repo, path, before);
    own.truncateDownloads("AudioEncoder.onnx", 1);
    own.start();
    HubClientOptions options;
    options.downloadBase = dir.path() / c.name;
    options.endpoint = own.endpoint();
    options.attempts = 1;
    EXPECT_EQ(caseOf([&] { HubClient(options).snapshot(repo, {"*tiny/*"}); }), HubError::Case::requestFailed);
    const fs::path file = HubClient(options).localRepoFolder(repo) / path;
    ASSERT_EQ(fs::file_size(net::HttpClient::partialPath(file)), 150'000u);

    own.addFile(repo, path, c.now);
    own.honourIfRange(c.honourIfRange);
    HubClient(options).snapshot(repo, {"*tiny/*"});
    EXPECT_TRUE(foundation::readFile(file) == c.now) << "the file is not the hub's file as it is now";
    EXPECT_FALSE(hasUnfinishedDownload(file.parent_path()));
    std::vector<FakeHub::Request> fetches;
    for (const auto& r : own.requests())
      if (r.path.find("/resolve/") != std::string::npos) fetches.push_back(r);
    ASSERT_GE(fetches.size(), 2u);
    EXPECT_EQ(fetches[1].range, "bytes=150000-");
    EXPECT_FALSE(fetches[1].ifRange.empty()) << "the resume does not say which file it continues";
    if (c.resumed) {
      EXPECT_EQ(fetches.size(), 2u);
    } else if (fetches.size() > 2) {
      EXPECT_EQ(fetches.back().range, "") << "a changed file is fetched whole";
    }
  }
}

TEST_F(HubClientTest, FailuresAreErrorsWithTheirCase) {
  hub.start();
  EXPECT_EQ(caseOf([&] { client().listFiles("nobody/nothing", {"*"}); }), HubError::Case::repositoryNotFound);
  hub.failRequests("/tree/", 429, 2, 0);
  EXPECT_EQ(caseOf([&] { client(2).listFiles(repo, {"*"}); }), HubError::Case::rateLimited);
  hub.failRequests("/tree/", 401, 1);
  EXPECT_EQ(caseOf([&] { client().listFiles(repo, {"*"}); }), HubError::Case::accessDenied);
  hub.failRequests("/tree/", 500, 1);
  EXPECT_EQ(caseOf([&] { client().listFiles(repo, {"*"}); }), HubError::Case::requestFailed);
  hub.failRequests("/resolve/", 404, 1);
  EXPECT_EQ(caseOf([&] { client().snapshot(repo, {"config.json"}); }), HubError::Case::requestFailed);
  for (const char* bad : {"", "owner", "a/b/c", "../x", "a/..", "/abs", "a b/c"})
    EXPECT_EQ(caseOf([&] { client().localRepoFolder(bad); }), HubError::Case::invalidRepositoryId) << bad;
}

TEST_F(HubClientTest, UnsafeListedPathsAreRefusedBeforeAnythingIsWritten) {
  hub.start();
  for (const char* path :
       {"../../escaped.txt", "/etc/escaped.txt", "a//b.txt", "./a.txt", "a/../../b.txt", "a\\\\..\\\\b"}) {
    FakeHub evil;
    evil.addFile("evil/repo", "ok.txt", "ok");
    evil.addRawListingEntry("evil/repo", "",
                            std::string(R"({"type":"file","size":3,"path":")") + path + "\"}");
    evil.start();
    HubClientOptions options;
    options.downloadBase = dir.path() / "evil";
    options.endpoint = evil.endpoint();
    EXPECT_EQ(caseOf([&] { HubClient(options).snapshot("evil/repo", {"*"}); }), HubError::Case::unsafePath)
        << path;
    EXPECT_EQ(evil.requestCount("/resolve/"), 0);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
}

TEST_F(HubClientTest, ListingsThatLoopStopAndGarbageIsRefused) {
  // A folder that lists itself and its parent, and a sub-folder that points back up.
  hub.addRawListingEntry(repo, "", R"({"type":"directory","path":"openai_whisper-tiny"})");
  hub.addRawListingEntry(repo, "openai_whisper-tiny", R"({"type":"directory","path":"openai_whisper-tiny"})");
  hub.addRawListingEntry(repo, "openai_whisper-tiny/weights",
                         R"({"type":"directory","path":"openai_whisper-tiny"})");
  hub.addRawListingEntry("broken/repo", "", R"("just a string")");
  hub.start();
  EXPECT_EQ(client().listFiles(repo, {"*"}).size(), 5u);
  EXPECT_EQ(hub.requestCount("/tree/"), 5);  // top, the three folders, the weights folder: each once
  hub.failRequests("/tree/", 200, 0);
  EXPECT_NO_THROW(client().listFiles("broken/repo", {"*"}));  // entries that are not objects are skipped
}

// A snapshot stopped between two files leaves the folder unfinished (a partial file for every file still
// to come), so nobody takes it for a model; the next snapshot completes it. A partial file of a path the
// listing no longer holds is forgotten, one of another folder stays; a folder placed by hand is finished.
TEST_F(HubClientTest, AStoppedSnapshotLeavesItsFolderUnfinishedUntilOneCompletesIt) {
  hub.start();
  const fs::path repoFolder = client().localRepoFolder(repo);
  const fs::path tiny = repoFolder / "openai_whisper-tiny";
  hub.stopAfterFiles(1);
  EXPECT_EQ(caseOf([&] { client(1).snapshot(repo, {"*tiny/*"}); }), HubError::Case::requestFailed);
  EXPECT_TRUE(fs::exists(tiny / "AudioEncoder.onnx"));
  EXPECT_TRUE(hasUnfinishedDownload(tiny));
  EXPECT_EQ(unfinishedFiles(tiny), std::vector<fs::path>{tiny / "weights" / "decoder.bin"});

  hub.stopAfterFiles(-1);
  foundation::writeFileAtomically(tiny / "gone.bin.incomplete", std::string_view("x"));
  fs::create_directories(repoFolder / "openai_whisper-base");
  foundation::writeFileAtomically(repoFolder / "openai_whisper-base" / "x.bin.incomplete",
                                  std::string_view(""));
  client().snapshot(repo, {"*tiny/*"});
  EXPECT_FALSE(hasUnfinishedDownload(tiny));
  EXPECT_EQ(foundation::readFile(tiny / "weights" / "decoder.bin"), std::string(5'000, 'd'));
  EXPECT_TRUE(hasUnfinishedDownload(repoFolder / "openai_whisper-base"));

  fs::create_directories(dir.path() / "by-hand" / "model");
  foundation::writeFileAtomically(dir.path() / "by-hand" / "model" / "weights.bin", std::string_view("w"));
  EXPECT_FALSE(hasUnfinishedDownload(dir.path() / "by-hand"));
  EXPECT_FALSE(hasUnfinishedDownload(dir.path() / "nothing-here"));
}

// A file on disk with the name of a listed file but another size (the user's own) is never written over:
// once the listed file has arrived whole it takes the name and the user's file is kept whole as
// "<name> (yours)" (the handler hears where, before the placed file); when the download fails instead (the
// file served is not the listed size), the user's file is back under its own name and nothing is left beside
// it. A file the caller says is its own (an earlier download of it, unchanged) is replaced instead.
TEST_F(HubClientTest, AFileOfTheUsersInTheWayIsKeptWholeBesideTheDownload) {
  const struct {
    const char* name;
    bool servedAsListed;
    bool callersOwn;
  } cases[] = {{"the download completes", true, false},
               {"the download fails", false, false},
               {"the file in the way is the caller's own", true, true}};
  hub.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::TemporaryDirectory base("hub-users-file");
    const fs::path file = base.path() / "models" / repo / "openai_whisper-tiny" / "weights" / "decoder.bin";
    fs::create_directories(file.parent_path());
    foundation::writeFileAtomically(file, std::string_view("my own decoder"));
    hub.setListingFields(repo, "openai_whisper-tiny/weights/decoder.bin",
                         c.servedAsListed ? "{}" : R"({"size":4999})");
    HubClientOptions options;
    options.downloadBase = base.path();
    options.endpoint = hub.endpoint();
    options.attempts = 1;
    std::vector<std::string> heard;
    const auto written = [&](const fs::path& path, SnapshotWrite kind) {
      if (kind != SnapshotWrite::reserved)
        heard.push_back(path.lexically_relative(file.parent_path()).generic_string() +
                        (kind == SnapshotWrite::placed ? " placed" : " kept aside"));
    };
    const fs::path kept = file.parent_path() / "decoder.bin (yours)";
    std::vector<fs::path> asked;
    const auto own = [&](const fs::path& path) {
      asked.push_back(path);
      return c.callersOwn;
    };
    if (c.callersOwn) {
      HubClient(options).snapshot(repo, {"*tiny/*"}, "main", {}, std::nullopt, written, own);
      EXPECT_EQ(foundation::readFile(file), std::string(5'000, 'd'));
      EXPECT_FALSE(fs::exists(kept)) << "the caller's own file was kept aside";
      EXPECT_EQ(asked, std::vector<fs::path>{file});
      EXPECT_EQ(heard, (std::vector<std::string>{"../AudioEncoder.onnx placed", "decoder.bin placed"}));
    } else if (c.servedAsListed) {
      HubClient(options).snapshot(repo, {"*tiny/*"}, "main", {}, std::nullopt, written, own);
      EXPECT_EQ(foundation::readFile(file), std::string(5'000, 'd'));
      EXPECT_EQ(fs::exists(kept) ? foundation::readFile(kept) : "(none)", "my own decoder");
      EXPECT_EQ(heard, (std::vector<std::string>{"../AudioEncoder.onnx placed",
                                                 "decoder.bin (yours) kept aside", "decoder.bin placed"}));
    } else {
      EXPECT_EQ(
          caseOf([&] { HubClient(options).snapshot(repo, {"*tiny/*"}, "main", {}, std::nullopt, written); }),
          HubError::Case::requestFailed);
      EXPECT_EQ(foundation::readFile(file), "my own decoder");
      EXPECT_FALSE(fs::exists(kept));
    }
  }
}

// Without a download base the client keeps its downloads under the application's data folder, and makes
// nothing anywhere (not in the user's Documents either) until a snapshot fetches a file.
TEST_F(HubClientTest, DownloadsGoUnderTheDataFolderAndNothingIsMadeBeforeOne) {
  hub.start();
  foundation::TemporaryDirectory home("hub-home");
  ScopedEnv h("HOME", home.path().c_str()), d("XDG_DATA_HOME", (home.path() / "data").c_str()),
      c("XDG_CONFIG_HOME", (home.path() / "config").c_str());
  EXPECT_EQ(HubClient::defaultDownloadBase(), home.path() / "data" / "Tonwick" / "huggingface");
  HubClientOptions options;
  options.endpoint = hub.endpoint();
  const HubClient fresh(options);
  EXPECT_EQ(fresh.listFiles(repo, {"config.json"}).size(), 1u);
  EXPECT_TRUE(fs::is_empty(home.path()));
  const auto folder = fresh.snapshot(repo, {"config.json"});
  EXPECT_EQ(folder,
            home.path() / "data" / "Tonwick" / "huggingface" / "models" / "corvaneco" / "parlatrix-coreml");
  EXPECT_TRUE(fs::exists(folder / "config.json"));
  EXPECT_FALSE(fs::exists(home.path() / "Documents"));
}

TEST(HubTokenTest, ComesFromTheEnvironmentThenTheTokenFile) {
  foundation::TemporaryDirectory home("hub-token");
  ScopedEnv a("HF_TOKEN", nullptr), b("HUGGING_FACE_HUB_TOKEN", nullptr),
      c("HUGGINGFACEHUB_API_TOKEN", nullptr), d("HF_TOKEN_PATH", nullptr), e("HF_HOME", home.path().c_str());
  EXPECT_EQ(HubClient::tokenFromEnvironmentOrFile(), std::nullopt);
  foundation::writeFileAtomically(home.path() / "token", std::string_view("  file-token\n"));
  EXPECT_EQ(HubClient::tokenFromEnvironmentOrFile(), "file-token");
  ScopedEnv f("HUGGINGFACEHUB_API_TOKEN", "third");
  EXPECT_EQ(HubClient::tokenFromEnvironmentOrFile(), "third");
  ScopedEnv g("HF_TOKEN", "");  // empty does not count
  EXPECT_EQ(HubClient::tokenFromEnvironmentOrFile(), "third");
  ScopedEnv h("HUGGING_FACE_HUB_TOKEN", "second");
  EXPECT_EQ(HubClient::tokenFromEnvironmentOrFile(), "second");
}

TEST(HubTlsTest, TokenGoesToTheHubOverHttpsOnlyAndIsNeverLogged) {
  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(sink);
  FakeHub hub(testsupport::LoopbackHttpServer::Security::tls);
  hub.addFile(repo, "openai_whisper-tiny/model.bin", "weights");
  hub.redirectDownloadsToOtherHost(true);
  hub.start();
  foundation::TemporaryDirectory dir("hub-tls");
  HubClientOptions options;
  options.downloadBase = dir.path();
  options.endpoint = hub.endpoint();
  options.token = "hf_secret_token";
  net::ClientOptions http;
  http.certificateAuthorities = testsupport::LoopbackHttpServer::certificatePath();
  options.http = http;
  const auto folder = HubClient(options).snapshot(repo, {"*"});
  EXPECT_EQ(foundation::readFile(folder / "openai_whisper-tiny" / "model.bin"), "weights");
  for (const auto& r : hub.requests()) {
    const bool atHub = !r.path.starts_with("/cdn/");
    EXPECT_EQ(r.authorization, atHub ? "Bearer hf_secret_token" : "") << r.path;
  }
  EXPECT_EQ(hub.requestCount("/cdn/"), 1);
  for (const auto& record : sink->records()) EXPECT_EQ(record.message.find("hf_secret"), std::string::npos);
}

}  // namespace

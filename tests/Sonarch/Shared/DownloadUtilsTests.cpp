/*
 * Tests DownloadUtils against a FakeHub loopback server that serves copies of one generated model
 * bundle under several names, plus side files. It covers listing, downloading into a
 * per-repository cache folder, the offline versus online file sets, retries, rate limits, resumed
 * and cut transfers, size and hash checks, unsafe or looping listings, re-fetching a damaged set
 * beside the old one, locking across threads and processes, cancellation, and which requests carry
 * a token. The fixture builds the hub, points ModelRegistry at it, resets the session and retry
 * policy, and captures log records in a sink. Each test then calls loadModels, downloadRepo,
 * fetchHuggingFaceFile or isModelSetComplete and checks files on disk, the hub's recorded requests
 * and log lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"
#include "Sonarch/Shared/ModelRegistry.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace Sonarch;
using testsupport::FakeHub;
using testsupport::ScopedEnv;
namespace fs = std::filesystem;
using Error = DownloadUtils::HuggingFaceDownloadError;

namespace {

// The only real bundle the tests have; the hub serves its files under every offline bundle name,
// so a placed model.onnx can be compared byte for byte with this source, and a loaded "Embedding"
// model behaves like this one.
const fs::path vadBundle =
    fs::path(TONWICK_BINARY_DIR) / "modelgen/sonarch/vad/silero-vad-unified-256ms-v6.0.0.mlmodelc";
const std::string diarizerRepo = "Holmwerk/speaker-diarization-coreml";
// The four bundle names of the "offline" variant; SetUp also lists two bundles of the online set
// so tests can show the offline variant never touches them.
const std::vector<std::string> offlineBundles{"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                                              "PldaRho.mlmodelc"};

// Runs f and returns the case of the download error it throws, copying its message out when asked;
// other exceptions pass straight through. If f returns normally a failure is recorded, and
// invalidResponse is returned only so there is a value, which also makes the caller's comparison
// fail unless it expected that case.
Error::Case errorCaseOf(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    if (message) *message = e.what();
    return e.errorCase();
  }
  ADD_FAILURE() << "no download error";
  return Error::Case::invalidResponse;
}

// Members are built in declaration order and destroyed in reverse: the token variable is cleared
// first, and scopedSink is released before sink, dir before hub.
class DownloadUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops this test before its body, so a missing generated bundle shows one
    // clear hint instead of many file errors.
    ASSERT_TRUE(fs::exists(vadBundle)) << "run the modelgen_sonarch target (python3-torch, python3-onnx)";
    // The four offline bundles (a real model under each name), nested folders, side files, and the online
    // diarizer's bundles, which the offline variant never fetches.
    for (const auto& name : offlineBundles) hub.addFolder(diarizerRepo, vadBundle, name);
    // A file three folders deep inside one bundle; its listing requests make up the two nested
    // listings counted in the concurrency and loop tests.
    hub.addFile(diarizerRepo, "Segmentation.mlmodelc/analytics/deep/coremldata.bin", "nested");
    // plda-parameters.json and notes.txt are side files placed with the offline set; README.md is
    // expected never to be placed, and the two online bundles only for the online variant.
    hub.addFile(diarizerRepo, "plda-parameters.json", R"({"rho":1})");
    hub.addFile(diarizerRepo, "notes.txt", "notes");
    hub.addFile(diarizerRepo, "README.md", "readme");
    hub.addFile(diarizerRepo, "pyannote_segmentation.mlmodelc/coremldata.bin", "{}");
    hub.addFile(diarizerRepo, "wespeaker_v2.mlmodelc/coremldata.bin", "{}");
    // The hub is started only after all entries are added, and before its endpoint is read.
    hub.start();
    ModelRegistry::setBaseURL(hub.endpoint());
    // An empty options object replaces any certificate authorities a TLS test configured, since
    // the session setting outlives each test.
    DownloadUtils::configureSession({});
    // Three tries with a short pause keep tests that fail requests on purpose quick; the
    // rate-limit test relies on two listing failures being absorbed within these tries.
    DownloadUtils::setRetryPolicy(3, std::chrono::milliseconds(50));
  }
  // The base URL is global state; without this reset later tests would reach a hub that no longer
  // runs.
  void TearDown() override { ModelRegistry::resetBaseURL(); }

  DownloadUtils::LoadedModels loadOffline(const std::vector<std::string>& names,
                                          ml::ComputeUnits units = ml::ComputeUnits::all) {
    // Loads the named bundles of the offline variant from the fixture's temporary folder,
    // downloading the whole set first when it is not present.
    return DownloadUtils::loadModels(Repo::diarizer, names, dir.path(), units, "offline");
  }
  // The repository's local folder, named after the last part of the repository path.
  fs::path cache() const { return dir.path() / "speaker-diarization-coreml"; }

  // Clears HF_TOKEN for every fixture test, so no request is expected to carry a token unless a
  // test sets one.
  ScopedEnv noToken{"HF_TOKEN", nullptr};
  FakeHub hub;
  foundation::TemporaryDirectory dir{"sonarch-models"};
  std::shared_ptr<foundation::CapturingLogSink> sink = std::make_shared<foundation::CapturingLogSink>();
  // Installs the capturing sink for the fixture's lifetime, so sink->contains sees every log line
  // the calls under test write.
  foundation::ScopedLogSink scopedSink{sink};
};

}  // namespace

TEST_F(DownloadUtilsTest, OfflineSetDownloadsIntoTheLayoutLoadsAndRuns) {
  // Three names are asked for, yet all four bundles must land on disk: the set is fetched whole
  // and only the named models are loaded.
  const auto models = loadOffline({"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"});
  ASSERT_EQ(models.size(), 3u);
  for (const auto& name : offlineBundles) {
    EXPECT_TRUE(fs::exists(cache() / name / "coremldata.bin")) << name;
    EXPECT_TRUE(fs::exists(cache() / name / "model.onnx")) << name;
  }
  EXPECT_EQ(foundation::readFile(cache() / "Segmentation.mlmodelc/analytics/deep/coremldata.bin"), "nested");
  EXPECT_TRUE(fs::exists(cache() / "plda-parameters.json"));
  EXPECT_TRUE(fs::exists(cache() / "notes.txt"));
  EXPECT_FALSE(fs::exists(cache() / "README.md"));
  EXPECT_FALSE(fs::exists(cache() / "pyannote_segmentation.mlmodelc"));
  // requestCount matches a substring of the path; zero here means the online bundle's folder was
  // never even listed.
  EXPECT_EQ(hub.requestCount("tree/main/pyannote_segmentation.mlmodelc"), 0);
  EXPECT_TRUE(sink->contains("Models not found in cache at " + cache().string()));
  EXPECT_TRUE(sink->contains("Downloaded all required models for speaker-diarization-coreml"));
  EXPECT_TRUE(sink->contains("Compiled model Segmentation.mlmodelc in "));

  // One of them runs through the model runtime.
  const auto& model = *models.at("Embedding.mlmodelc");
  // The "Embedding" bundle is a copy of the generated model, so its inputs and output names are
  // that model's; a constant 0.1 input must give an output strictly between 0 and 1.
  const ml::DictionaryFeatureProvider input{
      {"audio_input", ml::MultiArray({1, 4160}, ml::DataType::Float32, 0.1)},
      {"hidden_state", ml::MultiArray({1, 128}, ml::DataType::Float32)},
      {"cell_state", ml::MultiArray({1, 128}, ml::DataType::Float32)}};
  const auto out = model.prediction(input);
  const double p = out.featureValue("vad_output")->multiArrayValue()->getLinear(0);
  EXPECT_GT(p, 0.0);
  EXPECT_LT(p, 1.0);

  // The second call of the diarizer finds everything present and asks the hub nothing.
  const auto before = hub.requests().size();
  // A second load with cpuOnly: the returned model must carry the requested compute units, and the
  // hub's request count must not grow, because the set is found complete.
  const auto fbank = loadOffline({"FBank.mlmodelc"}, ml::ComputeUnits::cpuOnly);
  EXPECT_EQ(fbank.at("FBank.mlmodelc")->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
  EXPECT_EQ(hub.requests().size(), before);
  EXPECT_TRUE(sink->contains("Found speaker-diarization-coreml locally, no download needed"));
}

TEST_F(DownloadUtilsTest, WithoutTheOfflineVariantTheOnlineSetIsFetched) {
  // Without a variant argument the online set is fetched; with no names asked for, no model is
  // loaded and the result is empty.
  const auto models = DownloadUtils::loadModels(Repo::diarizer, {}, dir.path(), ml::ComputeUnits::all);
  EXPECT_TRUE(models.empty());
  EXPECT_TRUE(fs::exists(cache() / "pyannote_segmentation.mlmodelc/coremldata.bin"));
  EXPECT_TRUE(fs::exists(cache() / "wespeaker_v2.mlmodelc/coremldata.bin"));
  EXPECT_FALSE(fs::exists(cache() / "Segmentation.mlmodelc"));
}

TEST_F(DownloadUtilsTest, SubPathRepositoriesDropTheirSubPathLocally) {
  // A repository whose variants live in sub-folders; Repo::parakeetEou160 fetches only the "160ms"
  // folder and places it under a local folder with the same last part.
  const std::string eou = "Holmwerk/parakeet-realtime-eou-120m-coreml";
  for (const char* variant : {"160ms", "320ms"}) {
    const std::string v = variant;
    hub.addFile(eou, v + "/streaming_encoder.mlmodelc/weights/weight.bin", "w" + v);
    hub.addFile(eou, v + "/decoder.mlmodelc/coremldata.bin", "d");
    hub.addFile(eou, v + "/joint_decision.mlmodelc/coremldata.bin", "j");
    hub.addFile(eou, v + "/vocab.json", "{}");
    hub.addFile(eou, v + "/tokenizer.model", "t");
  }
  // A file beside the variant folders; it must not be placed, since only the sub-path is fetched.
  hub.addFile(eou, "top.json", "{}");
  DownloadUtils::downloadRepo(Repo::parakeetEou160, dir.path());
  const fs::path local = dir.path() / "parakeet-eou-streaming/160ms";
  EXPECT_EQ(foundation::readFile(local / "streaming_encoder.mlmodelc/weights/weight.bin"), "w160ms");
  EXPECT_TRUE(fs::exists(local / "vocab.json"));
  EXPECT_TRUE(fs::exists(local / "tokenizer.model"));
  EXPECT_FALSE(fs::exists(local / "top.json"));
  EXPECT_EQ(hub.requestCount("320ms"), 0);
  // Five listings: the 160ms folder, its three bundles, and the weights folder inside the encoder
  // bundle.
  EXPECT_EQ(hub.requestCount("/tree/main/160ms"), 5);  // the sub-path, its three bundles, one weights folder
}

TEST_F(DownloadUtilsTest, RateLimitsAndCutTransfersAreWaitedOutKeepingWhatIsPlaced) {
  // The listing fails twice with 429, one file once with 503, and one transfer is cut once; all of
  // it must be absorbed by the three tries of one load, so no whole second load is logged.
  hub.failRequests("/tree/main", 429, 2, 0);
  hub.failRequests("FBank.mlmodelc/model.onnx", 503, 1, 0);
  hub.truncateDownloads("Embedding.mlmodelc/model.onnx", 1);
  const auto models = loadOffline({"FBank.mlmodelc", "Embedding.mlmodelc"});
  EXPECT_EQ(models.size(), 2u);
  EXPECT_FALSE(sink->contains("First load failed"));
  EXPECT_TRUE(sink->contains("Download attempt 1 for tree/main failed: ", foundation::LogLevel::error));
  // The cut transfer was resumed where it stopped.
  bool resumed = false;
  // A resumed transfer shows up as a request for the cut file that carries a Range header.
  for (const auto& r : hub.requests())
    resumed |= r.path.find("Embedding.mlmodelc/model.onnx") != std::string::npos && !r.range.empty();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(foundation::readFile(cache() / "Embedding.mlmodelc/model.onnx"),
            foundation::readFile(vadBundle / "model.onnx"));
}

TEST_F(DownloadUtilsTest, ABodyCutShortIsNeverPlacedAndTheNextRunFetchesOnlyWhatIsMissing) {
  // One try only, so the single cut transfer is fatal and the error surfaces from this call.
  DownloadUtils::setRetryPolicy(1, std::chrono::milliseconds(0));
  hub.truncateDownloads("PldaRho.mlmodelc/model.onnx", 1);
  std::string message;
  EXPECT_EQ(
      errorCaseOf([&] { DownloadUtils::downloadRepo(Repo::diarizer, dir.path(), "offline"); }, &message),
      Error::Case::downloadFailed);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(message.rfind("Failed to download PldaRho.mlmodelc/model.onnx: ", 0), 0u) << message;
  // The cut body is never placed under its final name, while FBank, fetched before it, stays
  // placed.
  EXPECT_FALSE(fs::exists(cache() / "PldaRho.mlmodelc/model.onnx"));
  EXPECT_TRUE(fs::exists(cache() / "FBank.mlmodelc/model.onnx"));

  DownloadUtils::downloadRepo(Repo::diarizer, dir.path(), "offline");
  // The next run fetches FBank's model no second time: a placed file of the right size counts as
  // done.
  EXPECT_EQ(hub.requestCount("resolve/main/FBank.mlmodelc/model.onnx"), 1);
  EXPECT_EQ(foundation::readFile(cache() / "PldaRho.mlmodelc/model.onnx"),
            foundation::readFile(vadBundle / "model.onnx"));

  // A file on disk of another size than the listing gives is fetched again.
  fs::resize_file(cache() / "FBank.mlmodelc/model.onnx", 100);
  DownloadUtils::downloadRepo(Repo::diarizer, dir.path(), "offline");
  EXPECT_EQ(hub.requestCount("resolve/main/FBank.mlmodelc/model.onnx"), 2);
  EXPECT_EQ(fs::file_size(cache() / "FBank.mlmodelc/model.onnx"), fs::file_size(vadBundle / "model.onnx"));
}

TEST_F(DownloadUtilsTest, ListingsThatLeaveTheFolderOrLoopAreRefused) {
  // Paths leaving the folder by "..", absolute paths, empty segments, "." segments, and an escape
  // through a bundle folder; each must be refused as unsafePath with the path in the message.
  for (const char* bad : {"../escape.json", "/etc/passwd.json", "a//b.json", "./x.json",
                          "Segmentation.mlmodelc/../../x.json"}) {
    // A fresh hub for each bad entry; the registry is pointed at it, and back at the fixture hub
    // after the loop.
    FakeHub evil;
    evil.addFolder(diarizerRepo, vadBundle, "Segmentation.mlmodelc");
    evil.addRawListingEntry(diarizerRepo, "", std::string(R"({"type":"file","path":")") + bad + R"("})");
    evil.start();
    ModelRegistry::setBaseURL(evil.endpoint());
    std::string message;
    EXPECT_EQ(errorCaseOf([&] { loadOffline({}); }, &message), Error::Case::unsafePath) << bad;
    EXPECT_NE(message.find(bad), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.json"));

  // A folder that lists itself, or a folder outside it, is not listed again.
  ModelRegistry::setBaseURL(hub.endpoint());
  // FBank's listing names FBank itself, and the deepest Segmentation folder names Segmentation;
  // neither may be listed again, or the walk would loop.
  hub.addRawListingEntry(diarizerRepo, "FBank.mlmodelc", R"({"type":"directory","path":"FBank.mlmodelc"})");
  hub.addRawListingEntry(diarizerRepo, "Segmentation.mlmodelc/analytics/deep",
                         R"({"type":"directory","path":"Segmentation.mlmodelc"})");
  loadOffline({"FBank.mlmodelc"});
  EXPECT_EQ(hub.requestCount("tree/main/FBank.mlmodelc"), 1);
  // Counted by substring: the Segmentation listing, analytics and deep, with no repeat caused by
  // the looping entry.
  EXPECT_EQ(hub.requestCount("tree/main/Segmentation.mlmodelc"), 3);  // itself, analytics, deep
}

TEST_F(DownloadUtilsTest, AListingAnsweredWithAnErrorStatusIsAnError) {
  std::string message;
  // The fixture hub holds nothing for the VAD repository, so its listing is answered with an error
  // status, which must be downloadFailed naming tree/main.
  EXPECT_EQ(errorCaseOf([&] { DownloadUtils::downloadRepo(Repo::vad, dir.path()); }, &message),
            Error::Case::downloadFailed);
  EXPECT_EQ(message.rfind("Failed to download tree/main: ", 0), 0u) << message;
  // Ten 503s on the listing outlast the retries; a 503 is reported as a rate limit, not as
  // downloadFailed.
  hub.failRequests("/tree/main", 503, 10, 0);
  EXPECT_EQ(
      errorCaseOf([&] { DownloadUtils::downloadRepo(Repo::diarizer, dir.path(), "offline"); }, &message),
      Error::Case::rateLimited);
  EXPECT_EQ(message, "Hugging Face rate limit encountered: Rate limited while listing files");
}

// A set that looks damaged is fetched again beside itself and swapped in once whole; nothing of it is
// deleted: a file of the user's in it stays, and a damaged file the fetch replaces is kept aside.
TEST_F(DownloadUtilsTest, OnlyACorruptCacheIsFetchedAgainAndNothingOfItIsDeleted) {
  // A full offline set is placed first; the count of file requests it took is the baseline for one
  // complete fetch.
  loadOffline({});
  const auto requestsBefore = hub.requestCount("/resolve/main/");
  fs::remove(cache() / "Embedding.mlmodelc/coremldata.bin");
  foundation::writeFileAtomically(cache() / "my notes.txt", std::string_view("mine"));
  // The warning for the failed first load must also reach stderr, not only the sink.
  testing::internal::CaptureStderr();
  const auto models = loadOffline({"Segmentation.mlmodelc", "Embedding.mlmodelc"});
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(models.size(), 2u);
  EXPECT_TRUE(sink->contains("Missing coremldata.bin in Embedding.mlmodelc", foundation::LogLevel::error));
  EXPECT_TRUE(sink->contains("First load failed: Missing coremldata.bin in model: Embedding.mlmodelc"));
  EXPECT_TRUE(sink->contains("Fetching speaker-diarization-coreml again into"));
  EXPECT_FALSE(sink->contains("Deleting cache"));
  EXPECT_NE(err.find("[WARN] [Sonarch.DownloadUtils] First load failed: "), std::string::npos);
  // Exactly twice the baseline: the damaged set is fetched again in full into a staging folder
  // beside it, not repaired file by file.
  EXPECT_EQ(hub.requestCount("/resolve/main/"), 2 * requestsBefore);
  EXPECT_TRUE(fs::exists(cache() / "Embedding.mlmodelc/coremldata.bin"));
  // The user's own file inside the cache survives the swap.
  EXPECT_EQ(foundation::readFile(cache() / "my notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir.path() / "speaker-diarization-coreml.download")) << "the staging folder stays";

  // A rate limit is no sign of a corrupt cache: what the first attempt placed stays.
  sink->clear();
  fs::remove_all(cache() / "PldaRho.mlmodelc");
  // Three 429s use up all three tries of the first load; the set is not treated as damaged, and
  // Segmentation's model is not fetched a third time.
  hub.failRequests("/tree/main", 429, 3, 0);
  loadOffline({"PldaRho.mlmodelc"});
  EXPECT_TRUE(sink->contains(
      "First load failed: Hugging Face rate limit encountered: Rate limited while listing files"));
  EXPECT_FALSE(sink->contains("Fetching speaker-diarization-coreml again"));
  EXPECT_EQ(hub.requestCount("/resolve/main/Segmentation.mlmodelc/model.onnx"), 2);

  // A model the runtime cannot read is damaged: fetched again, and the damaged file is kept aside.
  sink->clear();
  // A model cut to 100 bytes fails when the runtime loads it; the refetch fetches it a third time
  // and keeps the damaged copy in a ".replaced" folder beside the cache.
  fs::resize_file(cache() / "Segmentation.mlmodelc/model.onnx", 100);
  const std::string damaged = foundation::readFile(cache() / "Segmentation.mlmodelc/model.onnx");
  EXPECT_EQ(loadOffline({"Segmentation.mlmodelc"}).size(), 1u);
  EXPECT_TRUE(sink->contains("Fetching speaker-diarization-coreml again into"));
  EXPECT_EQ(hub.requestCount("/resolve/main/Segmentation.mlmodelc/model.onnx"), 3);
  EXPECT_EQ(foundation::readFile(dir.path() / "speaker-diarization-coreml.replaced" /
                                 "Segmentation.mlmodelc/model.onnx"),
            damaged);
  EXPECT_EQ(foundation::readFile(cache() / "my notes.txt"), "mine");
}

TEST_F(DownloadUtilsTest, ConcurrentLoadsOfOneRepositoryDownloadOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> loaded{0};
  // Three threads load the same repository at once into one folder.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      try {
        loaded += static_cast<int>(loadOffline({"Segmentation.mlmodelc"}).size());
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded.load(), 3);
  // Only one thread downloads; the others wait and then find the set complete.
  EXPECT_EQ(hub.requestCount("/resolve/main/Segmentation.mlmodelc/model.onnx"), 1);
  // One full walk of the listing: the top level, four bundles, and the two nested folders inside
  // Segmentation.
  EXPECT_EQ(hub.requestCount("/api/models/" + diarizerRepo + "/tree/main"),
            7);  // one listing: 1 + 4 bundles + 2 nested
}

TEST_F(DownloadUtilsTest, TheTokenGoesOverHttpsOnlyAndEmptyVariablesCountAsAbsent) {
  struct Case {
    const char* hfToken;
    const char* hubToken;
    std::string header;
  };
  // HF_TOKEN wins when set; an empty HF_TOKEN counts as absent, so HUGGING_FACE_HUB_TOKEN is used;
  // with both empty or absent no header is sent.
  const Case cases[] = {
      {"secret", "other", "Bearer secret"},
      {"", "other", "Bearer other"},
      {"", nullptr, ""},
  };
  // A TLS hub whose test certificate is trusted through the session options; the token is only
  // sent over TLS.
  FakeHub tlsHub(testsupport::LoopbackHttpServer::Security::tls);
  tlsHub.addFolder(Repo(Repo::vad).remotePath(), vadBundle, "silero-vad-unified-256ms-v6.0.0.mlmodelc");
  tlsHub.start();
  net::ClientOptions options;
  options.certificateAuthorities = testsupport::LoopbackHttpServer::certificatePath();
  DownloadUtils::configureSession(options);
  for (const auto& c : cases) {
    ScopedEnv a("HF_TOKEN", c.hfToken), b("HUGGING_FACE_HUB_TOKEN", c.hubToken);
    // A fresh folder for each case, so every case downloads again; only requests after `before`
    // belong to it.
    foundation::TemporaryDirectory models("sonarch-token");
    ModelRegistry::setBaseURL(tlsHub.endpoint());
    const auto before = tlsHub.requests().size();
    DownloadUtils::downloadRepo(Repo::vad, models.path());
    const auto requests = tlsHub.requests();
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].authorization, c.header);
  }
  // A redirect to another host name gets no token.
  tlsHub.redirectDownloadsToOtherHost(true);
  {
    ScopedEnv a("HF_TOKEN", "secret");
    foundation::TemporaryDirectory models("sonarch-token");
    DownloadUtils::downloadRepo(Repo::vad, models.path());
    int redirected = 0;
    for (const auto& r : tlsHub.requests()) {
      if (!r.path.starts_with("/cdn/")) continue;
      ++redirected;
      EXPECT_EQ(r.authorization, "");
    }
    EXPECT_GT(redirected, 0);
  }
  // Over plain http no token is sent.
  ScopedEnv a("HF_TOKEN", "secret");
  // Back to the plain http fixture hub with a token set: no request may carry it, and no log
  // record may contain it.
  ModelRegistry::setBaseURL(hub.endpoint());
  DownloadUtils::downloadRepo(Repo::diarizer, dir.path(), "offline");
  for (const auto& r : hub.requests()) EXPECT_EQ(r.authorization, "");
  for (const auto& r : sink->records()) EXPECT_EQ(r.message.find("secret"), std::string::npos);
}

TEST_F(DownloadUtilsTest, SingleFilesAreFetchedWithBackOff) {
  const std::string url = ModelRegistry::resolveModel(diarizerRepo, "plda-parameters.json");
  // Arguments are the URL, a label used in log lines, the number of tries, and a base delay in
  // seconds.
  EXPECT_EQ(DownloadUtils::fetchHuggingFaceFile(url, "parameters", 3, 0.05), R"({"rho":1})");
  // Three 503s against three tries: attempts 1 and 2 log a retry, and the third failure is thrown
  // without an "attempt 3" line.
  hub.failRequests("plda-parameters.json", 503, 3, 0);
  std::string message;
  EXPECT_EQ(errorCaseOf([&] { DownloadUtils::fetchHuggingFaceFile(url, "parameters", 3, 0.05); }, &message),
            Error::Case::rateLimited);
  EXPECT_EQ(message, "Hugging Face rate limit encountered: HTTP 503");
  EXPECT_TRUE(
      sink->contains("Download attempt 1 for parameters failed: Hugging Face rate limit encountered: HTTP "
                     "503. Retrying in 0.1s."));
  EXPECT_TRUE(sink->contains("Download attempt 2 for parameters failed: "));
  EXPECT_FALSE(sink->contains("Download attempt 3"));
  // fetchWithAuth returns the response with its status instead of throwing, so a 404 can be
  // inspected.
  EXPECT_EQ(DownloadUtils::fetchWithAuth(ModelRegistry::resolveModel(diarizerRepo, "missing.bin")).status,
            404);
}

TEST(DownloadUtilsDirectoryTest, ModelsLiveUnderTheDataHome) {
  // The models folder is derived from XDG_DATA_HOME as <data home>/Sonarch/Models.
  ScopedEnv data("XDG_DATA_HOME", "/tmp/sonarch-data");
  EXPECT_EQ(DownloadUtils::defaultModelsDirectory(), fs::path("/tmp/sonarch-data/Sonarch/Models"));
}

TEST_F(DownloadUtilsTest, ALoadWaitsForAnotherProcessHoldingTheRepository) {
  foundation::TemporaryDirectory prepared("sonarch-prepared");
  // A complete set prepared in another folder and fetched from the hub once; the hub's file count
  // afterwards is the baseline.
  DownloadUtils::downloadRepo(Repo::diarizer, prepared.path(), "offline");
  const auto fetched = hub.requestCount("/resolve/main/");
  // Another process (flock(1), util-linux) holds the repository's lock while it puts a complete copy in
  // place.
  const auto holding = dir.path() / "holding";
  // The shell script, run under the lock, writes a marker, waits half a second, then copies the
  // complete set into the fixture's folder.
  const std::string script = "touch '" + holding.string() + "'; sleep 0.5; cp -r '" +
                             (prepared.path() / "speaker-diarization-coreml").string() + "' '" +
                             dir.path().string() + "/'";
  // The lock file is the repository folder's name with ".lock", beside it in the models folder.
  testsupport::ChildProcess other(
      {"flock", (dir.path() / "speaker-diarization-coreml.lock").string(), "sh", "-c", script}, {}, false);
  // Up to ten seconds in 10 ms steps for the marker, so the load below surely starts while the
  // lock is held.
  for (int i = 0; i < 1000 && !fs::exists(holding); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(holding)) << "flock (util-linux) did not start";
  // This load must block on the lock, then find the copied set complete and download nothing.
  const auto models = loadOffline({"Segmentation.mlmodelc"});
  EXPECT_EQ(models.size(), 1u);
  EXPECT_EQ(other.waitFor(testsupport::sanitizerScaled(std::chrono::seconds(10))), 0);
  EXPECT_EQ(hub.requestCount("/resolve/main/"), fetched);  // nothing downloaded into the other's folder
  EXPECT_TRUE(sink->contains("Found speaker-diarization-coreml locally, no download needed"));
}

TEST_F(DownloadUtilsTest, FilesThatDisagreeWithTheListedSizeOrHashAreNotPlaced) {
  // One try, so a file that fails its check fails the whole call at once.
  DownloadUtils::setRetryPolicy(1, std::chrono::milliseconds(0));
  const std::string served = foundation::readFile(vadBundle / "coremldata.bin");
  struct Case {
    std::string fields;
    bool placed;
  };
  // A hash matching the served bytes, in the listing's "lfs" "oid" field.
  const std::string rightHash = "\"lfs\":{\"oid\":\"" + sonarchtest::sha256Hex(served) + "\"}";
  // A size one byte too large, a wrong hash with the right size, and the right hash alone; only
  // the last may be placed.
  const Case cases[] = {
      {"{\"size\":" + std::to_string(served.size() + 1) + "}", false},
      {"{\"lfs\":{\"oid\":\"" + std::string(64, 'a') + "\",\"size\":" + std::to_string(served.size()) + "}}",
       false},
      {"{" + rightHash + "}", true},
  };
  for (const auto& c : cases) {
    hub.setListingFields(diarizerRepo, "PldaRho.mlmodelc/coremldata.bin", c.fields);
    // The cache is removed each case so the file is downloaded fresh against the changed listing
    // fields.
    fs::remove_all(cache());
    std::string message;
    if (c.placed) {
      EXPECT_NO_THROW(DownloadUtils::downloadRepo(Repo::diarizer, dir.path(), "offline")) << c.fields;
    } else {
      EXPECT_EQ(
          errorCaseOf([&] { DownloadUtils::downloadRepo(Repo::diarizer, dir.path(), "offline"); }, &message),
          Error::Case::downloadFailed)
          << c.fields;
      EXPECT_EQ(
          message.rfind(
              "Failed to download PldaRho.mlmodelc/coremldata.bin: the file does not have the listed ", 0),
          0u)
          << message;
    }
    EXPECT_EQ(fs::exists(cache() / "PldaRho.mlmodelc/coremldata.bin"), c.placed) << c.fields;
  }
}

TEST_F(DownloadUtilsTest, ListingsInPagesAreFollowedToTheEnd) {
  // Two entries a page; the client must follow the pages to the end or later bundles and side
  // files would be missing.
  hub.paginateListings(2);
  loadOffline({"Segmentation.mlmodelc"});
  for (const auto& name : offlineBundles) EXPECT_TRUE(fs::exists(cache() / name / "model.onnx")) << name;
  EXPECT_TRUE(fs::exists(cache() / "plda-parameters.json"));
  EXPECT_TRUE(fs::exists(cache() / "notes.txt"));
  int topPages = 0;
  for (const auto& r : hub.requests()) topPages += r.path == "/api/models/" + diarizerRepo + "/tree/main";
  // The top level has nine entries: four offline bundles, two online bundles and three side files,
  // which needs five pages of two.
  EXPECT_EQ(topPages, 5);  // nine entries, two a page
}

// A download stopped anywhere — after its first file, inside a file, or after the last bundle and before
// the side files — leaves a set that never counts as present: the next load (after a restart too) completes
// it and loads, and the side files are there for the diarizer.
TEST_F(DownloadUtilsTest, AnInterruptedDownloadIsCompletedByTheNextLoad) {
  DownloadUtils::setRetryPolicy(1, std::chrono::milliseconds(0));
  int perBundle = 0;
  // Counts the generated bundle's regular files, at any depth, to know how many file downloads one
  // bundle takes.
  for (const auto& entry : fs::recursive_directory_iterator(vadBundle)) perBundle += entry.is_regular_file();
  const int bundleFiles = 4 * perBundle + 1;  // and the nested coremldata.bin
  const auto load = [&](const fs::path& models, const foundation::CancellationToken* token = nullptr) {
    return DownloadUtils::loadModels(Repo::diarizer, {"Segmentation.mlmodelc", "PldaRho.mlmodelc"}, models,
                                     ml::ComputeUnits::all, "offline", token);
  };
  const auto stopAfter = [&](int files) {
    // files is captured by value because the returned lambda is called after stopAfter has
    // returned.
    return [&, files](const fs::path& models) {
      // The hub stops answering after this many files, so the load throws partway through.
      hub.stopAfterFiles(files);
      EXPECT_ANY_THROW(load(models));
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> interrupt;
  };
  const Case cases[] = {
      {"after the first file", stopAfter(1)},
      {"inside a file",
       [&](const fs::path& models) {
         // Half the file has come when the load is stopped, as a quit or a kill would.
         hub.holdDownloads("PldaRho.mlmodelc/model.onnx");
         // The load runs on another thread with a token; once a held transfer is seen, cancelling
         // must end it with CancellationError.
         foundation::CancellationToken token;
         auto running = std::async(std::launch::async, [&] { load(models, &token); });
         for (int i = 0; i < 6000 && hub.heldDownloads() == 0; ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         EXPECT_GT(hub.heldDownloads(), 0);
         token.cancel();
         EXPECT_THROW(running.get(), foundation::CancellationError);
         hub.releaseDownloads();
         // The partial body stays on disk with an ".incomplete" suffix, never under the final
         // name.
         EXPECT_GT(
             fs::file_size(models / "speaker-diarization-coreml/PldaRho.mlmodelc/model.onnx.incomplete"), 0u);
       }},
      // Bundles come first in the listing (capitals sort first), then "notes.txt", then the PLDA parameters.
      {"after the last bundle", stopAfter(bundleFiles + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::TemporaryDirectory models("sonarch-interrupted");
    c.interrupt(models.path());
    // Whatever was placed before the interruption, the set must not count as complete.
    EXPECT_FALSE(DownloadUtils::isModelSetComplete(Repo::diarizer, models.path(), "offline"));

    // The restart: the hub answers again, and one load completes the set and loads from it.
    hub.stopAfterFiles(-1);
    const auto fetchedBefore = hub.requestCount("/resolve/main/Segmentation.mlmodelc/model.onnx");
    EXPECT_EQ(load(models.path()).size(), 2u);
    const fs::path set = models.path() / "speaker-diarization-coreml";
    EXPECT_EQ(foundation::readFile(set / "plda-parameters.json"), R"({"rho":1})");
    EXPECT_EQ(foundation::readFile(set / "PldaRho.mlmodelc/model.onnx"),
              foundation::readFile(vadBundle / "model.onnx"));
    EXPECT_TRUE(DownloadUtils::isModelSetComplete(Repo::diarizer, models.path(), "offline"));
    // The completing load fetches Segmentation's model at most once more; a file already placed
    // whole is not fetched again.
    EXPECT_LE(hub.requestCount("/resolve/main/Segmentation.mlmodelc/model.onnx") - fetchedBefore, 1);

    // A complete set copied in by hand counts as present and is loaded without a request.
    foundation::TemporaryDirectory byHand("sonarch-by-hand");
    // A copy of the finished set in another folder counts as complete and loads without any
    // request, so completeness is judged from the files alone.
    fs::copy(set, byHand.path() / "speaker-diarization-coreml", fs::copy_options::recursive);
    EXPECT_TRUE(DownloadUtils::isModelSetComplete(Repo::diarizer, byHand.path(), "offline"));
    const auto requests = hub.requests().size();
    DownloadUtils::loadModels(Repo::diarizer, {"FBank.mlmodelc"}, byHand.path(), ml::ComputeUnits::cpuOnly,
                              "offline");
    EXPECT_EQ(hub.requests().size(), requests);
  }
}

// A partial file that the hub's listing no longer holds does not leave the set unfinished for ever;
// partial files of what another variant of the repository fetches stay, and count only against it.
TEST_F(DownloadUtilsTest, PartialFilesTheListingNoLongerHoldsAreForgotten) {
  DownloadUtils::downloadRepo(Repo::diarizer, dir.path(), "offline");
  DownloadUtils::downloadRepo(Repo::diarizer, dir.path());  // the online set beside it
  // A partial file under a name the offline listing does not hold, and one inside an online
  // bundle.
  foundation::writeFileAtomically(cache() / "Embedding.mlmodelc/gone.bin.incomplete", std::string_view("x"));
  foundation::writeFileAtomically(cache() / "pyannote_segmentation.mlmodelc/coremldata.bin.incomplete",
                                  std::string_view(""));
  // Any partial file in the offline bundles leaves the offline set incomplete until a load clears
  // it.
  EXPECT_FALSE(DownloadUtils::isModelSetComplete(Repo::diarizer, dir.path(), "offline"));
  EXPECT_EQ(loadOffline({"Embedding.mlmodelc"}).size(), 1u);
  // The load removes the partial file the listing no longer holds, but not the online bundle's,
  // which only the online variant counts.
  EXPECT_FALSE(fs::exists(cache() / "Embedding.mlmodelc/gone.bin.incomplete"));
  EXPECT_TRUE(fs::exists(cache() / "pyannote_segmentation.mlmodelc/coremldata.bin.incomplete"));
  // The online set's unfinished bundle is no concern of the offline set.
  EXPECT_TRUE(DownloadUtils::isModelSetComplete(Repo::diarizer, dir.path(), "offline"));
  EXPECT_FALSE(DownloadUtils::isModelSetComplete(Repo::diarizer, dir.path()));
}

namespace {

// Runs `work` with a token, cancels it once `ready` holds, and returns how long the work took to end
// after the cancellation (nullopt when it did not end within the bound) and whether it ended cancelled.
struct CancelOutcome {
  // Time from the cancellation to the work's end; empty when the work ran on past the wait after
  // cancelling.
  std::optional<std::chrono::duration<double>> afterCancel;
  bool cancelled = false;
  // "finished" when the work returned normally, otherwise the message of a non-cancellation
  // exception.
  std::string other;
};
CancelOutcome cancelWhen(const std::function<void(const foundation::CancellationToken&)>& work,
                         const std::function<bool()>& ready, const std::function<void()>& unblock) {
  foundation::CancellationToken token;
  // The work runs on its own thread and records how it ended, so exceptions never escape the
  // future.
  auto running = std::async(std::launch::async, [&] {
    CancelOutcome outcome;
    try {
      work(token);
      outcome.other = "finished";
    } catch (const foundation::CancellationError&) {
      outcome.cancelled = true;
    } catch (const std::exception& e) {
      outcome.other = e.what();
    }
    return outcome;
  });
  const auto deadline =
      std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(60));
  // Waits in 10 ms steps until ready holds, the scaled minute passes, or the work ends early;
  // wait_for both sleeps and notices an early end.
  while (!ready() && std::chrono::steady_clock::now() < deadline &&
         running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  EXPECT_TRUE(ready()) << "the work never reached the point to cancel";
  // Timing starts right before the cancellation, so only the time the work takes to notice it is
  // measured.
  const auto cancelledAt = std::chrono::steady_clock::now();
  token.cancel();
  // Generous: the bound is a second; a stalled peer would otherwise hold the work for many minutes.
  const bool ended =
      running.wait_for(testsupport::sanitizerScaled(std::chrono::seconds(5))) == std::future_status::ready;
  const auto endedAt = std::chrono::steady_clock::now();
  // Unblocking comes after the end time is taken, so freeing stalls or the lock never shortens the
  // measured time; it comes before get, which would otherwise wait on work still stuck after five
  // seconds.
  unblock();
  auto outcome = running.get();
  if (ended) outcome.afterCancel = endedAt - cancelledAt;
  return outcome;
}

}  // namespace

TEST_F(DownloadUtilsTest, ACancellationEndsTransfersBackOffAndTheLockWaitPromptly) {
  // Four tries with a two-minute base delay: any of these waits can end within a second only
  // through the cancellation.
  DownloadUtils::setRetryPolicy(4, std::chrono::seconds(120));
  const std::string lockFile = (dir.path() / "speaker-diarization-coreml.lock").string();
  int held = -1;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const foundation::CancellationToken&)> work;
    std::function<bool()> ready;
    std::function<void()> unblock;
  };
  const auto load = [&](const foundation::CancellationToken& token) {
    DownloadUtils::loadModels(Repo::diarizer, {"Segmentation.mlmodelc"}, dir.path(), ml::ComputeUnits::all,
                              "offline", &token);
  };
  std::chrono::steady_clock::time_point started;
  const Case cases[] = {
      {"a transfer from a hub that went silent", [&] { hub.stallRequests("model.onnx"); }, load,
       [&] { return hub.stalledRequests() > 0; }, [&] { hub.releaseStalls(); }},
      {"a listing from a hub that went silent", [&] { hub.stallRequests("/tree/main"); }, load,
       [&] { return hub.stalledRequests() > 0; }, [&] { hub.releaseStalls(); }},
      {"the wait for the repository's lock",
       [&] {
         // The lock file is opened on its own descriptor and locked exclusively, so the load below
         // must wait for it; O_CLOEXEC keeps the descriptor out of child processes.
         held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
         // The ready check for this case waits 300 ms from here, so the load is surely waiting on
         // the lock when it is cancelled.
         started = std::chrono::steady_clock::now();
       },
       load, [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300); },
       [&] {
         ::close(held);
         held = -1;
       }},
      {"the wait after a rate limit", [&] { hub.failRequests("/tree/main", 429, 100, 100); }, load,
       [&] { return sink->contains("Download attempt 1 for tree/main failed: "); }, [] {}},
      {"the back-off of a single file", [&] { hub.failRequests("plda-parameters.json", 503, 100); },
       [&](const foundation::CancellationToken& token) {
         // Five tries with a base delay of 100 seconds; the cancellation must cut the back-off
         // after the first failure short.
         DownloadUtils::fetchHuggingFaceFile(
             ModelRegistry::resolveModel(diarizerRepo, "plda-parameters.json"), "parameters", 5, 100.0,
             &token);
       },
       [&] { return sink->contains("Download attempt 1 for parameters failed: "); }, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    c.arrange();
    const auto outcome = cancelWhen(c.work, c.ready, c.unblock);
    // An empty duration means the work was still running five seconds after the cancellation.
    ASSERT_TRUE(outcome.afterCancel) << "still running 5 s after the cancellation";
    // The bound a user feels: within a second (longer only as far as a sanitizer slows the run).
    EXPECT_LE(outcome.afterCancel->count(), 1.0 * testsupport::sanitizerSlowdown);
    EXPECT_TRUE(outcome.cancelled) << outcome.other;
    // A cancellation ends the load; it is not treated as a failed first load and retried.
    EXPECT_FALSE(sink->contains("First load failed"));  // a cancellation is not retried
  }
  // None of the cancelled loads may leave a set that counts as complete.
  EXPECT_FALSE(DownloadUtils::isModelSetComplete(Repo::diarizer, dir.path(), "offline"));
}

// A listing's "next" page on another host gets no token; the hub's own pages do.
TEST_F(DownloadUtilsTest, TheTokenDoesNotFollowAListingPageToAnotherHost) {
  FakeHub tlsHub(testsupport::LoopbackHttpServer::Security::tls);
  tlsHub.addFolder(Repo(Repo::vad).remotePath(), vadBundle, "silero-vad-unified-256ms-v6.0.0.mlmodelc");
  // One entry a page, with the "next" links naming another host, so some listing pages are fetched
  // from a host name other than the hub's.
  tlsHub.paginateListings(1, true);
  tlsHub.start();
  net::ClientOptions options;
  options.certificateAuthorities = testsupport::LoopbackHttpServer::certificatePath();
  DownloadUtils::configureSession(options);
  ModelRegistry::setBaseURL(tlsHub.endpoint());
  ScopedEnv token("HF_TOKEN", "secret");
  DownloadUtils::downloadRepo(Repo::vad, dir.path());
  int elsewhere = 0, atHub = 0;
  for (const auto& r : tlsHub.requests()) {
    if (r.path.find("/tree/") == std::string::npos) continue;
    // Requests to a host beginning with "localhost" are the pages on the other host name; they
    // must carry no token, while the hub's own listings carry it.
    if (r.host.starts_with("localhost")) {
      ++elsewhere;
      EXPECT_EQ(r.authorization, "") << r.path;
    } else {
      ++atHub;
      EXPECT_EQ(r.authorization, "Bearer secret") << r.path;
    }
  }
  // Both kinds must occur, or the checks above would prove nothing.
  EXPECT_GT(elsewhere, 0);
  EXPECT_GT(atHub, 0);
}

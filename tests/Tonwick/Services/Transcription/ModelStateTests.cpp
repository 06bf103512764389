// The selected model's state while loads, forced resets, model changes, live and file transcriptions
// overlap. A load is held in the engine's initialisation by the loopback hub: the engine fetches its
// tokenizer there, and the hub keeps that download waiting until released.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
#include "Tonwick/Services/Transcription/EngineConfig.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/SanitizerTime.hpp"

using namespace Tonwick;
using namespace transcriptiontest;
using namespace std::chrono_literals;
using testsupport::waitUntil;

TEST(SpeechEngineSettings, LargeModelsRunOnTheCpuAndGpuWithoutPrewarm) {
  struct Case {
    std::string variant;
    bool large;
  } cases[] = {{"tiny", false},          {"small", false},    {"large-v3", true},
               {"large-v3_turbo", true}, {"vellum_it", true}, {"my-distil-model", true}};
  for (const auto& c : cases) {
    const auto config = engineConfig(c.variant, std::string("someone/models"), fs::path("/models/x"),
                                     "/models", "http://127.0.0.1:9");
    EXPECT_EQ(config.model, c.variant);
    EXPECT_EQ(config.modelRepo, "someone/models");
    EXPECT_EQ(config.modelFolder, "/models/x");
    EXPECT_EQ(config.downloadBase, fs::path("/models"));
    EXPECT_EQ(config.prewarm, !c.large) << c.variant;
    EXPECT_EQ(config.load, true);
    EXPECT_TRUE(config.download);
    EXPECT_FALSE(config.useBackgroundDownloadSession);
    EXPECT_TRUE(config.verbose);
    ASSERT_EQ(config.computeOptions.has_value(), c.large) << c.variant;
    if (c.large) {
      EXPECT_EQ(config.computeOptions->melCompute, ml::ComputeUnits::cpuAndGPU);
      EXPECT_EQ(config.computeOptions->audioEncoderCompute, ml::ComputeUnits::cpuAndGPU);
      EXPECT_EQ(config.computeOptions->textDecoderCompute, ml::ComputeUnits::cpuAndGPU);
      EXPECT_EQ(config.computeOptions->prefillCompute, ml::ComputeUnits::cpuOnly);
    }
  }
}

class ModelStateTest : public testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<TranscriptionService>(folders.options(hub.hub.endpoint()));
    service->setLanguage("en");
    for (const char* variant : {"tiny", "large-v3_turbo"}) {
      std::exception_ptr error;
      await([&](auto done) {
        service->downloadModel(variant, [&, done](std::exception_ptr e) { error = e, done(); });
      });
      ASSERT_FALSE(error) << errorText(error);
    }
  }
  void TearDown() override {
    hub.hub.releaseDownloads();
    service.reset();
    testsupport::spinFor(300ms);
  }

  // Engine initialisations wait at the hub for their tokenizer from now on.
  void holdLoads() { hub.hub.holdDownloads("tokenizer"); }
  void waitForHeldLoad() {
    ASSERT_TRUE(waitUntil([&] { return hub.hub.heldDownloads() > 0; }, testsupport::sanitizerScaled(60s)))
        << "no load reached the hub";
  }
  // The tokenizer in place: a load needs nothing more from the hub.
  void placeTokenizer() {
    for (const char* repo : {"whisper-tiny", "whisper-base"}) {
      const fs::path folder = folders.modelsDirectory() / "models" / "openai" / repo;
      fs::create_directories(folder);
      for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
        fs::remove(folder / file);  // not the file a held download still writes into
        fs::copy_file(pipelinetest::tokenizerData / file, folder / file);
      }
    }
  }
  bool ensureLoaded(std::chrono::milliseconds timeout = testsupport::sanitizerScaled(60s)) {
    bool ok = false;
    await([&](auto done) { service->ensureModelLoaded([&, done](bool r) { ok = r, done(); }); }, timeout);
    return ok;
  }
  fs::path wav(const std::string& name, double seconds) {
    const fs::path path = folders.root.path() / name;
    pipelinetest::writeWav(path, pipelinetest::speechLike(seconds));
    return path;
  }

  SpeechHub hub;
  ServiceFolders folders;
  std::unique_ptr<TranscriptionService> service;
};

TEST_F(ModelStateTest, AResetDuringALoadLetsTheNextLoadRunAtOnce) {
  holdLoads();
  service->setSelectedModel("tiny");
  std::optional<bool> first;
  service->ensureModelLoaded([&](bool ok) { first = ok; });
  waitForHeldLoad();
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::loadingModel);

  await([&](auto done) { service->forceResetModel(done); });
  EXPECT_EQ(first, false);  // the caller of the dropped load is answered at once
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::idle);

  // The dropped initialisation still hangs; a new load does not wait for it.
  placeTokenizer();
  EXPECT_TRUE(ensureLoaded(testsupport::sanitizerScaled(30s))) << service->state().message;
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  EXPECT_TRUE(service->isModelLoaded());

  // When the dropped one ends, nothing changes.
  hub.hub.releaseDownloads();
  ASSERT_TRUE(waitUntil([&] { return hub.hub.heldDownloads() == 0; }, testsupport::sanitizerScaled(10s)));
  testsupport::spinFor(1500ms);
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  EXPECT_TRUE(service->manager().isReady("tiny"));
}

TEST_F(ModelStateTest, AModelChosenDuringAnotherModelsLoadIsTheOneLoaded) {
  holdLoads();
  service->setSelectedModel("tiny");
  std::optional<bool> first;
  service->ensureModelLoaded([&](bool ok) { first = ok; });
  waitForHeldLoad();
  bool changed = false;
  service->changeModel("large-v3_turbo", [&] { changed = true; });
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::loadingModel);
  hub.hub.releaseDownloads();
  ASSERT_TRUE(waitUntil([&] { return changed; }, testsupport::sanitizerScaled(60s)));
  EXPECT_EQ(service->manager().loadedModelVariant(), "large-v3_turbo");
  EXPECT_TRUE(service->isModelLoaded());
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  EXPECT_EQ(first, true);  // the selected model is loaded

  // A file transcribed now is transcribed, and named, with the chosen model.
  std::optional<TranscriptionResult> result;
  await([&](auto done) {
    service->transcribeFile(wav("after.wav", 3.0), [&, done](std::optional<TranscriptionResult> r,
                                                             std::exception_ptr) { result = r, done(); });
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->modelName, "large-v3_turbo");
}

TEST_F(ModelStateTest, TheStateShowsWhatStillRuns) {
  // A stop while the start's model still loads: the status keeps saying so.
  holdLoads();
  service->setSelectedModel("tiny");
  service->setLiveTranscriptionEnabled(true);
  waitForHeldLoad();
  const auto session = service->startLiveTranscription({});
  ASSERT_TRUE(session);
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::loadingModel);
  await([&](auto done) { service->stopLiveTranscription(done); });
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::loadingModel);
  hub.hub.releaseDownloads();
  ASSERT_TRUE(waitUntil([&] { return service->state().kind == TranscriptionState::Kind::ready; },
                        testsupport::sanitizerScaled(60s)))
      << service->state().name();

  // While a file is transcribed: a recording's stop leaves it shown as running, and a recording's
  // live transcription is refused with a word why, and gets none of the file's transcript.
  bool fileDone = false;
  service->transcribeFile(wav("long.wav", 40.0),
                          [&](std::optional<TranscriptionResult>, std::exception_ptr) { fileDone = true; });
  ASSERT_EQ(service->state().kind, TranscriptionState::Kind::transcribing);
  EXPECT_FALSE(service->startLiveTranscription({}));
  EXPECT_EQ(service->liveNotice().toStdString(),
            "Trascrizione di un file in corso: la trascrizione dal vivo non è partita");
  await([&](auto done) { service->stopLiveTranscription(done); });
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::transcribing);
  ASSERT_TRUE(waitUntil([&] { return !service->segments().empty(); }, testsupport::sanitizerScaled(60s)));
  EXPECT_FALSE(service->getResult(*session));  // the earlier recording's id finds the file's words not its
  service->cancelFileTranscription();
  ASSERT_TRUE(waitUntil([&] { return fileDone; }, testsupport::sanitizerScaled(60s)));
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
}

// A Cancel while the service loads a model other than the selected one (the selection was stored
// without a model change): that load's download stops too, and the engine never ends up holding it.
TEST_F(ModelStateTest, AResetStopsALoadOfAnotherModelAndTheEngineHoldsWhatTheServiceSays) {
  await([&](auto done) { service->deleteModel("large-v3_turbo", [done](std::exception_ptr) { done(); }); });
  hub.hub.holdDownloads("openai_whisper-large-v3_turbo");
  service->setSelectedModel("large-v3_turbo");
  std::optional<bool> first;
  service->ensureModelLoaded([&](bool ok) { first = ok; });
  waitForHeldLoad();
  service->setSelectedModel("tiny");
  await([&](auto done) { service->forceResetModel(done); });
  EXPECT_EQ(first, false);
  // The unwanted transfer ends: the hub sees its client go.
  EXPECT_TRUE(waitUntil([&] { return hub.hub.heldDownloads() == 0; }, testsupport::sanitizerScaled(5s)))
      << "the other model still downloads";
  EXPECT_TRUE(ensureLoaded(testsupport::sanitizerScaled(30s))) << service->state().message;

  // However late the hub answers, the engine holds the model the service reports.
  hub.hub.releaseDownloads();
  testsupport::spinFor(1500ms);
  EXPECT_EQ(service->manager().loadedModelVariant(), "tiny");
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  EXPECT_TRUE(service->isModelLoaded());
  EXPECT_FALSE(
      fs::exists(folders.modelsDirectory() / "models" / speechRepo / "openai_whisper-large-v3_turbo"));
}

// A model on disk chosen while another model downloads for its load: that download nobody wants any
// more stops, and the chosen model is loaded at once; the first caller gets the chosen model.
TEST_F(ModelStateTest, AModelOnDiskChosenDuringAnotherModelsDownloadLoadsAtOnce) {
  await([&](auto done) { service->deleteModel("large-v3_turbo", [done](std::exception_ptr) { done(); }); });
  hub.hub.holdDownloads("openai_whisper-large-v3_turbo");
  service->setSelectedModel("large-v3_turbo");
  std::optional<bool> first;
  service->ensureModelLoaded([&](bool ok) { first = ok; });
  waitForHeldLoad();
  EXPECT_TRUE(
      waitUntil([&] { return service->downloadingVariant() == std::optional<std::string>("large-v3_turbo"); },
                testsupport::sanitizerScaled(5s)))
      << "the load's download shows no progress";
  bool changed = false;
  service->changeModel("tiny", [&] { changed = true; });
  ASSERT_TRUE(waitUntil([&] { return changed; }, testsupport::sanitizerScaled(20s)))
      << "the change waited for the other download";
  EXPECT_EQ(service->manager().loadedModelVariant(), "tiny");
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  EXPECT_EQ(first, true);
  EXPECT_FALSE(service->downloadingVariant());
  EXPECT_TRUE(waitUntil([&] { return hub.hub.heldDownloads() == 0; }, testsupport::sanitizerScaled(5s)))
      << "the other model still downloads";
  hub.hub.releaseDownloads();
  testsupport::spinFor(1000ms);
  EXPECT_EQ(service->manager().loadedModelVariant(), "tiny");
}

// A load a reset dropped that then fails (its engine's tokenizer download cut) changes nothing: the model
// loaded meanwhile stays loaded and listed ready.
TEST_F(ModelStateTest, ADroppedLoadThatFailsChangesNothing) {
  holdLoads();
  service->setSelectedModel("tiny");
  service->ensureModelLoaded([](bool) {});
  waitForHeldLoad();
  await([&](auto done) { service->forceResetModel(done); });
  placeTokenizer();
  ASSERT_TRUE(ensureLoaded(testsupport::sanitizerScaled(30s))) << service->state().message;
  hub.hub.cutHeldDownloads();
  ASSERT_TRUE(waitUntil([&] { return hub.hub.heldDownloads() == 0; }, testsupport::sanitizerScaled(10s)));
  testsupport::spinFor(1500ms);
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  EXPECT_TRUE(service->isModelLoaded());
  EXPECT_TRUE(service->manager().isReady("tiny"));
  service->refreshModels();
  for (const auto& m : service->modelList()) {
    if (m.toMap()["variant"] == "tiny") {
      EXPECT_EQ(m.toMap()["state"].toString(), "ready");
    }
  }
}

// The service ends only once the load it dropped has ended: no worker of it runs on while the program's
// statics go.
TEST_F(ModelStateTest, TheServiceEndsAfterTheLoadItDropped) {
  holdLoads();
  service->setSelectedModel("tiny");
  service->ensureModelLoaded([](bool) {});
  waitForHeldLoad();
  await([&](auto done) { service->forceResetModel(done); });
  const auto engine = service->managerHandle();
  std::thread release([&] {
    std::this_thread::sleep_for(1s);
    hub.hub.releaseDownloads();
  });
  service.reset();
  EXPECT_TRUE(engine.expired()) << "a dropped load still runs after the service ended";
  release.join();
}

// A quit while the engine fetches its tokenizer over a connection that went silent does not wait for that
// connection: the load's cancellation reaches the fetch, which ends within about a second.
TEST_F(ModelStateTest, AQuitDuringTheTokenizerFetchEndsItWithinASecond) {
  hub.hub.stallRequests("tokenizer");
  service->setSelectedModel("tiny");
  service->ensureModelLoaded({});
  ASSERT_TRUE(waitUntil([&] { return hub.hub.stalledRequests() > 0; }, testsupport::sanitizerScaled(60s)))
      << "no load reached the hub";
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::loadingModel);
  // The hub answers after 8 s whatever happens: a quit the cancellation does not reach waits that long.
  std::atomic<bool> over{false};
  std::thread answer([&] {
    for (int i = 0; i < 80 && !over; ++i) std::this_thread::sleep_for(100ms);
    hub.hub.releaseStalls();
  });
  const auto bound = std::chrono::milliseconds(int(1000 * testsupport::sanitizerSlowdown));
  const auto started = std::chrono::steady_clock::now();
  service.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LE(took, bound + 300ms) << "the quit waited " << std::chrono::duration<double>(took).count()
                                 << " s for the tokenizer";
  EXPECT_TRUE(waitUntil([&] { return hub.hub.stalledRequests() == 0; }, bound)) << "the fetch goes on";
  over = true;
  answer.join();
}

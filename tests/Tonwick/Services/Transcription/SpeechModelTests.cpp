// The speech-model manager and the service's model operations against the loopback hub, with real
// generated model bundles run by the runtime.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <QScopeGuard>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/Transcription/ParlatrixManager.hpp"
#include "tests/Tonwick/Managers/InPlaceEdit.hpp"
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Tonwick;
using namespace transcriptiontest;
using State = ModelInfo::ModelState;

namespace {

std::optional<ModelInfo> entry(const std::vector<ModelInfo>& list, const std::string& variant) {
  for (const auto& m : list)
    if (m.variant == variant) return m;
  return std::nullopt;
}

fs::path defaultRepoFolder(const fs::path& base) {
  return base / "models" / "corvaneco" / "parlatrix-coreml";
}

// A model folder as the list sees it: the bundles the engine needs, each with its description and graph
// (empty: nothing here loads them).
void placeBundles(const fs::path& folder) {
  for (const char* bundle : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"}) {
    fs::create_directories(folder / bundle);
    for (const char* file : {"coremldata.bin", "model.onnx"}) std::ofstream(folder / bundle / file) << "";
  }
}

// What has a file's name, for a comparison whose failure prints it: its bytes when they are few, their
// count otherwise, "(none)" when nothing has the name.
std::string shown(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "(none)";
  const std::string bytes = foundation::readFile(file);
  return bytes.size() <= 200 ? bytes : std::to_string(bytes.size()) + " bytes";
}

// The names below a folder, for failure messages.
std::vector<std::string> namesBelow(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& [path, bytes] : filesBelow(folder)) names.push_back(path);
  return names;
}

}  // namespace

TEST(SpeechModelFolders, SearchKeepsVariantsApartAndDeletesNothingItDidNotDownload) {
  foundation::TemporaryDirectory dir("model-folders");
  const fs::path base = dir.path() / "WhisperModels";
  const fs::path outside = dir.path() / "outside";
  placeBundles(defaultRepoFolder(base) / "openai_whisper-large-v3_turbo");
  placeBundles(base / "models" / "someone" / "custom" / "my-model-tiny-q8");
  fs::create_directories(outside);
  foundation::writeFileAtomically(outside / "keep.txt", std::string_view("precious"));
  fs::create_directory_symlink(outside, defaultRepoFolder(base) / "openai_whisper-small");
  fs::create_directories(base / "base");  // the legacy place of a variant

  ParlatrixManager manager(base, "http://127.0.0.1:9");
  manager.setCustomModels({ParlatrixManager::createCustomModelInfo("model-tiny", "someone/custom"),
                           ParlatrixManager::createCustomModelInfo("tiny", "someone/custom")});
  const auto list = manager.getModelsInfo();
  ASSERT_EQ(list.size(), 7u);  // the custom "tiny" repeats a catalogue variant and is not listed
  EXPECT_EQ(entry(list, "large-v3_turbo")->state, State::downloaded());
  EXPECT_EQ(entry(list, "large-v3_turbo")->localPath,
            defaultRepoFolder(base) / "openai_whisper-large-v3_turbo");
  EXPECT_EQ(entry(list, "large-v3")->state, State::notDownloaded());  // not the turbo's folder
  EXPECT_FALSE(entry(list, "large-v3")->localPath);
  EXPECT_EQ(entry(list, "model-tiny")->localPath,
            base / "models" / "someone" / "custom" / "my-model-tiny-q8");
  EXPECT_EQ(entry(list, "tiny")->state, State::notDownloaded());
  EXPECT_EQ(manager.modelStates().at("large-v3_turbo"), State::downloaded());

  manager.deleteModel("large-v3");
  EXPECT_TRUE(fs::exists(defaultRepoFolder(base) / "openai_whisper-large-v3_turbo"));
  manager.deleteModel("small");  // a link that leads out of the models folder is left alone
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // Nothing was downloaded here: the old place of a variant and the folders placed by hand stay whole
  // (what a delete removes of a downloaded model is in DeleteRemovesOnlyTheFilesItsDownloadPlaced).
  manager.deleteModel("base");
  EXPECT_TRUE(fs::exists(base / "base"));
  manager.deleteModel("large-v3_turbo");
  EXPECT_TRUE(fs::exists(defaultRepoFolder(base) / "openai_whisper-large-v3_turbo" / "TextDecoder.mlmodelc" /
                         "model.onnx"));
  EXPECT_EQ(manager.modelStates().at("large-v3_turbo"), State::notDownloaded());
  manager.deleteModel("../..");  // names that are not variants delete nothing
  EXPECT_TRUE(fs::exists(dir.path()));
}

// A model is listed as downloaded only when every file the engine needs to load it is in its folder; a
// folder that lacks one (as a download stopped part-way leaves it) reads not downloaded and offers nothing
// to load.
TEST(SpeechModelFolders, AModelIsListedAsDownloadedOnlyWhenEveryFileItNeedsIsThere) {
  const struct {
    const char* name;
    std::vector<std::string> extra;  // beside the three bundles
    const char* removed;             // "" for none
    bool whole;
  } cases[] = {
      {"the three bundles", {}, "", true},
      {"with the context prefill and the vocabulary",
       {"TextDecoderContextPrefill.mlmodelc/coremldata.bin", "TextDecoderContextPrefill.mlmodelc/model.onnx",
        "tokenizer.json", "tokenizer_config.json"},
       "",
       true},
      {"the decoder's graph missing", {}, "TextDecoder.mlmodelc/model.onnx", false},
      {"the encoder's description missing", {}, "AudioEncoder.mlmodelc/coremldata.bin", false},
      {"the context prefill's graph missing",
       {"TextDecoderContextPrefill.mlmodelc/coremldata.bin", "TextDecoderContextPrefill.mlmodelc/model.onnx"},
       "TextDecoderContextPrefill.mlmodelc/model.onnx",
       false},
      {"the vocabulary's configuration missing",
       {"tokenizer.json", "tokenizer_config.json"},
       "tokenizer_config.json",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::TemporaryDirectory dir("model-folders");
    const fs::path base = dir.path() / "WhisperModels";
    const fs::path folder = defaultRepoFolder(base) / "openai_whisper-tiny";
    placeBundles(folder);
    for (const auto& file : c.extra) {
      fs::create_directories((folder / file).parent_path());
      std::ofstream(folder / file) << "";
    }
    if (*c.removed) fs::remove(folder / c.removed);

    ParlatrixManager manager(base, "http://127.0.0.1:9");
    const auto listed = entry(manager.getModelsInfo(), "tiny");
    EXPECT_EQ(listed->state.name(), c.whole ? "downloaded" : "notDownloaded");
    EXPECT_EQ(listed->localPath, c.whole ? std::optional(folder) : std::nullopt);
  }
}

class SpeechModelTest : public testing::Test {
 protected:
  SpeechHub hub;
  ServiceFolders folders;
};

TEST_F(SpeechModelTest, DownloadsOnceLoadsFromThatFolderTranscribesAndDeletes) {
  ParlatrixManager manager(folders.modelsDirectory(), hub.hub.endpoint());
  std::vector<double> fractions;
  std::mutex m;
  manager.downloadModel("tiny", [&](double p) {
    std::lock_guard lock(m);
    fractions.push_back(p);
  });
  const fs::path folder = defaultRepoFolder(folders.modelsDirectory()) / "openai_whisper-tiny";
  EXPECT_TRUE(fs::exists(folder / "TextDecoder.mlmodelc"));
  EXPECT_EQ(manager.modelStates().at("tiny"), State::downloaded());
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  const int fetched = hub.hub.requestCount("openai_whisper-tiny/");

  manager.loadModel("tiny");
  EXPECT_TRUE(manager.isReady("tiny"));
  EXPECT_EQ(manager.modelStates().at("tiny"), State::ready());
  EXPECT_EQ(hub.hub.requestCount("openai_whisper-tiny/"), fetched);  // loaded from the downloaded folder
  manager.loadModel("tiny");                                         // already loaded: nothing happens
  EXPECT_EQ(hub.hub.requestCount("openai_whisper-tiny/"), fetched);

  std::vector<TranscriptionSegment> streamed;
  const auto audio = pipelinetest::speechLike(6.0);
  const auto result =
      manager.transcribeStreaming(audio, std::string("en"), std::nullopt, [&](const TranscriptionSegment& s) {
        std::lock_guard lock(m);
        streamed.push_back(s);
      });
  // Without a prefill prompt the scripted decoder spells "the the the" before its first timestamp.
  EXPECT_EQ(result.text, "the the the Hello world How are you the the the Hello world How are you");
  ASSERT_EQ(result.segments.size(), 4u);
  EXPECT_NEAR(result.segments[0].startTime, 1.0, 1e-3);
  EXPECT_NEAR(result.segments[1].endTime, 2.5, 1e-3);
  EXPECT_NEAR(result.segments[2].startTime, 3.5, 1e-3);
  EXPECT_NEAR(result.segments[3].endTime, 5.0, 1e-3);
  EXPECT_EQ(result.audioDuration, 6.0);
  EXPECT_EQ(result.modelName, "tiny");
  ASSERT_EQ(streamed.size(), 4u);
  EXPECT_NE(streamed[0].id, result.segments[0].id);

  manager.deleteModel("tiny");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(manager.loadedModelVariant());
  EXPECT_EQ(manager.modelStates().at("tiny"), State::notDownloaded());
  try {
    manager.transcribeStreaming(audio, std::nullopt, std::nullopt, {});
    ADD_FAILURE() << "transcribed without a model";
  } catch (const ParlatrixManagerError& e) {
    EXPECT_EQ(e.kind(), ParlatrixManagerError::Kind::modelNotLoaded);
  }
}

TEST_F(SpeechModelTest, FailedDownloadsAndLoadsLeaveAnErrorState) {
  ParlatrixManager manager(folders.modelsDirectory(), hub.hub.endpoint());
  // "small" is not on the hub.
  EXPECT_ANY_THROW(manager.downloadModel("small"));
  EXPECT_EQ(manager.modelStates().at("small").kind, State::Kind::error);
  EXPECT_ANY_THROW(manager.loadModel("small"));
  EXPECT_EQ(manager.modelStates().at("small").kind, State::Kind::error);
  EXPECT_FALSE(manager.loadedModelVariant());
  EXPECT_FALSE(manager.isLoadingModel());  // a new load may start
  // A hub that answers 500 while downloading.
  hub.hub.failRequests("openai_whisper-tiny", 500, 100);
  EXPECT_ANY_THROW(manager.downloadModel("tiny"));
  EXPECT_EQ(manager.modelStates().at("tiny").kind, State::Kind::error);
}

TEST_F(SpeechModelTest, ServiceEnsuresTheModelOnceForConcurrentCallers) {
  TranscriptionService service(folders.options(hub.hub.endpoint()));
  service.setSelectedModel("tiny");
  EXPECT_EQ(service.state().kind, TranscriptionState::Kind::idle);
  std::vector<bool> outcomes;
  service.ensureModelLoaded([&](bool ok) { outcomes.push_back(ok); });
  EXPECT_EQ(service.state().kind, TranscriptionState::Kind::loadingModel);
  service.ensureModelLoaded([&](bool ok) { outcomes.push_back(ok); });  // waits for the first
  ASSERT_TRUE(testsupport::waitUntil([&] { return outcomes.size() == 2; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(120))));
  EXPECT_EQ(outcomes, (std::vector<bool>{true, true}));
  EXPECT_TRUE(service.isModelLoaded());
  EXPECT_EQ(service.state().kind, TranscriptionState::Kind::ready);
  EXPECT_EQ(hub.hub.requestCount("openai_whisper-tiny/TextDecoder.mlmodelc/model.onnx"), 1);

  // Deleting another variant changes nothing; the selected one resets the state.
  std::exception_ptr error;
  await([&](auto done) {
    service.deleteModel("base", [&, done](std::exception_ptr e) { error = e, done(); });
  });
  EXPECT_FALSE(error);
  EXPECT_TRUE(service.isModelLoaded());
  await([&](auto done) {
    service.deleteModel("tiny", [&, done](std::exception_ptr e) { error = e, done(); });
  });
  EXPECT_FALSE(error);
  EXPECT_FALSE(service.isModelLoaded());
  EXPECT_EQ(service.state().kind, TranscriptionState::Kind::idle);
}

TEST_F(SpeechModelTest, ServiceDownloadReportsProgressAndAMissingModelFailsTheLoad) {
  TranscriptionService service(folders.options(hub.hub.endpoint()));
  std::vector<double> progress;
  QObject::connect(&service, &TranscriptionService::modelDownloadProgressChanged,
                   [&] { progress.push_back(service.modelDownloadProgress()); });
  std::exception_ptr error;
  await([&](auto done) {
    service.downloadModel("large-v3_turbo", [&, done](std::exception_ptr e) { error = e, done(); });
    EXPECT_EQ(service.downloadingVariant(), "large-v3_turbo");
  });
  EXPECT_FALSE(error) << errorText(error);
  EXPECT_FALSE(service.downloadingVariant());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_FALSE(service.isModelLoaded());  // a download does not load
  bool listed = false;
  for (const auto& m : service.modelList())
    if (m.toMap()["variant"] == "large-v3_turbo") listed = m.toMap()["state"] == "downloaded";
  EXPECT_TRUE(listed);

  await([&](auto done) {
    service.downloadModel("small", [&, done](std::exception_ptr e) { error = e, done(); });
  });
  EXPECT_TRUE(error);
  EXPECT_FALSE(service.downloadingVariant());

  service.setSelectedModel("small");  // not on the hub
  bool ok = true;
  await([&](auto done) { service.ensureModelLoaded([&, done](bool r) { ok = r, done(); }); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(service.state().kind, TranscriptionState::Kind::error);
  EXPECT_TRUE(service.state().message.starts_with("Impossibile caricare il modello: "))
      << service.state().message;

  service.forceResetModel({});
  EXPECT_EQ(service.state().kind, TranscriptionState::Kind::idle);
  EXPECT_FALSE(service.isModelLoaded());
}

TEST_F(SpeechModelTest, TheLiveSwitchAndModelChangesLoadOnlyWhatIsNeeded) {
  TranscriptionService service(folders.options(hub.hub.endpoint()));
  EXPECT_EQ(service.selectedModel(), "large-v3_turbo");
  EXPECT_EQ(service.language(), "it");
  EXPECT_EQ(service.customModelReposJSON(), "[]");
  EXPECT_FALSE(service.isLiveTranscriptionEnabled());
  service.setSelectedModel("tiny");
  service.setLiveTranscriptionEnabled(true);  // starts one load
  EXPECT_EQ(service.state().kind, TranscriptionState::Kind::loadingModel);
  ASSERT_TRUE(testsupport::waitUntil([&] { return service.isModelLoaded(); },
                                     testsupport::sanitizerScaled(std::chrono::seconds(120))));
  const int fetched = hub.hub.requestCount("resolve");
  service.setLiveTranscriptionEnabled(false);
  service.setLiveTranscriptionEnabled(true);  // loaded already: nothing starts
  EXPECT_EQ(service.state().kind, TranscriptionState::Kind::ready);

  await([&](auto done) { service.changeModel("tiny", done); });  // the same model: nothing happens
  EXPECT_TRUE(service.isModelLoaded());
  await([&](auto done) { service.changeModel("large-v3_turbo", done); });
  EXPECT_TRUE(service.isModelLoaded());
  EXPECT_EQ(service.manager().loadedModelVariant(), "large-v3_turbo");
  EXPECT_EQ(service.manager().modelStates().at("tiny"), State::downloaded());
  EXPECT_GT(hub.hub.requestCount("resolve"), fetched);
}

// A forced reset while a download runs is its end as far as anyone can see: the download's later
// progress reports, already queued or still to come, never bring back "downloading" or a fraction.
TEST_F(SpeechModelTest, ProgressArrivingAfterAForcedResetIsIgnored) {
  hub.hub.holdDownloads("TextDecoder.mlmodelc");
  {
    ParlatrixManager manager(folders.root.path() / "direct", hub.hub.endpoint());
    std::atomic<bool> reset{false};
    std::atomic<int> reports{0}, backwards{0};
    std::exception_ptr failure;
    std::thread download([&] {
      try {
        manager.downloadModel("tiny", [&](double) {
          ++reports;
          // A report made after the reset would find its own "downloading" in place.
          if (reset && manager.modelStates().at("tiny").kind == State::Kind::downloading) ++backwards;
        });
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const auto finish = qScopeGuard([&] {  // also when an assertion ends the test early
      hub.hub.releaseDownloads();
      if (download.joinable()) download.join();
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.hub.heldDownloads() > 0 && reports > 0; }));
    manager.forceResetState("tiny");
    reset = true;
    EXPECT_EQ(manager.modelStates().at("tiny"), State::notDownloaded());
    hub.hub.releaseDownloads();
    download.join();
    EXPECT_FALSE(failure) << errorText(failure);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(manager.modelStates().at("tiny"), State::downloaded());  // its files are all there
  }

  hub.hub.holdDownloads("TextDecoder.mlmodelc");
  TranscriptionService service(folders.options(hub.hub.endpoint()));
  service.setSelectedModel("tiny");
  std::vector<double> shown;
  std::vector<QString> variants;
  QObject::connect(&service, &TranscriptionService::modelDownloadProgressChanged,
                   [&] { shown.push_back(service.modelDownloadProgress()); });
  QObject::connect(&service, &TranscriptionService::downloadingVariantChanged,
                   [&] { variants.push_back(service.downloadingVariantQ()); });
  bool finished = false;
  std::exception_ptr error;
  service.downloadModel("tiny", [&](std::exception_ptr e) { error = e, finished = true; });
  ASSERT_TRUE(testsupport::waitUntil([&] { return hub.hub.heldDownloads() > 0 && !shown.empty(); }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return shown.back() > 0; }));
  service.forceResetModel({});
  EXPECT_EQ(service.modelDownloadProgress(), 0);
  EXPECT_FALSE(service.downloadingVariant());
  shown.clear();
  variants.clear();
  hub.hub.releaseDownloads();
  ASSERT_TRUE(testsupport::waitUntil([&] { return finished; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(120))));
  // The service's reset stops its download, which ends as cancelled and leaves no model behind.
  EXPECT_TRUE(TranscriptionService::isCancellation(error)) << errorText(error);
  EXPECT_TRUE(shown.empty()) << "the shown progress moved after the reset to " << shown.back();
  EXPECT_TRUE(variants.empty());
  EXPECT_EQ(service.modelDownloadProgress(), 0);
  QString state;
  for (const auto& m : service.modelList())
    if (m.toMap()["variant"] == "tiny") state = m.toMap()["state"].toString();
  EXPECT_EQ(state, "notDownloaded");
}

// A download cut off — after its first file, inside a file, or before its last file — leaves a folder
// that is never listed nor loaded as a model: after a restart the variant reads not downloaded, and
// loading it completes the download in place and loads.
TEST_F(SpeechModelTest, AnInterruptedDownloadIsNeverListedOrLoadedAndTheNextOneCompletesIt) {
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(hub.models.path() / "model"))
    files += e.is_regular_file();
  const auto stopAfter = [&](int served) {
    return [&, served](ParlatrixManager& manager) {
      hub.hub.stopAfterFiles(served);
      EXPECT_ANY_THROW(manager.downloadModel("tiny"));
    };
  };
  struct Case {
    const char* name;
    std::function<void(ParlatrixManager&)> interrupt;
  };
  const Case cases[] = {
      {"after the first file", stopAfter(1)},
      {"inside a file",
       [&](ParlatrixManager& manager) {
         // What a download killed halfway through the weights leaves: half of them in their partial file.
         manager.downloadModel("tiny");
         const fs::path weights = defaultRepoFolder(manager.modelsBaseURL()) / "openai_whisper-tiny" /
                                  "TextDecoder.mlmodelc" / "model.onnx";
         const std::string whole = foundation::readFile(weights);
         fs::remove(weights);
         std::ofstream(weights.string() + ".incomplete", std::ios::binary)
             << whole.substr(0, whole.size() / 2);
       }},
      {"before the last file", stopAfter(files - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = folders.root.path() / c.name;
    const fs::path folder = defaultRepoFolder(base) / "openai_whisper-tiny";
    {
      ParlatrixManager manager(base, hub.hub.endpoint());
      c.interrupt(manager);
      ASSERT_TRUE(fs::exists(folder));
      EXPECT_FALSE(entry(manager.getModelsInfo(), "tiny")->localPath);
    }
    hub.hub.stopAfterFiles(-1);

    ParlatrixManager restarted(base, hub.hub.endpoint());
    const auto listed = entry(restarted.getModelsInfo(), "tiny");
    EXPECT_EQ(listed->state, State::notDownloaded());
    EXPECT_FALSE(listed->localPath);
    restarted.loadModel("tiny");
    EXPECT_TRUE(restarted.isReady("tiny"));
    EXPECT_EQ(foundation::readFile(folder / "TextDecoder.mlmodelc" / "model.onnx"),
              foundation::readFile(hub.models.path() / "model" / "TextDecoder.mlmodelc" / "model.onnx"));
    restarted.unloadModel();
    EXPECT_EQ(entry(restarted.getModelsInfo(), "tiny")->localPath, folder);
  }
}

// The program makes nothing in the user's Documents folder: the hub's downloads live under the data folder.
TEST_F(SpeechModelTest, NothingIsMadeInTheDocumentsFolder) {
  TranscriptionService service(folders.options(hub.hub.endpoint()));
  testsupport::spinFor(std::chrono::milliseconds(200));  // the construction's own task has run
  EXPECT_FALSE(fs::exists(folders.root.path() / "Documents"));
}

// A folder a download left unfinished is completed by the service's own download: its progress shows,
// the picker's Download of the same model joins it rather than fetching the files a second time, and a
// Cancel ends the transfer within a second.
TEST_F(SpeechModelTest, AnUnfinishedFolderIsCompletedByTheServicesDownloadWithProgressAndCancel) {
  TranscriptionService service(folders.options(hub.hub.endpoint()));
  service.setSelectedModel("tiny");
  service.setLanguage("en");
  hub.hub.stopAfterFiles(1);
  std::exception_ptr error;
  await([&](auto done) {
    service.downloadModel("tiny", [&, done](std::exception_ptr e) { error = e, done(); });
  });
  ASSERT_TRUE(error) << "the download was not cut off";
  hub.hub.stopAfterFiles(-1);

  hub.hub.holdDownloads("openai_whisper-tiny");
  std::optional<bool> loaded;
  service.ensureModelLoaded([&](bool ok) { loaded = ok; });
  ASSERT_TRUE(testsupport::waitUntil([&] { return hub.hub.heldDownloads() > 0; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(30))));
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return service.downloadingVariant() == std::optional<std::string>("tiny"); },
      testsupport::sanitizerScaled(std::chrono::seconds(5))))
      << "no progress is shown";
  EXPECT_EQ(service.state().kind, TranscriptionState::Kind::loadingModel);
  std::optional<std::exception_ptr> second;
  service.downloadModel("tiny", [&](std::exception_ptr e) { second = e; });
  testsupport::spinFor(std::chrono::milliseconds(800));
  EXPECT_EQ(hub.hub.heldDownloads(), 1) << "a second transfer writes the same files";

  const auto cancelled = std::chrono::steady_clock::now();
  bool reset = false;
  service.forceResetModel([&] { reset = true; });
  const auto bound = std::chrono::milliseconds(int(1000 * testsupport::sanitizerSlowdown));
  EXPECT_TRUE(testsupport::waitUntil([&] { return hub.hub.heldDownloads() == 0; }, bound))
      << "the transfer goes on after the Cancel";
  ASSERT_TRUE(testsupport::waitUntil([&] { return reset && second.has_value(); },
                                     testsupport::sanitizerScaled(std::chrono::seconds(10))));
  EXPECT_LE(std::chrono::steady_clock::now() - cancelled, bound + std::chrono::milliseconds(500));
  EXPECT_EQ(loaded, false);
  EXPECT_TRUE(TranscriptionService::isCancellation(*second)) << errorText(*second);
  EXPECT_FALSE(service.downloadingVariant());

  // Asked again, the load completes the folder and loads it.
  hub.hub.releaseDownloads();
  bool ok = false;
  await([&](auto done) { service.ensureModelLoaded([&, done](bool r) { ok = r, done(); }); });
  EXPECT_TRUE(ok) << service.state().message;
  EXPECT_TRUE(service.manager().isReady("tiny"));
}

// A model folder that loses a part while the program runs is noticed when the list is read again, and
// found whole again once the part is back.
TEST_F(SpeechModelTest, AFolderThatBreaksWhileTheProgramRunsIsNoticedWhenTheListIsRead) {
  ParlatrixManager manager(folders.modelsDirectory(), hub.hub.endpoint());
  manager.downloadModel("tiny");
  ASSERT_EQ(entry(manager.getModelsInfo(), "tiny")->state, State::downloaded());
  const fs::path folder = defaultRepoFolder(folders.modelsDirectory()) / "openai_whisper-tiny";
  const fs::path aside = folders.root.path() / "AudioEncoder.mlmodelc";
  fs::rename(folder / "AudioEncoder.mlmodelc", aside);
  const auto broken = entry(manager.getModelsInfo(), "tiny");
  EXPECT_EQ(broken->state.kind, State::Kind::error);
  EXPECT_NE(broken->state.message.find("AudioEncoder"), std::string::npos) << broken->state.message;
  EXPECT_FALSE(broken->localPath);

  fs::rename(aside, folder / "AudioEncoder.mlmodelc");
  const auto whole = entry(manager.getModelsInfo(), "tiny");
  EXPECT_EQ(whole->state, State::downloaded());
  EXPECT_EQ(whole->localPath, folder);
}

// A speech-model download that ends part-way keeps what it fetched unless the user's own Cancel ends it:
// a quit (the service going away with the program) during the load's download or during the picker's,
// and another model chosen meanwhile, leave the files for the next download, which completes the folder
// fetching only what is missing (the half-fetched file from where it stopped); the user's Cancel removes
// the unfinished folder.
TEST_F(SpeechModelTest, ADownloadEndedByAQuitOrAModelChangeKeepsItsFilesAndOnlyTheUsersCancelRemovesThem) {
  const std::string held = "openai_whisper-tiny/TextDecoder.mlmodelc/model.onnx";
  const std::string weights =
      foundation::readFile(hub.models.path() / "model" / "TextDecoder.mlmodelc" / "model.onnx");
  struct Case {
    const char* name;
    bool byLoad;  // the load's own download, else the picker's Download
    std::function<void(std::unique_ptr<TranscriptionService>&)> end;
    bool kept;
  };
  const Case cases[] = {
      {"the program quits during the load's download", true, [](auto& service) { service.reset(); }, true},
      {"the program quits during the picker's download", false, [](auto& service) { service.reset(); }, true},
      {"another model is chosen during the load's download", true,
       [](auto& service) { service->changeModel("large-v3_turbo", {}); }, true},
      {"the user's Cancel", true,
       [](auto& service) { await([&](auto done) { service->forceResetModel(done); }); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFolders own;
    const auto options = own.options(hub.hub.endpoint());
    const fs::path folder = defaultRepoFolder(own.modelsDirectory()) / "openai_whisper-tiny";
    hub.hub.holdDownloads(held);
    auto service = std::make_unique<TranscriptionService>(options);
    service->setSelectedModel("tiny");
    service->setLanguage("en");
    if (c.byLoad)
      service->ensureModelLoaded({});
    else
      service->downloadModel("tiny", {});
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.hub.heldDownloads() > 0; },
                                       testsupport::sanitizerScaled(std::chrono::seconds(30))))
        << "the download never reached the weights";
    // Half of the weights are on disk, in their partial file.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          std::error_code ec;
          return fs::file_size(folder / "TextDecoder.mlmodelc" / "model.onnx.incomplete", ec) ==
                 weights.size() / 2;
        },
        testsupport::sanitizerScaled(std::chrono::seconds(10))));
    c.end(service);
    if (service) {
      // The model change goes on to its own model, which a quit then ends.
      testsupport::spinFor(std::chrono::milliseconds(300));
      service.reset();
    }
    hub.hub.releaseDownloads();

    if (!c.kept) {
      EXPECT_FALSE(fs::exists(folder)) << "the Cancel left the unfinished folder";
      continue;
    }
    if (!fs::exists(folder / "AudioEncoder.mlmodelc" / "model.onnx")) {
      ADD_FAILURE() << "the fetched files are gone";
      continue;
    }
    EXPECT_TRUE(fs::exists(folder / "MelSpectrogram.mlmodelc" / "model.onnx"));
    EXPECT_EQ(fs::file_size(folder / "TextDecoder.mlmodelc" / "model.onnx.incomplete"), weights.size() / 2);

    // The next start lists the model as not downloaded, and its load completes the folder.
    const std::size_t before = hub.hub.requests().size();
    service = std::make_unique<TranscriptionService>(options);
    service->setSelectedModel("tiny");
    service->setLanguage("en");
    EXPECT_FALSE(entry(service->manager().getModelsInfo(), "tiny")->localPath);
    bool ok = false;
    await([&](auto done) { service->ensureModelLoaded([&, done](bool r) { ok = r, done(); }); });
    EXPECT_TRUE(ok) << service->state().message;
    EXPECT_EQ(foundation::readFile(folder / "TextDecoder.mlmodelc" / "model.onnx"), weights);
    const auto requests = hub.hub.requests();
    std::vector<std::string> fetched;
    for (std::size_t i = before; i < requests.size(); ++i)
      if (requests[i].path.find("openai_whisper-tiny/") != std::string::npos &&
          requests[i].path.find("/resolve/") != std::string::npos)
        fetched.push_back(requests[i].path + " " + requests[i].range);
    ASSERT_EQ(fetched.size(), 1u) << "files already on disk were fetched again: " << fetched.size();
    EXPECT_NE(fetched[0].find(held), std::string::npos) << fetched[0];
    EXPECT_NE(fetched[0].find("bytes=" + std::to_string(weights.size() / 2) + "-"), std::string::npos)
        << "the half-fetched file was not resumed: " << fetched[0];
    service.reset();
  }
}

// The user's Cancel of a speech-model download takes away only what that download wrote (the files it
// placed, its partial files, and the folders that leaves empty): files the user put into the folder while
// it downloaded stay, and so does the folder around them.
TEST_F(SpeechModelTest, TheUsersCancelRemovesOnlyWhatItsDownloadWrote) {
  const std::string held = "openai_whisper-tiny/TextDecoder.mlmodelc/model.onnx";
  ServiceFolders own;
  const auto options = own.options(hub.hub.endpoint());
  const fs::path folder = defaultRepoFolder(own.modelsDirectory()) / "openai_whisper-tiny";
  hub.hub.holdDownloads(held);
  auto service = std::make_unique<TranscriptionService>(options);
  service->setSelectedModel("tiny");
  service->setLanguage("en");
  service->ensureModelLoaded({});
  ASSERT_TRUE(testsupport::waitUntil([&] { return hub.hub.heldDownloads() > 0; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(30))))
      << "the download never reached the weights";
  ASSERT_TRUE(fs::exists(folder / "AudioEncoder.mlmodelc" / "model.onnx"));
  foundation::writeFileAtomically(folder / "my notes.txt", std::string_view("mine"));
  foundation::writeFileAtomically(folder / "AudioEncoder.mlmodelc" / "my copy.onnx",
                                  std::string_view("mine too"));
  // A file the download placed, then changed by the user in place with its length and times kept: it is
  // no longer what the download wrote.
  testsupport::editInPlaceKeepingTimes(folder / "AudioEncoder.mlmodelc" / "model.onnx", "edited");

  await([&](auto done) { service->forceResetModel(done); });
  service.reset();
  hub.hub.releaseDownloads();

  std::vector<std::string> left;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) left.push_back(it->path().lexically_relative(folder).generic_string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"AudioEncoder.mlmodelc/model.onnx",
                                            "AudioEncoder.mlmodelc/my copy.onnx", "my notes.txt"}))
      << "the Cancel removed a file of the user's, or left one of its own";
  EXPECT_EQ(fs::exists(folder / "my notes.txt") ? foundation::readFile(folder / "my notes.txt") : "", "mine");
}

// A download ended by a quit, then the same model's download begun again by the next start's load and
// stopped by the user's Cancel: the model is not listed as downloaded while a file it needs is missing or
// unfinished, what the first download began stays, and Download then fetches only what is missing and the
// model loads.
TEST_F(SpeechModelTest, AfterAQuitAndThenACancelTheModelIsNotListedUntilDownloadCompletesIt) {
  // The model's folder on the hub brings its vocabulary, after its bundles.
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
    hub.hub.addFile(speechRepo, std::string("openai_whisper-tiny/") + file,
                    foundation::readFile(pipelinetest::tokenizerData / file));
  const std::string weightsFile = "openai_whisper-tiny/TextDecoder.mlmodelc/model.onnx";
  const std::string weights =
      foundation::readFile(hub.models.path() / "model" / "TextDecoder.mlmodelc" / "model.onnx");
  ServiceFolders own;
  const auto options = own.options(hub.hub.endpoint());
  const fs::path folder = defaultRepoFolder(own.modelsDirectory()) / "openai_whisper-tiny";
  const auto sizeOf = [](const fs::path& file) -> std::uintmax_t {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
  };
  const auto start = [&] {
    auto service = std::make_unique<TranscriptionService>(options);
    service->setSelectedModel("tiny");
    service->setLanguage("en");
    return service;
  };

  // The model's Download, ended by a quit halfway through the decoder's weights.
  hub.hub.holdDownloads(weightsFile);
  auto service = start();
  service->downloadModel("tiny", {});
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return sizeOf(folder / "TextDecoder.mlmodelc" / "model.onnx.incomplete") == weights.size() / 2; },
      testsupport::sanitizerScaled(std::chrono::seconds(30))))
      << "the download never reached the weights";
  service.reset();
  hub.hub.releaseDownloads();
  ASSERT_TRUE(testsupport::waitUntil([&] { return hub.hub.heldDownloads() == 0; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(10))));

  // The next start's load completes the folder: it finishes the weights, and the user cancels it while
  // the vocabulary comes in.
  const std::string vocabulary = foundation::readFile(pipelinetest::tokenizerData / "tokenizer.json");
  hub.hub.holdDownloads("openai_whisper-tiny/tokenizer");
  service = start();
  service->ensureModelLoaded({});
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return sizeOf(folder / "tokenizer.json.incomplete") == vocabulary.size() / 2; },
      testsupport::sanitizerScaled(std::chrono::seconds(30))))
      << "the second download never reached the vocabulary";
  await([&](auto done) { service->forceResetModel(done); });
  hub.hub.releaseDownloads();

  const auto listed = entry(service->manager().getModelsInfo(), "tiny");
  EXPECT_EQ(listed->state.name(), "notDownloaded") << "a model without its whole vocabulary";
  EXPECT_FALSE(listed->localPath);
  EXPECT_EQ(sizeOf(folder / "TextDecoder.mlmodelc" / "model.onnx"), weights.size())
      << "the Cancel removed the weights the first download began";

  // Download fetches only what is missing, the half-fetched file from where it stopped, and the model
  // loads.
  const std::size_t before = hub.hub.requests().size();
  std::exception_ptr error;
  await([&](auto done) {
    service->downloadModel("tiny", [&, done](std::exception_ptr e) { error = e, done(); });
  });
  EXPECT_FALSE(error) << errorText(error);
  EXPECT_EQ(entry(service->manager().getModelsInfo(), "tiny")->state.name(), "downloaded");
  bool ok = false;
  await([&](auto done) { service->ensureModelLoaded([&, done](bool r) { ok = r, done(); }); });
  EXPECT_TRUE(ok) << service->state().message;
  const auto requests = hub.hub.requests();
  std::vector<std::string> fetched;
  for (std::size_t i = before; i < requests.size(); ++i)
    if (requests[i].path.find("openai_whisper-tiny/") != std::string::npos &&
        requests[i].path.find("/resolve/") != std::string::npos)
      fetched.push_back(requests[i].path.substr(requests[i].path.rfind('/') + 1) + " " + requests[i].range);
  std::sort(fetched.begin(), fetched.end());
  ASSERT_EQ(fetched.size(), 2u) << "fetched: " << testing::PrintToString(fetched);
  EXPECT_TRUE(fetched[0].starts_with("tokenizer.json bytes=")) << "not resumed: " << fetched[0];
  EXPECT_EQ(fetched[1], "tokenizer_config.json ");
  service.reset();
}

// A model placed by hand that is not whole (its mel bundle missing) and holds the user's own encoder graph
// (another size than the hub's) under the hub's name: loading it downloads what is missing. The user's file
// is never written over: once the hub's graph has arrived whole it takes the name, and the user's file is
// kept whole beside it as "model.onnx (yours)", which the session log names. When the download then ends
// without the model (the user's Cancel, the hub failing, the connection dropping, the program quitting)
// while the mel bundle's graph comes in, after the encoder's, the user's file is back under its own name,
// byte for byte; the Cancel also leaves the folder as the user left it.
TEST_F(SpeechModelTest, LoadingAModelPlacedByHandKeepsTheUsersFileThatIsInTheWay) {
  const std::string mine = "the user's own encoder graph, converted by hand";
  const std::string hubsGraph =
      foundation::readFile(hub.models.path() / "model" / "AudioEncoder.mlmodelc" / "model.onnx");
  ASSERT_NE(mine.size(), hubsGraph.size());
  const std::string melGraph = "openai_whisper-tiny/MelSpectrogram.mlmodelc/model.onnx";
  enum class End { completes, cancel, hubFails, connectionDrops, quit };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"the load completes", End::completes},
               {"the user cancels the load's download", End::cancel},
               {"the hub fails on the mel bundle's graph", End::hubFails},
               {"the connection drops in every try at the mel bundle's graph", End::connectionDrops},
               {"the program quits while the mel bundle's graph comes in", End::quit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFolders own;
    const fs::path folder = defaultRepoFolder(own.modelsDirectory()) / "openai_whisper-tiny";
    pipelinetest::assembleModelFolder(folder, "speech");
    fs::remove_all(folder / "MelSpectrogram.mlmodelc");
    const fs::path graph = folder / "AudioEncoder.mlmodelc" / "model.onnx";
    foundation::writeFileAtomically(graph, std::string_view(mine));
    foundation::writeFileAtomically(folder / "my notes.txt", std::string_view("mine"));
    const auto placed = filesBelow(folder);
    Tonwick::SessionLogger::shared().startSession();

    const bool held = c.end == End::cancel || c.end == End::quit;
    if (held) hub.hub.holdDownloads(melGraph);
    // A server error is final at once; a body cut off is tried three times in all, each resumed.
    if (c.end == End::hubFails) hub.hub.failRequests(melGraph, 500, 1);
    if (c.end == End::connectionDrops) hub.hub.truncateDownloads(melGraph, 3, true);
    auto service = std::make_unique<TranscriptionService>(own.options(hub.hub.endpoint()));
    service->setSelectedModel("tiny");
    service->setLanguage("en");
    const fs::path kept = folder / "AudioEncoder.mlmodelc" / "model.onnx (yours)";
    if (c.end == End::completes) {
      bool ok = false;
      await([&](auto done) { service->ensureModelLoaded([&, done](bool r) { ok = r, done(); }); });
      EXPECT_TRUE(ok) << service->state().message;
      EXPECT_EQ(shown(kept), mine) << "the user's file was not kept beside the hub's";
      EXPECT_TRUE(foundation::readFile(graph) == hubsGraph) << "the hub's file did not take its name";
      EXPECT_EQ(shown(folder / "my notes.txt"), "mine");
      EXPECT_NE(Tonwick::SessionLogger::shared().exportLog().find("it is kept, as " + kept.string()),
                std::string::npos)
          << "the session log does not say where the user's file is";
      service.reset();
      continue;
    }
    if (held) {
      service->ensureModelLoaded({});
      ASSERT_TRUE(testsupport::waitUntil([&] { return hub.hub.heldDownloads() > 0; },
                                         testsupport::sanitizerScaled(std::chrono::seconds(30))))
          << "the download never reached the mel bundle's graph";
      ASSERT_TRUE(fs::exists(kept)) << "the user's file was not set aside before the mel bundle's graph";
      if (c.end == End::cancel) await([&](auto done) { service->forceResetModel(done); });
      service.reset();
      hub.hub.releaseDownloads();
    } else {
      bool ok = true;
      await([&](auto done) { service->ensureModelLoaded([&, done](bool r) { ok = r, done(); }); });
      EXPECT_FALSE(ok) << "the model loaded although its download failed";
      service.reset();
    }
    EXPECT_EQ(shown(graph), mine) << "the user's file is not back under its own name";
    EXPECT_FALSE(fs::exists(kept)) << "the user's file stays set aside as " << kept;
    EXPECT_EQ(shown(folder / "my notes.txt"), "mine");
    if (c.end == End::cancel) {
      const auto left = filesBelow(folder);
      std::vector<std::string> names;
      for (const auto& [path, bytes] : left)
        names.push_back(path +
                        (placed.contains(path) && placed.at(path) == bytes ? "" : " (not the user's)"));
      EXPECT_TRUE(left == placed) << "the Cancel did not leave the folder as the user left it: "
                                  << testing::PrintToString(names);
    }
  }
}

// A file this program downloaded, unchanged since, that the hub has changed meanwhile (another size) is
// replaced by the hub's new file at the next download: it is this program's, not the user's, so nothing is
// kept aside as "(yours)" and Delete then removes the whole model. The same file changed by the user in
// place (length and times kept) is the user's: it is kept aside, and Delete leaves it.
TEST_F(SpeechModelTest, AFileItDownloadedThatTheHubChangedIsReplacedNotKeptAsTheUsers) {
  const std::string path = "openai_whisper-tiny/AudioEncoder.mlmodelc/model.onnx";
  const std::string hubsGraph =
      foundation::readFile(hub.models.path() / "model" / "AudioEncoder.mlmodelc" / "model.onnx");
  const std::string newer = "the hub's newer encoder graph";
  ASSERT_NE(newer.size(), hubsGraph.size());
  const struct {
    const char* name;
    bool editedByUser;
  } cases[] = {{"unchanged since it was downloaded", false}, {"changed by the user in place since", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.hub.addFile(speechRepo, path, hubsGraph);
    ServiceFolders own;
    const fs::path folder = defaultRepoFolder(own.modelsDirectory()) / "openai_whisper-tiny";
    const fs::path graph = folder / "AudioEncoder.mlmodelc" / "model.onnx";
    const fs::path kept = folder / "AudioEncoder.mlmodelc" / "model.onnx (yours)";
    ParlatrixManager manager(own.modelsDirectory(), hub.hub.endpoint());
    manager.downloadModel("tiny");
    ASSERT_TRUE(foundation::readFile(graph) == hubsGraph);
    if (c.editedByUser) testsupport::editInPlaceKeepingTimes(graph, "edited");
    const std::string before = foundation::readFile(graph);

    hub.hub.addFile(speechRepo, path, newer);
    manager.downloadModel("tiny");
    EXPECT_EQ(shown(graph), newer) << "the hub's new file did not take its name";
    if (!c.editedByUser) {
      EXPECT_FALSE(fs::exists(kept)) << "this program's own file was kept aside as the user's";
      manager.deleteModel("tiny");
      EXPECT_FALSE(fs::exists(folder)) << "Delete left files: " << testing::PrintToString(namesBelow(folder));
      continue;
    }
    EXPECT_TRUE(fs::exists(kept) && foundation::readFile(kept) == before)
        << "the user's edited file was not kept aside";
    manager.deleteModel("tiny");
    EXPECT_EQ(namesBelow(folder), std::vector<std::string>{"AudioEncoder.mlmodelc/model.onnx (yours)"});
    EXPECT_TRUE(fs::exists(kept) && foundation::readFile(kept) == before) << "Delete removed the user's file";
  }
}

// Delete removes only the files of the model that this program's download put there and nobody changed
// since, then the folders that leaves empty: a downloaded model's folder goes, unless the user keeps a file
// of their own in it (or changed one of its files), which stays with the folder around it; a model placed
// by hand is left whole. The session log says what stays.
TEST_F(SpeechModelTest, DeleteRemovesOnlyTheFilesItsDownloadPlaced) {
  const struct {
    const char* name;
    bool byHand;                                // placed by hand, else downloaded
    std::function<void(const fs::path&)> then;  // what the user does in the folder before the delete
    std::vector<std::string> left;              // below the folder afterwards; empty: the folder is gone
  } cases[] = {
      {"downloaded", false, [](const fs::path&) {}, {}},
      {"downloaded, with the user's notes in it",
       false,
       [](const fs::path& f) {
         foundation::writeFileAtomically(f / "my notes.txt", std::string_view("mine"));
       },
       {"my notes.txt"}},
      {"downloaded, one of its files changed by the user in place",
       false,
       [](const fs::path& f) {
         testsupport::editInPlaceKeepingTimes(f / "AudioEncoder.mlmodelc" / "model.onnx", "edited");
       },
       {"AudioEncoder.mlmodelc/model.onnx"}},
      {"placed by hand",
       true,
       [](const fs::path&) {},
       {"AudioEncoder.mlmodelc/coremldata.bin", "AudioEncoder.mlmodelc/model.onnx",
        "MelSpectrogram.mlmodelc/coremldata.bin", "MelSpectrogram.mlmodelc/model.onnx",
        "TextDecoder.mlmodelc/coremldata.bin", "TextDecoder.mlmodelc/model.onnx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFolders own;
    const fs::path folder = defaultRepoFolder(own.modelsDirectory()) / "openai_whisper-tiny";
    if (c.byHand) pipelinetest::assembleModelFolder(folder, "speech");
    TranscriptionService service(own.options(hub.hub.endpoint()));
    if (!c.byHand) {
      std::exception_ptr error;
      await([&](auto done) {
        service.downloadModel("tiny", [&, done](std::exception_ptr e) { error = e, done(); });
      });
      ASSERT_FALSE(error) << errorText(error);
    }
    ASSERT_EQ(entry(service.manager().getModelsInfo(), "tiny")->state.name(), "downloaded");
    c.then(folder);
    const auto before = filesBelow(folder);
    Tonwick::SessionLogger::shared().startSession();

    std::exception_ptr error;
    await([&](auto done) {
      service.deleteModel("tiny", [&, done](std::exception_ptr e) { error = e, done(); });
    });
    EXPECT_FALSE(error) << errorText(error);
    if (c.left.empty()) {
      EXPECT_FALSE(fs::exists(folder)) << "the downloaded model's folder stays";
      continue;
    }
    const auto after = filesBelow(folder);
    std::vector<std::string> left;
    for (const auto& [path, bytes] : after) {
      left.push_back(path);
      EXPECT_EQ(bytes, before.at(path)) << path << " was changed";
    }
    EXPECT_EQ(left, c.left) << "the delete removed a file it did not download, or left one it did";
    EXPECT_NE(Tonwick::SessionLogger::shared().exportLog().find(folder.string() + " stays"),
              std::string::npos)
        << Tonwick::SessionLogger::shared().exportLog();
  }
}

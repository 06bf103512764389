// File transcription, repository discovery and the user's own repositories, against the loopback hub
// with the scripted speech models.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/hub/LoopbackHttpServer.hpp"

using namespace Tonwick;
using namespace transcriptiontest;

namespace {

// Holds both arguments of a transcribeFile callback, so a test can look at the result or the error
// once the wait is over.
struct FileOutcome {
  std::optional<TranscriptionResult> result;
  std::exception_ptr error;
};

// await returns only after done is called, and the callback fills out before calling done, so out
// is complete when it is returned; the callback's lambda captures out by reference, which is only
// valid because the wait keeps this frame alive.
FileOutcome transcribe(TranscriptionService& service, const fs::path& file) {
  FileOutcome out;
  await([&](auto done) {
    service.transcribeFile(file, [&, done](std::optional<TranscriptionResult> r, std::exception_ptr e) {
      out = {std::move(r), e};
      done();
    });
  });
  return out;
}

// Scans the shared session log from its very start for an exact match, so messages left by earlier
// cases or earlier calls in the same test also count.
bool logged(const std::string& message) {
  for (const auto& e : SessionLogger::shared().entries())
    if (e.message == message) return true;
  return false;
}

}  // namespace

class FileTranscriptionTest : public testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<TranscriptionService>(folders.options(hub.hub.endpoint()));
    service->setSelectedModel("tiny");
    service->setLanguage("en");
  }
  // Makes speech-like audio long enough for the request, then cuts it to exactly samples, so
  // counts such as 167999 keep their exact length (10.4999375 s at 16 kHz) instead of being
  // rounded.
  fs::path wav(const std::string& name, std::size_t samples) {
    auto audio = pipelinetest::speechLike(double(samples) / 16000.0);
    audio.resize(samples);
    const fs::path path = folders.root.path() / name;
    pipelinetest::writeWav(path, audio);
    return path;
  }

  SpeechHub hub;
  ServiceFolders folders;
  std::unique_ptr<TranscriptionService> service;
};

// A 25 s file is 400000 samples: windows of 10, 10 and 5 seconds, and the test checks that each
// window's segments are shifted by the window's start.
TEST_F(FileTranscriptionTest, WindowsAreTranscribedAtTheirPlaceInTheFile) {
  std::vector<double> progress;
  QObject::connect(service.get(), &TranscriptionService::fileTranscriptionProgressChanged,
                   [&] { progress.push_back(service->fileTranscriptionProgress()); });
  const fs::path file = wav("talk.wav", 25 * 16000);
  const auto out = transcribe(*service, file);
  ASSERT_FALSE(out.error) << errorText(out.error);
  ASSERT_TRUE(out.result);
  const auto& r = *out.result;
  EXPECT_EQ(r.audioDuration, 25.0);
  EXPECT_EQ(r.language, "en");
  EXPECT_EQ(r.modelName, "tiny");
  // Windows of 10, 10 and 5 seconds: four, four and two scripted steps of two segments.
  ASSERT_EQ(r.segments.size(), 20u);
  // Index 0 is the first scripted segment at 1 s; indices 8 and 16 begin the second and third
  // windows, so they sit 10 s and 20 s later, at 11 s and 21 s.
  EXPECT_NEAR(r.segments[0].startTime, 1.0, 1e-3);
  EXPECT_NEAR(r.segments[8].startTime, 11.0, 1e-3);
  EXPECT_NEAR(r.segments[16].startTime, 21.0, 1e-3);
  EXPECT_NEAR(r.segments[19].endTime, 25.0, 1e-3);
  EXPECT_TRUE(r.text.starts_with("the the the Hello world How are you the the the Hello world"));
  // One progress signal per window: 10/25 = 0.4, 20/25 = 0.8, 25/25 = 1.0.
  EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0}));
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  // The segments the service shows arrive after the callback, so they are awaited rather than read
  // at once.
  EXPECT_TRUE(testsupport::waitUntil([&] { return service->segments().size() == 20; }));
  EXPECT_NE(service->currentText().find("How are you"), std::string::npos);

  // The Markdown beside the file.
  QString markdown;
  // The second argument of the finished signal is the path of the written Markdown.
  QObject::connect(service.get(), &TranscriptionService::fileTranscriptionFinished,
                   [&](const QString&, const QString& path, const QString&) { markdown = path; });
  service->transcribeFileToMarkdown(QString::fromStdString(file.string()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !markdown.isEmpty(); },
                                     testsupport::sanitizerScaled(std::chrono::seconds(60))));
  // The transcript is written beside the audio file, with the extension replaced by .md.
  EXPECT_EQ(markdown.toStdString(), (folders.root.path() / "talk.md").string());
  const std::string md = foundation::readFile(folders.root.path() / "talk.md");
  EXPECT_TRUE(md.starts_with("# Trascrizione: talk\n\n**Data**: "));
  // Lines from the third window carry times offset by 20 s; the first scripted segment of a step
  // has zero length, so its start and end are both 00:21.000.
  EXPECT_NE(
      md.find("\n[00:21.000 - 00:21.000]  the the the Hello world\n\n[00:21.000 - 00:22.500]  How are you\n"),
      std::string::npos)
      << md;
}

// The model is loaded first, so transcribeFile enters the transcribing state at once and a 40 s
// file leaves time to cancel before it ends.
TEST_F(FileTranscriptionTest, ACancelledTranscriptionEndsReadyWithoutAResult) {
  bool loaded = false;
  await([&](auto done) { service->ensureModelLoaded([&, done](bool ok) { loaded = ok, done(); }); });
  ASSERT_TRUE(loaded);
  FileOutcome out;
  bool finished = false;
  service->transcribeFile(wav("long.wav", 40 * 16000),
                          [&](std::optional<TranscriptionResult> r, std::exception_ptr e) {
                            out = {std::move(r), e};
                            finished = true;
                          });
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::transcribing);
  // After a cancel the callback still runs, with an error and no result, and progress returns to
  // zero.
  service->cancelFileTranscription();
  ASSERT_TRUE(testsupport::waitUntil([&] { return finished; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(60))));
  EXPECT_FALSE(out.result);
  EXPECT_EQ(errorText(out.error), "Trascrizione fallita: Cancelled");
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  EXPECT_EQ(service->fileTranscriptionProgress(), 0.0);
  // The next file is transcribed as usual.
  const auto next = transcribe(*service, wav("short.wav", 16000));
  EXPECT_TRUE(next.result) << errorText(next.error);
}

// Windows are 160000 samples (10 s); a trailing remainder is transcribed only if it holds at least
// 8000 samples (0.5 s): 167999 leaves 7999 and is dropped, 168000 leaves 8000 and is logged as its
// own call.
TEST_F(FileTranscriptionTest, TheLastWindowNeedsHalfASecond) {
  struct Case {
    std::size_t samples;
    double duration;
    bool secondWindow;
  } cases[] = {{4800, 0.3, false}, {160000, 10.0, false}, {167999, 10.4999375, false}, {168000, 10.5, true}};
  for (const auto& c : cases) {
    const auto out = transcribe(*service, wav("w" + std::to_string(c.samples) + ".wav", c.samples));
    ASSERT_TRUE(out.result) << c.samples << ": " << errorText(out.error);
    EXPECT_EQ(out.result->audioDuration, c.duration) << c.samples;
    // For counts below 160000 the unsigned subtraction wraps around to a count that is never
    // logged, which matches the expected false.
    EXPECT_EQ(logged("Transcribing " + std::to_string(c.samples - 160000 + 0) + " samples (0.5s), lang=en"),
              c.secondWindow)
        << c.samples;
    // Progress reaches 1.0 even when the short remainder is dropped.
    EXPECT_EQ(service->fileTranscriptionProgress(), 1.0);
  }
}

TEST_F(FileTranscriptionTest, BadFilesAndFilesWithoutSoundGiveAClearError) {
  // Written before the case table so that the file exists when its case runs.
  foundation::writeFileAtomically(folders.root.path() / "notes.wav", std::string_view("this is not audio"));
  struct Case {
    fs::path file;
    std::string message;  // empty: the reader's own
  } cases[] = {{wav("header-only.wav", 0), "Nessun dato audio da trascrivere"},
               {folders.root.path() / "missing.wav", ""},
               {folders.root.path() / "notes.wav", ""}};
  for (const auto& c : cases) {
    const auto out = transcribe(*service, c.file);
    EXPECT_FALSE(out.result) << c.file;
    ASSERT_TRUE(out.error) << c.file;
    if (!c.message.empty()) {
      EXPECT_EQ(errorText(out.error), c.message);
    }
    // The state turns to an error carrying the same text as the callback's exception, and progress
    // is reset to zero.
    EXPECT_EQ(service->state(), TranscriptionState::error(errorText(out.error))) << c.file;
    EXPECT_FALSE(service->state().message.empty());
    EXPECT_EQ(service->fileTranscriptionProgress(), 0.0);
  }
  // A file without sound is not reported saved, and no transcript is written for it.
  QString error = "none";
  QObject::connect(service.get(), &TranscriptionService::fileTranscriptionFinished,
                   [&](const QString&, const QString&, const QString& e) { error = e; });
  service->transcribeFileToMarkdown(QString::fromStdString(cases[0].file.string()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return error != "none"; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(60))));
  EXPECT_EQ(error.toStdString(), "Nessun dato audio da trascrivere");
  EXPECT_FALSE(fs::exists(folders.root.path() / "header-only.md"));

  // No model to be had: the model error, before anything else.
  service->setSelectedModel("small");
  // x.wav is a valid one-second file, so the only possible error here comes from the model
  // selected just before.
  const auto noModel = transcribe(*service, wav("x.wav", 16000));
  EXPECT_EQ(errorText(noModel.error), "Il modello di trascrizione non è caricato");
}

// While a live transcription runs, a file transcription is refused and the model in use cannot be
// deleted; once the live one stops, files work again.
TEST_F(FileTranscriptionTest, FileAndLiveTranscriptionExcludeEachOther) {
  service->setLiveTranscriptionEnabled(true);
  await([&](auto done) { service->startLiveTranscription(done); });
  ASSERT_EQ(service->state().kind, TranscriptionState::Kind::transcribing);
  const auto refused = transcribe(*service, wav("during.wav", 16000));
  EXPECT_EQ(errorText(refused.error),
            "Una registrazione con trascrizione dal vivo è in corso: trascrivi il file al termine");
  std::exception_ptr deleteError;
  await([&](auto done) {
    service->deleteModel("tiny", [&, done](std::exception_ptr e) { deleteError = e, done(); });
  });
  EXPECT_NE(errorText(deleteError).find("in uso"), std::string::npos);  // the model in use stays
  await([&](auto done) { service->stopLiveTranscription(done); });
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  EXPECT_TRUE(transcribe(*service, wav("after.wav", 16000)).result);
}

TEST(RepositoryDiscovery, FoldersOfModelsFromTheHubsFileList) {
  testsupport::LoopbackHttpServer server;
  // Registers a GET handler for one path; status and body are captured by value so they outlive
  // this call.
  const auto answer = [&](const std::string& path, int status, std::string body) {
    server.server().Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  };
  // Only top-level folders holding a model file are variants: B-model (config.json), a-model
  // (generation_config.json), Openai_Whisper-Tiny (the .mlmodelc pieces); root files,
  // docs/notes.txt and the ../escape path are not.
  answer("/api/models/x/cases", 200,
         R"({"id":"x/cases","siblings":[{"rfilename":"README.md"},{"rfilename":"config.json"},
            {"rfilename":"B-model/config.json"},{"rfilename":"a-model/generation_config.json"},
            {"rfilename":"Openai_Whisper-Tiny/Encoder.mlmodelc/weights/weight.bin"},
            {"rfilename":"Openai_Whisper-Tiny/Decoder.mlmodelc/model.onnx"},
            {"rfilename":"docs/notes.txt"},{"rfilename":"../escape/config.json"}]})");
  answer("/api/models/x/empty", 200, R"({"siblings":[]})");
  answer("/api/models/x/null", 200, R"({"siblings":null})");
  answer("/api/models/x/absent", 200, R"({"id":"x/absent"})");
  answer("/api/models/x/garbage", 200, "<html>not json</html>");
  answer("/api/models/x/nofile", 200, R"({"siblings":[{"size":1}]})");
  // A server error gives the same not-found message as a path the server does not know.
  answer("/api/models/x/broken", 500, "{}");
  server.start();
  const std::string endpoint = server.baseUrl();

  // The order is byte-wise, so capitalised names come before lowercase ones.
  EXPECT_EQ(ParlatrixManager::discoverVariants("x/cases", endpoint),
            (std::vector<std::string>{"B-model", "Openai_Whisper-Tiny", "a-model"}));
  struct Case {
    const char* repository;
    // With nullptr, any exception other than ParlatrixManagerError passes; a ParlatrixManagerError
    // is then compared with an empty text and fails unless its message is empty.
    const char* error;  // nullptr: a decoding error of its own
  } cases[] = {
      {"x/empty", "Download fallito: Nessun modello Parlatrix trovato nel repository"},
      {"x/null", "Download fallito: Nessun file nel repository"},
      {"x/absent", "Download fallito: Nessun file nel repository"},
      {"x/broken", "Download fallito: Repository non trovato: x/broken"},
      {"x/missing", "Download fallito: Repository non trovato: x/missing"},
      {"x/../y", "Download fallito: URL non valida per il repository"},
      {"x/garbage", nullptr},
      {"x/nofile", nullptr},
  };
  // Every case must throw; ADD_FAILURE is reached only when discovery returns normally.
  for (const auto& c : cases) {
    try {
      ParlatrixManager::discoverVariants(c.repository, endpoint);
      ADD_FAILURE() << c.repository;
    } catch (const ParlatrixManagerError& e) {
      EXPECT_STREQ(e.what(), c.error ? c.error : "") << c.repository;
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.error) << c.repository << ": " << e.what();
    }
  }
}

// The accepted inputs show the normalisation at work: a leading hub or huggingface.co address,
// surrounding spaces and outer slashes are dropped, leaving owner/name; one part, three parts, a
// leading tab, "..", an inner space or an empty part are refused.
TEST_F(FileTranscriptionTest, CustomRepositoriesAreCheckedDiscoveredStoredAndRemoved) {
  struct Input {
    std::string text;
    std::optional<std::string> id;
  } inputs[] = {
      {hub.hub.endpoint() + "/someone/custom-models/", "someone/custom-models"},
      {"https://huggingface.co/someone/custom-models", "someone/custom-models"},
      {" /someone/custom-models/ ", "someone/custom-models"},
      {"owner", std::nullopt},
      {"owner/", std::nullopt},
      {"owner/name/extra", std::nullopt},
      {"\towner/name", std::nullopt},
      {"owner/..", std::nullopt},
      {"own er/name", std::nullopt},
      {"owner//name", std::nullopt},  // an empty part between them
  };
  for (const auto& i : inputs) EXPECT_EQ(service->normalizeRepositoryInput(i.text), i.id) << i.text;

  // Returns the error text of the add; a success yields an empty text, as the second call expects.
  const auto add = [&](const std::string& input) {
    std::exception_ptr error;
    await([&](auto done) {
      service->addCustomRepo(input, [&, done](std::exception_ptr e) { error = e, done(); });
    });
    return errorText(error);
  };
  EXPECT_EQ(add("owner"), "Download fallito: Formato non valido. Usa: owner/model-name");
  EXPECT_EQ(add(hub.hub.endpoint() + "/someone/custom-models/"), "");
  ASSERT_EQ(service->customRepos().size(), 1u);
  EXPECT_EQ(service->customRepos()[0], (CustomModelEntry{"someone/custom-models", {"my-variant"}}));
  EXPECT_EQ(service->customModelReposJSON().toStdString(),
            R"([{"repository":"someone/custom-models","variants":["my-variant"]}])");
  EXPECT_EQ(add("someone/custom-models"), "Download fallito: Repository già aggiunto");
  EXPECT_EQ(add("someone/only-catalogue"),
            "Download fallito: Tutti i modelli in questo repository sono già disponibili");
  EXPECT_EQ(add("nobody/missing"), "Download fallito: Repository non trovato: nobody/missing");
  // The refused adds leave the single stored repository untouched.
  EXPECT_EQ(service->customRepos().size(), 1u);

  // The custom variant is listed, downloaded into its repository's folder and loaded from there.
  service->refreshModels();
  bool listed = false;
  for (const auto& m : service->modelList())
    listed = listed || m.toMap()["id"] == "custom_someone_custom-models_my-variant";
  EXPECT_TRUE(listed);
  service->setSelectedModel("my-variant");
  bool ok = false;
  await([&](auto done) { service->ensureModelLoaded([&, done](bool r) { ok = r, done(); }); });
  EXPECT_TRUE(ok) << service->state().message;
  // The variant is downloaded to models/<owner>/<repository>/<variant> under the models folder.
  EXPECT_TRUE(fs::exists(folders.modelsDirectory() / "models" / "someone" / "custom-models" / "my-variant"));

  // A second service on the same settings reads the list back.
  TranscriptionService again(folders.options(hub.hub.endpoint()));
  EXPECT_EQ(again.customRepos(), service->customRepos());

  // Removing the repository moves the selection to large-v3_turbo and unloads the model, but the
  // downloaded files stay on disk.
  await([&](auto done) { service->removeCustomRepo("someone/custom-models", done); });
  EXPECT_TRUE(service->customRepos().empty());
  EXPECT_EQ(service->selectedModel(), "large-v3_turbo");
  EXPECT_FALSE(service->isModelLoaded());
  EXPECT_TRUE(fs::exists(folders.modelsDirectory() / "models" / "someone" / "custom-models" / "my-variant"));

  // Stored text that is not a list gives an empty list.
  auto options = folders.options(hub.hub.endpoint());
  // A stored value that does not parse as JSON must not stop the service from being built.
  options.settings->setValue("customModelRepos", "{not json");
  TranscriptionService broken(options);
  EXPECT_TRUE(broken.customRepos().empty());
}

// Stored values are pulled into range on load: 40 becomes 10, an unreadable minimum becomes 1 and
// -3 becomes a maximum of 2.
TEST(SpeakerCountSettings, StoredValuesAreRepairedAndMinimumRaisesMaximum) {
  ServiceFolders folders;
  {
    QSettings raw(QString::fromStdString(folders.settingsFile().string()), QSettings::IniFormat);
    raw.setValue("exactSpeakerCount", 40);
    raw.setValue("minSpeakerCount", "garbage");
    raw.setValue("maxSpeakerCount", -3);
  }
  TranscriptionService service(folders.options("http://127.0.0.1:9"));
  EXPECT_EQ(service.exactSpeakerCount(), 10);
  EXPECT_EQ(service.minSpeakerCount(), 1);
  EXPECT_EQ(service.maxSpeakerCount(), 2);

  // Raising the minimum to 7 pushes the maximum up with it, so the hint never has its minimum
  // above its maximum.
  service.setMinSpeakerCount(7);
  EXPECT_EQ(service.maxSpeakerCount(), 7);
  const auto hint = service.currentSpeakerHint();
  EXPECT_LE(hint.minCount, hint.maxCount);
  service.setMaxSpeakerCount(3);  // below the minimum: held at it
  EXPECT_EQ(service.maxSpeakerCount(), 7);
  // An exact count of 1 is raised to 2, the lowest value it accepts.
  service.setExactSpeakerCount(1);
  EXPECT_EQ(service.exactSpeakerCount(), 2);
}

// The settings window in a real window on a private X server, over the real transcription service and a
// loopback model hub serving the generated speech models: a model downloaded with its progress, selected
// and deleted; a load cancelled; a failed download; the user's own repositories added and removed; an
// existing spoken file transcribed; the diagnostic log exported.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QQmlProperty>
#include <QTest>
#include <functional>

#include "Tonwick/App/Application.hpp"
#include "Tonwick/App/UpdateController.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Views/MainWindow/MainWindowModel.hpp"
#include "Tonwick/Views/Settings/SettingsModel.hpp"
#include "tests/Tonwick/App/AppHarness.hpp"
#include "tests/support/ChildProcess.hpp"

using namespace std::chrono_literals;
using namespace transcriptiontest;
using apptest::AppHarness;

namespace {

QString text(QQuickItem* item) {
  return item ? QQmlProperty::read(item, "text").toString() : QString();
}

bool onPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;  // NOLINT
}

const fs::path catalogueFolder = fs::path("models") / speechRepo;

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<Tonwick::TranscriptionService>(folders.options(hub.hub.endpoint()));
    service->setLanguage("en");
    harness = std::make_unique<AppHarness>(AppHarness::Options{.transcription = service.get()});
    AppHarness& h = *harness;
    ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2; }, 15s));
    h.app().openSettings();
    ASSERT_TRUE(h.waitUntil([&] { return h.settings() && h.settings()->isExposed(); }));
  }
  void TearDown() override {
    hub.hub.releaseDownloads();
    harness.reset();
    service.reset();
  }

  void openTab(const QString& name) {
    harness->click(harness->waitForItem("settingsTab_" + name));
    harness->settle();
  }
  // Clicks the named item once it shows; fails the test when it does not.
  void click(const QString& name) {
    // A reload of the model list replaces its rows for a moment: click once it has ended.
    harness->waitUntil([&] { return !harness->app().settingsModel().isLoadingModels(); }, 20s);
    harness->settle(50ms);
    ASSERT_NE(harness->waitForItem(name, 20s), nullptr) << name.toStdString() << " does not show";
    // Once it shows, its page has to be laid out again before it sits where it is drawn.
    harness->waitUntil([&] { return !harness->app().settingsModel().isLoadingModels(); }, 20s);
    harness->settle(200ms);
    QQuickItem* target = harness->waitForItem(name);
    ASSERT_NE(target, nullptr) << name.toStdString() << " went away";
    harness->click(target);
  }
  void screenshot(const char* name) {
    const QString dir = qEnvironmentVariable("TONWICK_SCREENSHOT_DIR");
    if (!dir.isEmpty()) harness->grab(harness->settings(), dir + "/" + name + ".png");
  }
  fs::path modelsFolder() const { return folders.modelsDirectory(); }

  SpeechHub hub;
  ServiceFolders folders;
  std::unique_ptr<Tonwick::TranscriptionService> service;
  std::unique_ptr<AppHarness> harness;
};

}  // namespace

TEST_F(SettingsWindowTest, AModelIsDownloadedWithProgressSelectedAndDeleted) {
  AppHarness& h = *harness;
  openTab("Transcription");
  const fs::path tinyFolder = modelsFolder() / catalogueFolder / "openai_whisper-tiny";

  // The download shows its percentage while the hub holds the files back.
  hub.hub.holdDownloads("openai_whisper-tiny");
  click("downloadModel_tiny");
  QQuickItem* progress = h.waitForItem("modelProgress_tiny");
  ASSERT_NE(progress, nullptr) << "no percentage while downloading";
  ASSERT_TRUE(h.waitUntil([&] { return hub.hub.heldDownloads() > 0; }, 20s));
  EXPECT_TRUE(text(progress).endsWith("%")) << text(progress).toStdString();
  screenshot("settings-model-downloading");
  hub.hub.releaseDownloads();

  // Done: the row offers "Select"; selecting loads it and marks it.
  click("selectModel_tiny");
  ASSERT_TRUE(
      h.waitUntil([&] { return service->isModelLoaded() && service->selectedModel() == "tiny"; }, 60s));
  EXPECT_NE(h.waitForItem("modelMark_tiny_selected"), nullptr);
  EXPECT_EQ(h.item("selectModel_tiny"), nullptr) << "the selected model offers Select";
  EXPECT_TRUE(fs::exists(tinyFolder));
  screenshot("settings-model-selected");

  // Deleting the selected model keeps it selected, unloads it and offers the download again.
  click("deleteModel_tiny");
  EXPECT_NE(h.waitForItem("downloadModel_tiny", 20s), nullptr);
  EXPECT_NE(h.item("modelMark_tiny_selected"), nullptr);
  EXPECT_FALSE(service->isModelLoaded());
  EXPECT_EQ(service->selectedModel(), "tiny");
  EXPECT_FALSE(fs::exists(tinyFolder));
  EXPECT_EQ(h.item("modelError"), nullptr);

  // A model the hub does not have: the failure shows under the list and the window stays usable.
  click("downloadModel_base");
  QQuickItem* error = h.waitForItem("modelError", 30s);
  ASSERT_NE(error, nullptr) << "no failure shown";
  EXPECT_TRUE(text(error).contains("base")) << text(error).toStdString();
  // Downloaded again, the selected model offers no Select, only its delete button.
  click("downloadModel_tiny");
  EXPECT_NE(h.waitForItem("deleteModel_tiny", 60s), nullptr);
  EXPECT_EQ(h.item("selectModel_tiny"), nullptr);
  EXPECT_EQ(h.item("modelError"), nullptr) << "a new download clears the old failure";
}

TEST_F(SettingsWindowTest, CancelStopsALoadAndItsDownloadAndNothingIsLeft) {
  AppHarness& h = *harness;
  service->setSelectedModel("large-v3_turbo");
  openTab("Transcription");
  hub.hub.holdDownloads("openai_whisper-large-v3_turbo");
  bool loaded = true;
  bool answered = false;
  service->ensureModelLoaded([&](bool ok) {
    loaded = ok;
    answered = true;
  });
  QQuickItem* initializing = h.waitForItem("initializingText");
  ASSERT_NE(initializing, nullptr) << "no initializing row while loading";
  EXPECT_EQ(text(initializing), "Initializing large-v3_turbo...");
  ASSERT_TRUE(h.waitUntil([&] { return hub.hub.heldDownloads() > 0; }, 20s));
  // The model in its load cannot be deleted: no delete button, and the service refuses it too.
  EXPECT_EQ(h.item("deleteModel_large-v3_turbo"), nullptr);
  std::exception_ptr refused;
  bool deleteAnswered = false;
  service->deleteModel("large-v3_turbo", [&](std::exception_ptr e) {
    refused = e;
    deleteAnswered = true;
  });
  ASSERT_TRUE(h.waitUntil([&] { return deleteAnswered; }));
  EXPECT_NE(errorText(refused).find("in uso"), std::string::npos) << errorText(refused);
  screenshot("settings-model-initializing");

  click("cancelModelButton");
  ASSERT_TRUE(h.waitUntil([&] { return answered && h.item("initializingRow") == nullptr; }, 20s));
  EXPECT_FALSE(loaded);
  EXPECT_EQ(service->state().kind, Tonwick::TranscriptionState::Kind::idle);
  EXPECT_FALSE(service->isModelLoaded());
  EXPECT_NE(h.waitForItem("downloadModel_large-v3_turbo"), nullptr)
      << QJsonDocument::fromVariant(h.app().settingsModel().modelRows()).toJson().toStdString()
      << h.app().settingsModel().isLoadingModels();
  // The partial download is gone.
  ASSERT_TRUE(h.waitUntil(
      [&] { return !fs::exists(modelsFolder() / catalogueFolder / "openai_whisper-large-v3_turbo"); }));
  // A late release of the hub changes nothing.
  hub.hub.releaseDownloads();
  h.settle(500ms);
  EXPECT_EQ(service->state().kind, Tonwick::TranscriptionState::Kind::idle);
  EXPECT_EQ(h.item("initializingRow"), nullptr);
}

TEST_F(SettingsWindowTest, RepositoriesAreAddedListedAndRemoved) {
  AppHarness& h = *harness;
  openTab("Transcription");
  auto submit = [&](const QString& typed) {
    QQuickItem* field = h.waitForItem("repositoryField");
    QQmlProperty::write(field, "text", typed);
    h.settle(50ms);
    QQuickItem* add = h.item("addRepositoryButton");
    if (!QQmlProperty::read(add, "enabled").toBool()) return false;
    h.click(add);
    h.waitUntil([&] { return !h.app().settingsModel().isAddingRepo(); }, 20s);
    h.settle(50ms);
    return true;
  };
  const QString malformed = "Download fallito: Formato non valido. Usa: owner/model-name";
  struct Case {
    QString typed;
    QString error;  // empty: added
  };
  const std::vector<Case> cases = {
      {"someone/with space", malformed},
      {"someone/custom-models/tree/main", malformed},
      {"../etc/passwd", malformed},
      {"someone/..", malformed},
      {"someone", malformed},
      {"someone/" + QString(120, 'x'), malformed},
      {"someone/missing", "Download fallito: Repository non trovato: someone/missing"},
      {"someone/only-catalogue",
       "Download fallito: Tutti i modelli in questo repository sono già disponibili"},
      {" \t" + QString::fromStdString(hub.hub.endpoint()) + "/someone/custom-models/ ", ""},
      {"someone/custom-models", "Download fallito: Repository già aggiunto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    ASSERT_TRUE(submit(c.typed));
    if (c.error.isEmpty()) {
      EXPECT_EQ(h.item("addRepoError"), nullptr);
      EXPECT_EQ(text(h.item("repositoryField")), "") << "the field keeps an added repository";
    } else {
      EXPECT_EQ(text(h.waitForItem("addRepoError")), c.error);
      EXPECT_EQ(text(h.item("repositoryField")), c.typed) << "a failed addition loses the text";
    }
  }
  // Blanks only: the plus button stays disabled.
  EXPECT_FALSE(submit("  \t "));
  EXPECT_EQ(service->customRepos().size(), 1u);
  EXPECT_EQ(hub.hub.requestCount("/api/models/someone/with"), 0) << "a malformed name reached the hub";

  // The repository's variant is listed with its repository; catalogue variants are not repeated.
  QQuickItem* label = h.waitForItem("repositoryLabel_my-variant");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(text(label), "someone/custom-models");
  EXPECT_EQ(text(h.item("repositoryLabel_vellum_it")), "marlotte/vellum-it-coreml");
  EXPECT_EQ(h.item("repositoryLabel_tiny"), nullptr);
  EXPECT_EQ(h.item("removeModel_tiny"), nullptr);
  screenshot("settings-repository-added");

  // Downloaded and selected, then removed: its rows go, the default model is selected, its files stay.
  click("downloadModel_my-variant");
  click("selectModel_my-variant");
  ASSERT_TRUE(
      h.waitUntil([&] { return service->isModelLoaded() && service->selectedModel() == "my-variant"; }, 60s));
  click("removeModel_my-variant");
  ASSERT_TRUE(h.waitUntil([&] { return h.item("modelRow_my-variant") == nullptr; }));
  EXPECT_TRUE(service->customRepos().empty());
  EXPECT_EQ(service->selectedModel(), "large-v3_turbo");
  EXPECT_FALSE(service->isModelLoaded());
  EXPECT_TRUE(fs::exists(modelsFolder() / "models/someone/custom-models/my-variant"));
  EXPECT_NE(h.waitForItem("modelMark_large-v3_turbo_selected"), nullptr);
}

// A spoken file (espeak-ng) transcribed from the Transcription tab with a generated model: the steps
// show, the Markdown lands beside the file, and a second run asks about the clash.
TEST_F(SettingsWindowTest, ASpokenFileIsTranscribedBesideItself) {
  ASSERT_TRUE(onPath("espeak-ng")) << "the Debian package espeak-ng is needed";
  AppHarness& h = *harness;
  service->setSelectedModel("tiny");
  QStringList revealed;
  h.app().settingsModel().setReveal([&](const QString& path) { revealed << path; });
  const fs::path audio = folders.root.path() / "spoken interview.wav";
  {
    testsupport::ChildProcess speak({"espeak-ng", "-v", "en", "-w", audio.string(),
                                     "Good morning. This is a short interview about the weather."},
                                    {}, false);
    ASSERT_EQ(speak.waitFor(30s), 0);
  }
  ASSERT_TRUE(fs::exists(audio));

  openTab("Transcription");
  QStringList steps;
  QObject::connect(&h.app().settingsModel(), &Tonwick::SettingsModel::fileChanged, [&] {
    const QString step = h.app().settingsModel().fileProgress();
    if (!step.isEmpty() && (steps.isEmpty() || steps.back() != step)) steps << step;
  });
  EXPECT_TRUE(QQmlProperty::read(h.waitForItem("chooseFileButton"), "enabled").toBool());
  // The open dialog hands its choice over as a file address.
  h.app().settingsModel().transcribeFile(
      QUrl::fromLocalFile(QString::fromStdString(audio.string())).toString());
  EXPECT_FALSE(QQmlProperty::read(h.item("chooseFileButton"), "enabled").toBool());
  QQuickItem* success = h.waitForItem("fileSuccess", 120s);
  ASSERT_NE(success, nullptr) << text(h.item("fileError")).toStdString();
  EXPECT_EQ(text(success), "Saved: spoken interview.md");
  const fs::path markdown = folders.root.path() / "spoken interview.md";
  ASSERT_TRUE(fs::exists(markdown));
  EXPECT_TRUE(foundation::readFile(markdown).starts_with("# Trascrizione: spoken interview\n"));
  EXPECT_EQ(revealed, QStringList{QString::fromStdString(markdown.string())});
  ASSERT_GE(steps.size(), 4);
  EXPECT_EQ(steps.front(), "Loading model...");
  EXPECT_TRUE(steps.contains("Loading transcription model..."));
  EXPECT_TRUE(steps.contains("Transcribing audio... 0%"));
  EXPECT_EQ(steps.back(), "Saving transcription...");
  screenshot("settings-file-transcribed");

  // The second run finds the Markdown: the clash dialog, and "Salva con nome diverso" numbers it.
  h.app().settingsModel().transcribeFile(QString::fromStdString(audio.string()));
  QQuickItem* rename = h.waitForItem("clashRename", 120s);
  ASSERT_NE(rename, nullptr) << "no clash dialog";
  screenshot("settings-clash-dialog");
  h.click(rename);
  ASSERT_TRUE(h.waitUntil([&] { return text(h.item("fileSuccess")) == "Saved: spoken interview (2).md"; }));
  EXPECT_TRUE(fs::exists(folders.root.path() / "spoken interview (2).md"));

  // An unreadable file: a clear error, and the button is usable again.
  const fs::path broken = folders.root.path() / "broken.wav";
  foundation::writeFileAtomically(broken, std::string_view("not audio at all"));
  h.app().settingsModel().transcribeFile(QString::fromStdString(broken.string()));
  QQuickItem* error = h.waitForItem("fileError", 60s);
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(text(error).isEmpty());
  EXPECT_TRUE(QQmlProperty::read(h.item("chooseFileButton"), "enabled").toBool());
  EXPECT_FALSE(fs::exists(folders.root.path() / "broken.md"));
}

// The diagnostic export writes the session's log into the recordings folder under the session's start,
// shows the file's name only, and carries no credential; a folder that cannot be made shows the reason.
TEST_F(SettingsWindowTest, TheDiagnosticLogIsExportedIntoTheRecordingsFolder) {
  AppHarness& h = *harness;
  QStringList revealed;
  h.app().settingsModel().setReveal([&](const QString& path) { revealed << path; });
  auto& logger = Tonwick::SessionLogger::shared();
  logger.startSession();
  logger.log(Tonwick::LogLevel::info, "Recording", "Diagnostic marker line");
  {
    // A hub credential in the environment while a download runs must not reach the log.
    ScopedEnv token("HF_TOKEN", std::string("hf_s3cretTokenValue"));
    bool done = false;
    service->downloadModel("tiny", [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(h.waitUntil([&] { return done; }, 60s));
  }
  openTab("Advanced");
  QQuickItem* button = h.waitForItem("exportLogButton");
  ASSERT_TRUE(h.waitUntil([&] { return QQmlProperty::read(button, "enabled").toBool(); }));
  h.click(button);
  QQuickItem* message = h.waitForItem("exportMessage");
  ASSERT_NE(message, nullptr);
  const QString name = text(message).mid(QString("Saved: ").size());
  EXPECT_TRUE(text(message).startsWith("Saved: Tonwick Diagnostic - ")) << text(message).toStdString();
  EXPECT_FALSE(name.contains('/'));
  const fs::path file = fs::path(h.outputFolder().toStdString()) / name.toStdString();
  ASSERT_TRUE(fs::exists(file)) << file;
  const std::string log = foundation::readFile(file);
  EXPECT_TRUE(log.find("Tonwick Diagnostic Log") != std::string::npos);
  EXPECT_TRUE(log.find("Diagnostic marker line") != std::string::npos);
  EXPECT_EQ(log.find("s3cretTokenValue"), std::string::npos) << "the hub credential reached the log";
  EXPECT_EQ(log.find(folders.settingsFile().string()), std::string::npos);
  EXPECT_EQ(revealed, QStringList{QString::fromStdString(file.string())})
      << "the file manager does not show it";
  screenshot("settings-advanced-exported");

  // A second export of the same session replaces the file.
  h.click(button);
  h.settle();
  EXPECT_EQ(QDir(h.outputFolder()).entryList({"Tonwick Diagnostic - *"}, QDir::Files).size(), 1);

  // The recordings folder cannot be made: a file stands where its parent should be.
  const QString blocker = QFileInfo(h.outputFolder()).absolutePath() + "/blocker";
  QFile(blocker).open(QIODevice::WriteOnly);
  h.app().settingsModel().setOutputFolder(blocker + "/recordings");
  h.click(button);
  ASSERT_TRUE(h.waitUntil([&] { return text(h.item("exportMessage")).startsWith("Export failed: "); }))
      << text(h.item("exportMessage")).toStdString();
  EXPECT_TRUE(QQmlProperty::read(button, "enabled").toBool());
}

// The Updates tab's switch is the stored automatic-check setting that the start-up honours.
TEST_F(SettingsWindowTest, TheAutomaticUpdateSwitchIsStoredAndTakesEffect) {
  AppHarness& h = *harness;
  auto& updates = h.app().updates();
  EXPECT_TRUE(updates.automaticChecksScheduled()) << "the start-up did not schedule the checks";
  openTab("Updates");
  click("automaticUpdatesSwitch");
  ASSERT_TRUE(h.waitUntil([&] { return !updates.automaticallyChecksForUpdates(); }));
  EXPECT_FALSE(updates.automaticChecksScheduled());
  EXPECT_FALSE(QSettings(h.settingsFile(), QSettings::IniFormat).value("automaticUpdateChecks").toBool());
  EXPECT_FALSE(QQmlProperty::read(h.item("automaticUpdatesSwitch"), "checked").toBool());
  screenshot("settings-updates");
  click("automaticUpdatesSwitch");
  EXPECT_TRUE(h.waitUntil([&] { return updates.automaticChecksScheduled(); }));
}

// The main window's live-transcription card shows live transcription's own state: a file transcription
// that fails in the settings window is reported there, not on the card. A model that cannot be loaded for
// the card's switch turns the switch off, and the whole reason can be read on the card.
TEST_F(SettingsWindowTest, TheLiveCardShowsLiveTranscriptionsOwnState) {
  AppHarness& h = *harness;
  auto& main = h.app().mainModel();
  service->setSelectedModel("small");  // not on the hub: it cannot be loaded
  h.app().settingsModel().transcribeFile(
      QString::fromStdString((modelsFolder().parent_path() / "talk.wav").string()));
  ASSERT_TRUE(h.waitUntil([&] { return !h.app().settingsModel().isTranscribingFile(); }, 60s));
  ASSERT_EQ(service->stateName(), "error");  // the service's one state holds the file's failure
  EXPECT_EQ(main.liveStatusColour(), "secondary");
  EXPECT_EQ(main.liveStatusText(), "Click to download model (~1GB)");

  h.settings()->requestActivate();
  QTest::keyClick(h.settings(), Qt::Key_Escape);
  ASSERT_TRUE(h.waitUntil([&] { return !h.settings()->isVisible(); }));
  QQuickItem* live = h.waitForItem("liveSwitch");
  ASSERT_NE(live, nullptr);
  h.click(live);
  ASSERT_TRUE(h.waitUntil([&] { return main.liveStatusColour() == "red"; }, 60s));
  EXPECT_TRUE(h.waitUntil([&] { return !main.liveTranscriptionEnabled(); })) << "the switch stayed on";
  EXPECT_FALSE(QQmlProperty::read(live, "checked").toBool());
  const QString message = main.liveStatusText();
  EXPECT_TRUE(message.startsWith("Impossibile caricare il modello: ")) << message.toStdString();

  // The line is cut to the card; resting the pointer on it shows all of it.
  QQuickItem* status = h.waitForItem("liveStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(QQmlProperty::read(status, "truncated").toBool());
  QTest::mouseMove(h.window(), status->mapToScene(QPointF(20, status->height() / 2)).toPoint());
  // The tool tip: another visible text in the window that reads the whole message.
  std::function<bool(QQuickItem*)> showsWhole = [&](QQuickItem* item) {
    if (item != status && item->isVisible() && QQmlProperty::read(item, "text").toString() == message)
      return true;
    for (QQuickItem* child : item->childItems())
      if (showsWhole(child)) return true;
    return false;
  };
  EXPECT_TRUE(h.waitUntil([&] { return showsWhole(h.window()->contentItem()); }, 5s))
      << "no tool tip with the whole message";
  const QString dir = qEnvironmentVariable("TONWICK_SCREENSHOT_DIR");
  if (!dir.isEmpty()) h.grab(h.window(), dir + "/live-card-model-failed.png");
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  return apptest::runApplication(argc, argv, false, [] { return RUN_ALL_TESTS(); });
}

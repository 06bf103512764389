// The settings window in a real window on a private X server, over the real transcription service and a
// loopback model hub serving the generated speech models: a model downloaded with its progress, selected
// and deleted; a load cancelled; a failed download; the user's own repositories added and removed; an
// existing spoken file transcribed; the diagnostic log exported. Every view and Qt's own dialogs load;
// the file and folder dialogs are gone through with real pointer events (xdotool); a model placed by
// hand is found while the program runs; the window starts afresh each time it opens.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlProperty>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <functional>
#include <map>

#include "Sonarch/ModelNames.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"
#include "Tonwick/App/Application.hpp"
#include "Tonwick/App/UpdateController.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Diagnostics/EngineLogSink.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/SourceDiscovery/SourceDiscoveryService.hpp"
#include "Tonwick/Views/MainWindow/MainWindowModel.hpp"
#include "Tonwick/Views/Settings/SettingsModel.hpp"
#include "tests/Tonwick/App/AppHarness.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/SanitizerTime.hpp"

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

// Every item under `root` (popups included: they sit in the window's overlay).
void collectItems(QQuickItem* root, std::vector<QQuickItem*>& out) {
  if (!root) return;
  out.push_back(root);
  for (QQuickItem* child : root->childItems()) collectItems(child, out);
}

// The visible item of the settings window whose objectName starts with `prefix` and whose property
// `property` reads `value` (a dialog's file row, a dialog's button by its text).
QQuickItem* findItem(QQuickWindow* window, const QString& prefix, const char* property,
                     const QVariant& value) {
  std::vector<QQuickItem*> items;
  collectItems(window->contentItem(), items);
  for (QQuickItem* item : items)
    if (item->isVisible() && item->objectName().startsWith(prefix) && item->property(property) == value)
      return item;
  return nullptr;
}

// The file list of Qt's open dialog, whichever style drew it (the styles name a folder dialog's list
// differently).
QQuickItem* dialogList(const AppHarness& h) {
  QQuickItem* list = h.item("fileDialogListView");
  return list ? list : h.item("folderDialogListView");
}

// A button of Qt's dialog by its text (the dialog's buttons carry no names of ours).
QQuickItem* dialogButton(QQuickWindow* window, const QString& label) {
  std::vector<QQuickItem*> items;
  collectItems(window->contentItem(), items);
  for (QQuickItem* item : items)
    if (item->isVisible() && item->inherits("QQuickAbstractButton") &&
        item->property("text").toString() == label && item->parentItem() &&
        QString(item->parentItem()->metaObject()->className()).contains("DialogButtonBox"))
      return item;
  // The button box keeps its buttons in a list view's content item.
  for (QQuickItem* item : items)
    if (item->isVisible() && item->inherits("QQuickAbstractButton") &&
        item->property("text").toString() == label)
      return item;
  return nullptr;
}

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<Tonwick::TranscriptionService>(folders.options(hub.hub.endpoint()));
    service->setLanguage("en");
    harness = std::make_unique<AppHarness>(AppHarness::Options{.transcription = service.get()});
    AppHarness& h = *harness;
    ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2; }, testsupport::sanitizerScaled(15s)));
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
    harness->waitUntil([&] { return !harness->app().settingsModel().isLoadingModels(); },
                       testsupport::sanitizerScaled(20s));
    harness->settle(50ms);
    ASSERT_NE(harness->waitForItem(name, testsupport::sanitizerScaled(20s)), nullptr)
        << name.toStdString() << " does not show";
    // Once it shows, its page has to be laid out again before it sits where it is drawn.
    harness->waitUntil([&] { return !harness->app().settingsModel().isLoadingModels(); },
                       testsupport::sanitizerScaled(20s));
    harness->settle(200ms);
    QQuickItem* target = harness->waitForItem(name);
    ASSERT_NE(target, nullptr) << name.toStdString() << " went away";
    harness->click(target);
  }
  // A real pointer click (xdotool on the private X server) in the middle of the item.
  bool pointerClick(QQuickItem* target, int clicks = 1) {
    if (!target) return false;
    harness->settle(100ms);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    const bool done =
        harness->runHelper({"xdotool", "mousemove", "--window", std::to_string(target->window()->winId()),
                            std::to_string(int(centre.x())), std::to_string(int(centre.y())), "click",
                            "--repeat", std::to_string(clicks), "--delay", "120", "1"});
    harness->settle(200ms);
    return done;
  }
  // Closes the settings window with Escape and opens it again from the main window's gear.
  void reopen() {
    harness->settings()->requestActivate();
    QTest::keyClick(harness->settings(), Qt::Key_Escape);
    ASSERT_TRUE(harness->waitUntil([&] { return !harness->settings()->isVisible(); }));
    harness->app().openSettings();
    ASSERT_TRUE(harness->waitUntil([&] { return harness->settings()->isExposed(); }));
    harness->settle(200ms);
  }
  // Closes the settings window with Escape, as a person does, once it has the focus.
  void closeSettings() {
    harness->settings()->requestActivate();
    harness->waitUntil([&] { return harness->settings()->isActive(); }, testsupport::sanitizerScaled(3s));
    harness->settle(100ms);
    QTest::keyClick(harness->settings(), Qt::Key_Escape);
    ASSERT_TRUE(harness->waitUntil([&] { return !harness->settings()->isVisible(); }));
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
  ASSERT_TRUE(h.waitUntil([&] { return hub.hub.heldDownloads() > 0; }, testsupport::sanitizerScaled(20s)));
  EXPECT_TRUE(text(progress).endsWith("%")) << text(progress).toStdString();
  screenshot("settings-model-downloading");
  hub.hub.releaseDownloads();

  // Done: the row offers "Select"; selecting loads it and marks it.
  click("selectModel_tiny");
  ASSERT_TRUE(h.waitUntil([&] { return service->isModelLoaded() && service->selectedModel() == "tiny"; },
                          testsupport::sanitizerScaled(60s)));
  EXPECT_NE(h.waitForItem("modelMark_tiny_selected"), nullptr);
  EXPECT_EQ(h.item("selectModel_tiny"), nullptr) << "the selected model offers Select";
  EXPECT_TRUE(fs::exists(tinyFolder));
  screenshot("settings-model-selected");

  // Deleting the selected model keeps it selected, unloads it and offers the download again.
  click("deleteModel_tiny");
  EXPECT_NE(h.waitForItem("downloadModel_tiny", testsupport::sanitizerScaled(20s)), nullptr);
  EXPECT_NE(h.item("modelMark_tiny_selected"), nullptr);
  EXPECT_FALSE(service->isModelLoaded());
  EXPECT_EQ(service->selectedModel(), "tiny");
  EXPECT_FALSE(fs::exists(tinyFolder));
  EXPECT_EQ(h.item("modelError"), nullptr);

  // A model the hub does not have: the failure shows under the list and the window stays usable.
  click("downloadModel_base");
  QQuickItem* error = h.waitForItem("modelError", testsupport::sanitizerScaled(30s));
  ASSERT_NE(error, nullptr) << "no failure shown";
  EXPECT_TRUE(text(error).contains("base")) << text(error).toStdString();
  // Downloaded again, the selected model offers no Select, only its delete button.
  click("downloadModel_tiny");
  EXPECT_NE(h.waitForItem("deleteModel_tiny", testsupport::sanitizerScaled(60s)), nullptr);
  EXPECT_EQ(h.item("selectModel_tiny"), nullptr);
  EXPECT_EQ(h.item("modelError"), nullptr) << "a new download clears the old failure";
}

TEST_F(SettingsWindowTest, CancelStopsALoadAndItsDownloadAndNothingIsLeft) {
  AppHarness& h = *harness;
  service->setSelectedModel("large-v3_turbo");
  openTab("Transcription");
  // Another model's download runs meanwhile: the Cancel of the load leaves it alone.
  hub.hub.holdDownloads("openai_whisper-");
  std::optional<std::exception_ptr> tinyDownload;
  service->downloadModel("tiny", [&](std::exception_ptr e) { tinyDownload = e; });
  ASSERT_TRUE(h.waitUntil([&] { return hub.hub.heldDownloads() > 0; }, testsupport::sanitizerScaled(20s)));
  const int heldBefore = hub.hub.heldDownloads();
  bool loaded = true;
  bool answered = false;
  service->ensureModelLoaded([&](bool ok) {
    loaded = ok;
    answered = true;
  });
  QQuickItem* initializing = h.waitForItem("initializingText");
  ASSERT_NE(initializing, nullptr) << "no initializing row while loading";
  EXPECT_EQ(text(initializing), "Initializing large-v3_turbo...");
  ASSERT_TRUE(
      h.waitUntil([&] { return hub.hub.heldDownloads() > heldBefore; }, testsupport::sanitizerScaled(20s)));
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
  ASSERT_TRUE(h.waitUntil([&] { return answered && h.item("initializingRow") == nullptr; },
                          testsupport::sanitizerScaled(20s)));
  EXPECT_FALSE(loaded);
  EXPECT_EQ(service->state().kind, Tonwick::TranscriptionState::Kind::idle);
  EXPECT_FALSE(service->isModelLoaded());
  EXPECT_NE(h.waitForItem("downloadModel_large-v3_turbo"), nullptr)
      << QJsonDocument::fromVariant(h.app().settingsModel().modelRows()).toJson().toStdString()
      << h.app().settingsModel().isLoadingModels();
  // The partial download is gone.
  ASSERT_TRUE(h.waitUntil(
      [&] { return !fs::exists(modelsFolder() / catalogueFolder / "openai_whisper-large-v3_turbo"); }));
  EXPECT_EQ(service->downloadingVariant(), std::optional<std::string>("tiny"))
      << "the other download stopped";
  EXPECT_FALSE(tinyDownload.has_value());
  // A late release of the hub changes nothing for the cancelled load; the other download completes.
  hub.hub.releaseDownloads();
  ASSERT_TRUE(h.waitUntil([&] { return tinyDownload.has_value(); }, testsupport::sanitizerScaled(60s)));
  EXPECT_EQ(*tinyDownload, nullptr) << errorText(*tinyDownload);
  EXPECT_TRUE(fs::exists(modelsFolder() / catalogueFolder / "openai_whisper-tiny"));
  EXPECT_FALSE(fs::exists(modelsFolder() / catalogueFolder / "openai_whisper-large-v3_turbo"));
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
    h.waitUntil([&] { return !h.app().settingsModel().isAddingRepo(); }, testsupport::sanitizerScaled(20s));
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
      h.waitUntil([&] { return service->isModelLoaded() && service->selectedModel() == "my-variant"; },
                  testsupport::sanitizerScaled(60s)));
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
    ASSERT_EQ(speak.waitFor(testsupport::sanitizerScaled(30s)), 0);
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
  QQuickItem* success = h.waitForItem("fileSuccess", testsupport::sanitizerScaled(120s));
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
  QQuickItem* rename = h.waitForItem("clashRename", testsupport::sanitizerScaled(120s));
  ASSERT_NE(rename, nullptr) << "no clash dialog";
  screenshot("settings-clash-dialog");
  h.click(rename);
  ASSERT_TRUE(h.waitUntil([&] { return text(h.item("fileSuccess")) == "Saved: spoken interview (2).md"; }));
  EXPECT_TRUE(fs::exists(folders.root.path() / "spoken interview (2).md"));

  // An unreadable file: a clear error, and the button is usable again.
  const fs::path broken = folders.root.path() / "broken.wav";
  foundation::writeFileAtomically(broken, std::string_view("not audio at all"));
  h.app().settingsModel().transcribeFile(QString::fromStdString(broken.string()));
  QQuickItem* error = h.waitForItem("fileError", testsupport::sanitizerScaled(60s));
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
    ASSERT_TRUE(h.waitUntil([&] { return done; }, testsupport::sanitizerScaled(60s)));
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
  // Chosen now, it is refused; a folder that turned unusable after it was chosen fails the export.
  h.app().settingsModel().setOutputFolder(blocker + "/recordings");
  EXPECT_TRUE(h.app().settingsModel().outputError().startsWith("Recordings cannot be saved in"));
  h.app().manager().setOutputDirectoryPath((blocker + "/recordings").toStdString());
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
  ASSERT_TRUE(h.waitUntil([&] { return !h.app().settingsModel().isTranscribingFile(); },
                          testsupport::sanitizerScaled(60s)));
  ASSERT_EQ(service->stateName(), "error");  // the service's one state holds the file's failure
  EXPECT_EQ(main.liveStatusColour(), "secondary");
  EXPECT_EQ(main.liveStatusText(), "Click to download Small (~460 MB)");  // what a click would do

  h.settings()->requestActivate();
  QTest::keyClick(h.settings(), Qt::Key_Escape);
  ASSERT_TRUE(h.waitUntil([&] { return !h.settings()->isVisible(); }));
  QQuickItem* live = h.waitForItem("liveSwitch");
  ASSERT_NE(live, nullptr);
  h.click(live);
  ASSERT_TRUE(
      h.waitUntil([&] { return main.liveStatusColour() == "red"; }, testsupport::sanitizerScaled(60s)));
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
  EXPECT_TRUE(
      h.waitUntil([&] { return showsWhole(h.window()->contentItem()); }, testsupport::sanitizerScaled(5s)))
      << "no tool tip with the whole message";
  const QString dir = qEnvironmentVariable("TONWICK_SCREENSHOT_DIR");
  if (!dir.isEmpty()) h.grab(h.window(), dir + "/live-card-model-failed.png");
}

// The switch on, the model's load running (held at the hub) when a file transcription in the settings
// window joins it, and the load fails: the card shows its own failure in red and the switch goes off.
TEST_F(SettingsWindowTest, TheLiveCardShowsItsModelFailureWhenAFileSharesTheLoad) {
  AppHarness& h = *harness;
  auto& main = h.app().mainModel();
  service->setSelectedModel("small");  // not on the hub: its load fails once the hub answers
  hub.hub.stallRequests("/tree/main");
  closeSettings();
  QQuickItem* live = h.waitForItem("liveSwitch");
  ASSERT_TRUE(pointerClick(live));
  ASSERT_TRUE(h.waitUntil([&] { return hub.hub.stalledRequests() > 0; }, testsupport::sanitizerScaled(20s)))
      << "no load reached the hub";
  h.app().settingsModel().transcribeFile(
      QString::fromStdString((modelsFolder().parent_path() / "talk.wav").string()));
  ASSERT_TRUE(h.app().settingsModel().isTranscribingFile());
  hub.hub.releaseStalls();
  ASSERT_TRUE(h.waitUntil([&] { return !h.app().settingsModel().isTranscribingFile(); },
                          testsupport::sanitizerScaled(60s)));
  EXPECT_TRUE(
      h.waitUntil([&] { return main.liveStatusColour() == "red"; }, testsupport::sanitizerScaled(10s)))
      << main.liveStatusText().toStdString();
  EXPECT_TRUE(main.liveStatusText().startsWith("Impossibile caricare il modello: "))
      << main.liveStatusText().toStdString();
  EXPECT_TRUE(h.waitUntil([&] { return !main.liveTranscriptionEnabled(); })) << "the switch stayed on";
  EXPECT_FALSE(QQmlProperty::read(live, "checked").toBool());
  const QString dir = qEnvironmentVariable("TONWICK_SCREENSHOT_DIR");
  if (!dir.isEmpty()) h.grab(h.window(), dir + "/live-card-shared-load-failed.png");
}

// With no network and no model on disk, the card names the model a click downloads; the click's failed
// download says in plain words that the hub cannot be reached and where a model on disk is chosen.
TEST_F(SettingsWindowTest, TheLiveCardNamesTheDownloadAndSaysWhenThereIsNoNetwork) {
  AppHarness& h = *harness;
  auto& main = h.app().mainModel();
  hub.hub.server().stop();
  closeSettings();
  EXPECT_TRUE(h.waitUntil([&] { return main.liveStatusText() == "Click to download Large v3 Turbo (~1 GB)"; },
                          testsupport::sanitizerScaled(5s)))
      << main.liveStatusText().toStdString();
  ASSERT_TRUE(pointerClick(h.waitForItem("liveSwitch")));
  ASSERT_TRUE(
      h.waitUntil([&] { return main.liveStatusColour() == "red"; }, testsupport::sanitizerScaled(60s)));
  const QString message = main.liveStatusText();
  EXPECT_TRUE(message.startsWith("Impossibile caricare il modello: no connection to the model hub"))
      << message.toStdString();
  EXPECT_TRUE(message.contains("Settings, Transcription")) << message.toStdString();
  EXPECT_TRUE(h.waitUntil([&] { return !main.liveTranscriptionEnabled(); })) << "the switch stayed on";
  const QString dir = qEnvironmentVariable("TONWICK_SCREENSHOT_DIR");
  if (!dir.isEmpty()) h.grab(h.window(), dir + "/live-card-no-network.png");
}

// A model folder that breaks while the program runs shows as broken when the list is read again; its
// "Retry" offline says why it cannot download; once the folder is whole again, "Retry" loads it from
// disk.
TEST_F(SettingsWindowTest, AFolderThatBreaksIsShownAndRetryLoadsItOnceWhole) {
  AppHarness& h = *harness;
  std::exception_ptr error;
  ASSERT_TRUE(h.waitUntil([&] { return !service->modelList().isEmpty(); }));
  bool downloaded = false;
  service->downloadModel("tiny", [&](std::exception_ptr e) { error = e, downloaded = true; });
  ASSERT_TRUE(h.waitUntil([&] { return downloaded; }, testsupport::sanitizerScaled(60s)));
  ASSERT_FALSE(error) << errorText(error);
  service->setSelectedModel("tiny");
  const fs::path folder = modelsFolder() / catalogueFolder / "openai_whisper-tiny";
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"})  // the engine needs nothing online
    fs::copy_file(pipelinetest::tokenizerData / file, folder / file);
  const fs::path aside = folders.root.path() / "AudioEncoder.mlmodelc";
  hub.hub.server().stop();  // no network from here on
  fs::rename(folder / "AudioEncoder.mlmodelc", aside);

  openTab("Transcription");
  QQuickItem* retry = h.waitForItem("retryModel_tiny", testsupport::sanitizerScaled(10s));
  ASSERT_NE(retry, nullptr) << "the broken folder is not shown";
  EXPECT_TRUE(text(h.waitForItem("modelStateError_tiny")).contains("AudioEncoder"))
      << text(h.item("modelStateError_tiny")).toStdString();
  screenshot("settings-model-folder-broken");
  click("retryModel_tiny");
  QQuickItem* failure = h.waitForItem("modelError", testsupport::sanitizerScaled(60s));
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(text(failure).contains("no connection to the model hub")) << text(failure).toStdString();
  screenshot("settings-model-retry-offline");
  // The list read again after the failure still shows the broken folder; then the folder is put back.
  ASSERT_TRUE(h.waitUntil([&] { return !h.app().settingsModel().isLoadingModels(); },
                          testsupport::sanitizerScaled(20s)));
  h.settle(300ms);
  fs::rename(aside, folder / "AudioEncoder.mlmodelc");
  click("retryModel_tiny");
  ASSERT_TRUE(h.waitUntil([&] { return service->isModelLoaded(); }, testsupport::sanitizerScaled(60s)))
      << service->state().message;
  EXPECT_EQ(service->manager().loadedModelVariant(), "tiny");
  EXPECT_NE(h.waitForItem("modelMark_tiny_selected"), nullptr);
}

// The speaker models' "Download Now": "Downloading models..." with the button disabled while it runs;
// switching speaker identification off ends it within a second and leaves no error; offline, the error
// line says why; models placed by hand show as ready once the tab is shown again.
TEST_F(SettingsWindowTest, TheSpeakerModelsDownloadShowsItsStateEndsWhenSwitchedOffAndSaysWhyItFailed) {
  AppHarness& h = *harness;
  auto& settings = h.app().settingsModel();
  const fs::path diarization = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "small";
  ASSERT_TRUE(fs::exists(diarization)) << "build the modelgen_diarization target";
  hub.hub.addFolder(Sonarch::Repo(Sonarch::Repo::diarizer).remotePath(),
                    diarization / "speaker-diarization-coreml", "");
  hub.hub.stallRequests("Embedding.mlmodelc/");
  openTab("Transcription");
  click("diarizationSwitch");
  ASSERT_TRUE(h.waitUntil([&] { return service->isDiarizationEnabled(); }));
  EXPECT_EQ(text(h.waitForItem("diarizationStatus")), "Models will download on first use (~129 MB)");
  click("prepareDiarizationButton");
  ASSERT_TRUE(h.waitUntil([&] { return hub.hub.stalledRequests() > 0; }, testsupport::sanitizerScaled(30s)));
  EXPECT_EQ(text(h.item("diarizationStatus")), "Downloading models...");
  EXPECT_FALSE(QQmlProperty::read(h.item("prepareDiarizationButton"), "enabled").toBool());
  screenshot("settings-speakers-downloading");

  const auto bound = std::chrono::milliseconds(int(1000 * testsupport::sanitizerSlowdown));
  click("diarizationSwitch");
  EXPECT_TRUE(h.waitUntil(
      [&] { return !settings.isPreparingDiarization() && hub.hub.stalledRequests() == 0; }, bound + 500ms))
      << "the download goes on";
  hub.hub.releaseStalls();
  click("diarizationSwitch");
  EXPECT_TRUE(h.waitUntil(
      [&] { return text(h.item("diarizationStatus")) == "Models will download on first use (~129 MB)"; }));
  EXPECT_EQ(settings.diarizationError(), "") << "a stopped download is no failure";

  // Offline: the reason under the row.
  hub.hub.server().stop();
  Sonarch::DownloadUtils::setRetryPolicy(1, 0ms);
  const auto restore = qScopeGuard([] { Sonarch::DownloadUtils::setRetryPolicy(4, 60s); });
  click("prepareDiarizationButton");
  QQuickItem* error = h.waitForItem("diarizationError", testsupport::sanitizerScaled(60s));
  ASSERT_NE(error, nullptr) << "no error line";
  EXPECT_TRUE(text(error).contains("Couldn't connect")) << text(error).toStdString();
  EXPECT_TRUE(QQmlProperty::read(h.item("prepareDiarizationButton"), "enabled").toBool());
  screenshot("settings-speakers-download-failed");

  // Placed by hand (a fresh set where the cut download was): ready once the tab is shown again.
  fs::remove_all(folders.root.path() / "SonarchModels" / "speaker-diarization-coreml");
  fs::copy(diarization, folders.root.path() / "SonarchModels",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  openTab("Output");
  openTab("Transcription");
  EXPECT_TRUE(h.waitUntil([&] { return text(h.item("diarizationStatus")) == "Models ready"; }))
      << text(h.item("diarizationStatus")).toStdString();
  EXPECT_EQ(h.item("prepareDiarizationButton"), nullptr);
  EXPECT_EQ(h.item("diarizationError"), nullptr) << "the old failure still shows";
  screenshot("settings-speakers-placed-by-hand");
}

// A speaker-model set on disk with a file cut short (a copy that ran out of space, a sync that stopped)
// is not "Models ready": the row names the broken file, as the speech-model list does, and offers the
// download again; the whole set reads ready.
TEST_F(SettingsWindowTest, ASpeakerModelSetWithATruncatedFileNamesTheBrokenFile) {
  AppHarness& h = *harness;
  const fs::path diarization = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "small";
  ASSERT_TRUE(fs::exists(diarization)) << "build the modelgen_diarization target";
  const fs::path models = folders.root.path() / "SonarchModels";
  const fs::path set = models / "speaker-diarization-coreml";
  openTab("Transcription");
  click("diarizationSwitch");
  ASSERT_TRUE(h.waitUntil([&] { return service->isDiarizationEnabled(); }));
  struct Case {
    const char* name;
    const char* file;  // below the set's folder; empty: the set is whole
  };
  const Case cases[] = {
      {"the embedding network cut in half", "Embedding.mlmodelc/model.onnx"},
      {"the segmentation's description cut in half", "Segmentation.mlmodelc/coremldata.bin"},
      {"the PLDA parameters cut in half", "plda-parameters.json"},
      {"the whole set", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(set);
    fs::create_directories(models);
    fs::copy(diarization, models, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    if (*c.file) fs::resize_file(set / c.file, fs::file_size(set / c.file) / 2);
    // The list is read again when the tab shows.
    openTab("Output");
    openTab("Transcription");
    QString status;
    const QString expected = *c.file
                                 ? "Model file damaged at " + QString::fromStdString((set / c.file).string())
                                 : QString("Models ready");
    EXPECT_TRUE(h.waitUntil([&] { return (status = text(h.waitForItem("diarizationStatus"))) == expected; },
                            testsupport::sanitizerScaled(10s)))
        << status.toStdString();
    EXPECT_EQ(h.item("prepareDiarizationButton") != nullptr, *c.file != 0)
        << "a broken set offers no download, or a whole one offers one";
    if (std::string(c.file) == "Embedding.mlmodelc/model.onnx") {
      // The row in view, as a person scrolls to it.
      QQuickItem* row = h.item("diarizationStatus");
      for (QQuickItem* p = row ? row->parentItem() : nullptr; p; p = p->parentItem())
        if (p->inherits("QQuickFlickable"))
          if (auto* content = QQmlProperty::read(p, "contentItem").value<QQuickItem*>())
            QQmlProperty::write(p, "contentY",
                                std::clamp(row->mapToItem(content, QPointF(0, 0)).y() - p->height() / 2, 0.0,
                                           std::max(0.0, content->height() - p->height())));
      h.settle(200ms);
      screenshot("settings-speakers-file-broken");
    }
  }
}

// "Download Now" on a speaker-model set with a file cut short, clicked while the hub cannot be reached:
// the set stays as it was, every file of it (the cut one and a file of the user's beside the bundles), the
// row still names the broken file, and the line under it says why the download failed.
TEST_F(SettingsWindowTest, ADamagedSpeakerSetThatCannotBeFetchedAgainStaysAndTheCardSaysWhy) {
  AppHarness& h = *harness;
  const fs::path diarization = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "small";
  ASSERT_TRUE(fs::exists(diarization)) << "build the modelgen_diarization target";
  const fs::path models = folders.root.path() / "SonarchModels";
  const fs::path set = models / "speaker-diarization-coreml";
  fs::create_directories(models);
  fs::copy(diarization, models, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path cut = set / "Embedding.mlmodelc" / "model.onnx";
  fs::resize_file(cut, fs::file_size(cut) / 2);
  foundation::writeFileAtomically(set / "my notes.txt", std::string_view("mine"));
  const auto filesOfTheSet = [&] {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(set, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file())
        files[it->path().lexically_relative(set).generic_string()] = foundation::readFile(it->path());
    return files;
  };
  const auto before = filesOfTheSet();
  ASSERT_EQ(before.size(), 10u);
  hub.hub.server().stop();
  Sonarch::DownloadUtils::setRetryPolicy(1, 0ms);
  const auto restore = qScopeGuard([] { Sonarch::DownloadUtils::setRetryPolicy(4, 60s); });

  openTab("Transcription");
  click("diarizationSwitch");
  ASSERT_TRUE(h.waitUntil([&] { return service->isDiarizationEnabled(); }));
  const QString broken = "Model file damaged at " + QString::fromStdString(cut.string());
  EXPECT_TRUE(h.waitUntil([&] { return text(h.waitForItem("diarizationStatus")) == broken; },
                          testsupport::sanitizerScaled(10s)))
      << text(h.item("diarizationStatus")).toStdString();
  // The row in view, as a person scrolls to it, and the button pressed with the pointer.
  QQuickItem* row = h.item("diarizationStatus");
  for (QQuickItem* p = row ? row->parentItem() : nullptr; p; p = p->parentItem())
    if (p->inherits("QQuickFlickable"))
      if (auto* content = QQmlProperty::read(p, "contentItem").value<QQuickItem*>())
        QQmlProperty::write(p, "contentY",
                            std::clamp(row->mapToItem(content, QPointF(0, 0)).y() - p->height() / 2, 0.0,
                                       std::max(0.0, content->height() - p->height())));
  h.settle(200ms);
  ASSERT_TRUE(pointerClick(h.waitForItem("prepareDiarizationButton")));
  QQuickItem* error = h.waitForItem("diarizationError", testsupport::sanitizerScaled(60s));
  ASSERT_NE(error, nullptr) << "no error line";
  EXPECT_TRUE(h.waitUntil([&] { return !h.app().settingsModel().isPreparingDiarization(); },
                          testsupport::sanitizerScaled(60s)));
  EXPECT_TRUE(text(error).contains("Couldn't connect")) << text(error).toStdString();
  EXPECT_EQ(text(h.item("diarizationStatus")).toStdString(), broken.toStdString())
      << "the row no longer names the broken file";
  EXPECT_TRUE(filesOfTheSet() == before) << "the failed download changed or removed files of the set";
  h.settle(200ms);
  screenshot("settings-speakers-damaged-download-failed");
}

// "Download Now" on an incomplete speaker-model set (its embedding bundle missing) that holds the user's own
// segmentation graph (another size than the hub's) under the hub's name: the missing files are fetched,
// the user's graph is not written over but kept whole in "speaker-diarization-coreml.replaced" beside the
// set once the hub's graph has arrived, and the set is ready.
TEST_F(SettingsWindowTest, DownloadNowOnAnIncompleteSpeakerSetKeepsTheUsersFileThatIsInTheWay) {
  AppHarness& h = *harness;
  const fs::path diarization = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "small";
  ASSERT_TRUE(fs::exists(diarization)) << "build the modelgen_diarization target";
  hub.hub.addFolder(Sonarch::Repo(Sonarch::Repo::diarizer).remotePath(),
                    diarization / "speaker-diarization-coreml", "");
  const fs::path models = folders.root.path() / "SonarchModels";
  const fs::path set = models / "speaker-diarization-coreml";
  fs::create_directories(models);
  fs::copy(diarization, models, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove_all(set / "Embedding.mlmodelc");
  const fs::path graph = set / "Segmentation.mlmodelc" / "model.onnx";
  const std::string hubsGraph = foundation::readFile(graph);
  const std::string mine = "the user's own segmentation graph";
  foundation::writeFileAtomically(graph, std::string_view(mine));
  // The audio-ML engine's log goes into the session log, as the program has it.
  const auto previousSink = foundation::currentLogSink();
  Tonwick::EngineLogSink::install();
  const auto restoreSink = qScopeGuard([&] { foundation::setLogSink(previousSink); });

  openTab("Transcription");
  click("diarizationSwitch");
  ASSERT_TRUE(h.waitUntil([&] { return service->isDiarizationEnabled(); }));
  QQuickItem* row = h.waitForItem("diarizationStatus");
  for (QQuickItem* p = row ? row->parentItem() : nullptr; p; p = p->parentItem())
    if (p->inherits("QQuickFlickable"))
      if (auto* content = QQmlProperty::read(p, "contentItem").value<QQuickItem*>())
        QQmlProperty::write(p, "contentY",
                            std::clamp(row->mapToItem(content, QPointF(0, 0)).y() - p->height() / 2, 0.0,
                                       std::max(0.0, content->height() - p->height())));
  h.settle(200ms);
  ASSERT_TRUE(pointerClick(h.waitForItem("prepareDiarizationButton")));
  EXPECT_TRUE(h.waitUntil([&] { return text(h.item("diarizationStatus")) == "Models ready"; },
                          testsupport::sanitizerScaled(60s)))
      << text(h.item("diarizationStatus")).toStdString() << " / "
      << h.app().settingsModel().diarizationError().toStdString();
  const fs::path kept =
      models / "speaker-diarization-coreml.replaced" / "Segmentation.mlmodelc" / "model.onnx";
  EXPECT_EQ(fs::exists(kept) ? foundation::readFile(kept) : "(none)", mine)
      << "the user's file was written over";
  EXPECT_NE(
      Tonwick::SessionLogger::shared().exportLog().find("Kept " + graph.string() + " as " + kept.string()),
      std::string::npos)
      << "the session log does not say where the user's file is";
  EXPECT_EQ(foundation::readFile(graph), hubsGraph);
  EXPECT_TRUE(fs::exists(set / "Embedding.mlmodelc" / "model.onnx"));
}

// Every view of the application compiles with the QML modules at hand, and Qt's own file and folder
// dialogs (which list folders with Qt.labs.folderlistmodel) open: a missing module fails here, naming
// its Debian package, instead of taking the program down in front of a user.
TEST_F(SettingsWindowTest, EveryViewAndDialogLoads) {
  AppHarness& h = *harness;
  QQmlEngine& engine = h.app().engine();
  {
    QQmlComponent probe(&engine);
    probe.setData("import Qt.labs.folderlistmodel\nFolderListModel {}\n", QUrl("qrc:/probe.qml"));
    ASSERT_FALSE(probe.isError())
        << "Qt's file dialogs need the Debian package qml6-module-qt-labs-folderlistmodel: "
        << probe.errorString().toStdString();
  }
  int views = 0;
  QDirIterator files(":/Tonwick/Views", {"*.qml"}, QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString file = files.next();
    QQmlComponent component(&engine, QUrl("qrc" + file));
    EXPECT_FALSE(component.isError()) << file.toStdString() << ": " << component.errorString().toStdString();
    ++views;
  }
  EXPECT_GE(views, 15);
  // The dialogs the settings window shows, each opened as its button opens it, then closed.
  for (const char* name : {"audioDialog", "saveElsewhereDialog", "folderDialog"}) {
    SCOPED_TRACE(name);
    // The audio file dialog is made when it opens.
    if (std::string(name) == "audioDialog") QMetaObject::invokeMethod(h.settings(), "openAudioDialog");
    QObject* dialog = h.settings()->findChild<QObject*>(name);
    ASSERT_NE(dialog, nullptr);
    if (std::string(name) != "audioDialog")
      QMetaObject::invokeMethod(h.settings(), "openDialog", Q_ARG(QVariant, QVariant::fromValue(dialog)));
    EXPECT_TRUE(h.waitUntil([&] { return dialogList(h) != nullptr; })) << "the dialog did not open";
    EXPECT_EQ(QQmlProperty::read(h.settings(), "dialogProblem").toString(), "");
    QMetaObject::invokeMethod(dialog, "close");
    EXPECT_TRUE(h.waitUntil([&] { return dialogList(h) == nullptr; }));
  }
}

// A person transcribes a file: "Choose File..." opens the file dialog in the home folder, a double
// click enters the folder that holds the recording, a click picks it, and the transcript is written
// beside it.
TEST_F(SettingsWindowTest, AFileIsTranscribedThroughTheFileDialog) {
  ASSERT_TRUE(onPath("xdotool")) << "the Debian package xdotool is needed (pointer clicks)";
  AppHarness& h = *harness;
  service->setSelectedModel("tiny");
  h.app().settingsModel().setReveal([](const QString&) {});
  const fs::path home = folders.root.path() / "home";
  const fs::path talks = home / "Talks";
  fs::create_directories(talks);
  ScopedEnv homeVariable("HOME", home.string());
  const fs::path audio = talks / "talk.wav";
  {
    testsupport::ChildProcess speak({"espeak-ng", "-v", "en", "-w", audio.string(), "Hello from the dialog."},
                                    {}, false);
    ASSERT_EQ(speak.waitFor(testsupport::sanitizerScaled(30s)), 0)
        << "the Debian package espeak-ng is needed";
  }

  openTab("Transcription");
  ASSERT_TRUE(pointerClick(h.waitForItem("chooseFileButton")));
  QObject* dialog = h.settings()->findChild<QObject*>("audioDialog");
  ASSERT_TRUE(h.waitUntil([&] { return dialogList(h) != nullptr; })) << "no file dialog";
  EXPECT_EQ(QQmlProperty::read(dialog, "currentFolder").toUrl(),
            QUrl::fromLocalFile(QString::fromStdString(home.string())))
      << "the dialog does not open in the home folder";
  screenshot("settings-file-dialog");
  const QUrl talksUrl = QUrl::fromLocalFile(QString::fromStdString(talks.string()));
  QQuickItem* folderRow = nullptr;
  ASSERT_TRUE(h.waitUntil(
      [&] { return (folderRow = findItem(h.settings(), "fileDialogDelegate", "file", talksUrl)); }));
  ASSERT_TRUE(pointerClick(folderRow, 2));
  const QUrl audioUrl = QUrl::fromLocalFile(QString::fromStdString(audio.string()));
  QQuickItem* fileRow = nullptr;
  ASSERT_TRUE(h.waitUntil([&] {
    return (fileRow = findItem(h.settings(), "fileDialogDelegate", "file", audioUrl));
  })) << "the folder's files do not show";
  ASSERT_TRUE(pointerClick(fileRow));
  if (dialogList(h)) {
    ASSERT_TRUE(pointerClick(dialogButton(h.settings(), "Transcribe")));
  }
  QQuickItem* success = h.waitForItem("fileSuccess", testsupport::sanitizerScaled(120s));
  ASSERT_NE(success, nullptr) << text(h.item("fileError")).toStdString();
  EXPECT_EQ(text(success), "Saved: talk.md");
  EXPECT_TRUE(fs::exists(talks / "talk.md"));
  // The next choice opens where the last file was.
  EXPECT_EQ(h.app().settingsModel().audioFolderUrl(), talksUrl);
}

// Choosing again: the dialog opens anew, and what it returns is the row it highlights (or, with none
// highlighted, nothing can be chosen), never the file chosen the time before. A file that is no audio
// (text under an ".mp3" name) is named as such.
TEST_F(SettingsWindowTest, TheFileDialogTranscribesTheFileItHighlights) {
  ASSERT_TRUE(onPath("xdotool")) << "the Debian package xdotool is needed (pointer clicks)";
  AppHarness& h = *harness;
  service->setSelectedModel("tiny");
  h.app().settingsModel().setReveal([](const QString&) {});
  const fs::path home = folders.root.path() / "home";
  const fs::path talks = home / "Talks";
  fs::create_directories(talks);
  ScopedEnv homeVariable("HOME", home.string());
  for (const char* name : {"a-first.wav", "b-second.wav", "c-third.wav", "d-fourth.wav"})
    pipelinetest::writeWav(talks / name, pipelinetest::speechLike(2.0));
  foundation::writeFileAtomically(talks / "notes.mp3", std::string_view("These are notes, not sound.\n"));
  openTab("Transcription");
  const auto fileRow = [&](const fs::path& file) {
    QQuickItem* row = nullptr;
    h.waitUntil([&] {
      return (row = findItem(h.settings(), "fileDialogDelegate", "file",
                             QUrl::fromLocalFile(QString::fromStdString(file.string()))));
    });
    return row;
  };
  const auto openDialog = [&] {
    ASSERT_TRUE(pointerClick(h.waitForItem("chooseFileButton")));
    ASSERT_TRUE(h.waitUntil([&] { return dialogList(h) != nullptr; })) << "no file dialog";
  };
  // How each run ended: the success or error line, or the overwrite question (which names the file).
  Tonwick::SettingsModel& settings = h.app().settingsModel();
  QStringList outcomes;
  bool running = false;
  QObject::connect(&settings, &Tonwick::SettingsModel::fileChanged, [&] {
    if (settings.isTranscribingFile()) {
      running = true;
    } else if (running || settings.clashPending()) {
      running = false;
      outcomes << (settings.clashPending() ? settings.clashInformative()
                                           : settings.fileSuccess() + settings.fileError());
    }
  });
  const auto transcribed = [&]() -> QString {
    EXPECT_TRUE(h.waitUntil([&] { return !outcomes.isEmpty(); }, testsupport::sanitizerScaled(60s)))
        << "the run did not end";
    if (settings.clashPending()) settings.resolveClash("cancel");
    return outcomes.isEmpty() ? QString() : outcomes.takeFirst();
  };

  openDialog();
  ASSERT_TRUE(pointerClick(fileRow(talks), 2));
  ASSERT_TRUE(pointerClick(fileRow(talks / "b-second.wav")));
  ASSERT_TRUE(pointerClick(dialogButton(h.settings(), "Transcribe")));
  EXPECT_EQ(transcribed(), "Saved: b-second.md");

  // Again, pressing Transcribe at once: the file transcribed is the one highlighted.
  openDialog();
  ASSERT_NE(fileRow(talks / "d-fourth.wav"), nullptr) << "the dialog does not open in the last folder";
  screenshot("settings-file-dialog-again");
  QQuickItem* highlighted = findItem(h.settings(), "fileDialogDelegate", "highlighted", true);
  QQuickItem* transcribe = dialogButton(h.settings(), "Transcribe");
  ASSERT_NE(transcribe, nullptr);
  if (!transcribe->isEnabled()) {
    // Nothing chosen yet: the dialog returns nothing until a row is clicked.
    ASSERT_TRUE(pointerClick(dialogButton(h.settings(), "Cancel")));
  } else {
    ASSERT_NE(highlighted, nullptr) << "nothing is highlighted, yet Transcribe would return a file";
    const QString shown = QFileInfo(highlighted->property("file").toUrl().toLocalFile()).completeBaseName();
    ASSERT_TRUE(pointerClick(transcribe));
    const QString outcome = transcribed();
    EXPECT_TRUE(outcome.contains(shown + ".md"))
        << "highlighted " << shown.toStdString() << ", transcribed: " << outcome.toStdString();
  }
  ASSERT_TRUE(h.waitUntil([&] { return dialogList(h) == nullptr; }));

  // A row clicked is the file transcribed; text under an audio name is said to be no audio.
  openDialog();
  ASSERT_TRUE(pointerClick(fileRow(talks / "c-third.wav")));
  ASSERT_TRUE(pointerClick(dialogButton(h.settings(), "Transcribe")));
  EXPECT_EQ(transcribed(), "Saved: c-third.md");
  openDialog();
  ASSERT_TRUE(pointerClick(fileRow(talks / "notes.mp3")));
  ASSERT_TRUE(pointerClick(dialogButton(h.settings(), "Transcribe")));
  EXPECT_EQ(transcribed(), "\"notes.mp3\" is not audio Tonwick can read");
  screenshot("settings-file-not-audio");
}

// The recordings folder changed through the folder dialog: one where no file can be made is refused
// with the folder and the reason, and the setting stays; a usable one is stored and the next recording
// lands there.
TEST_F(SettingsWindowTest, TheOutputFolderIsChosenThroughTheFolderDialog) {
  ASSERT_TRUE(onPath("xdotool")) << "the Debian package xdotool is needed (pointer clicks)";
  AppHarness& h = *harness;
  const fs::path recordings = h.outputFolder().toStdString();
  fs::create_directories(recordings / "Interviews");
  fs::create_directory_symlink("/proc", recordings / "System");  // a folder that takes no files
  openTab("Output");
  QObject* dialog = h.settings()->findChild<QObject*>("folderDialog");
  auto choose = [&](const QString& name) {
    ASSERT_TRUE(pointerClick(h.waitForItem("chooseFolderButton")));
    ASSERT_TRUE(h.waitUntil([&] { return dialogList(h) != nullptr; })) << "no folder dialog";
    EXPECT_EQ(QQmlProperty::read(dialog, "currentFolder").toUrl(), QUrl::fromLocalFile(h.outputFolder()))
        << "the dialog does not open in the recordings folder";
    const QUrl target =
        QUrl::fromLocalFile(QString::fromStdString((recordings / name.toStdString()).string()));
    QQuickItem* row = nullptr;
    ASSERT_TRUE(
        h.waitUntil([&] { return (row = findItem(h.settings(), "folderDialogDelegate", "file", target)); }));
    ASSERT_TRUE(pointerClick(row));
    if (dialogList(h)) {
      ASSERT_TRUE(pointerClick(dialogButton(h.settings(), "Choose")));
    }
    ASSERT_TRUE(h.waitUntil([&] { return dialogList(h) == nullptr; }));
  };

  choose("System");
  QQuickItem* error = h.waitForItem("outputError");
  ASSERT_NE(error, nullptr) << "an unusable folder was taken";
  const QString system = QString::fromStdString((recordings / "System").string());
  EXPECT_TRUE(text(error).startsWith("Recordings cannot be saved in \"" + system + "\": "))
      << text(error).toStdString();
  EXPECT_EQ(text(h.item("outputPath")), h.outputFolder());
  EXPECT_EQ(QSettings(h.settingsFile(), QSettings::IniFormat).value("outputDirectory").toString(),
            h.outputFolder());
  screenshot("settings-output-refused");

  choose("Interviews");
  const QString interviews = QString::fromStdString((recordings / "Interviews").string());
  ASSERT_TRUE(h.waitUntil([&] { return text(h.item("outputPath")) == interviews; }));
  EXPECT_EQ(h.item("outputError"), nullptr);
  EXPECT_EQ(QSettings(h.settingsFile(), QSettings::IniFormat).value("outputDirectory").toString(),
            interviews);

  // The template typed in the field names the recording.
  ASSERT_TRUE(pointerClick(h.waitForItem("templateField")));
  ASSERT_TRUE(h.runHelper({"xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace", "type", "--delay",
                           "20", "Talk {source} {date}"}));
  ASSERT_TRUE(h.waitUntil([&] { return h.app().manager().filenameTemplate() == "Talk {source} {date}"; }))
      << h.app().manager().filenameTemplate();
  const QString date = QDate::currentDate().toString("yyyy-MM-dd");
  EXPECT_EQ(text(h.item("exampleName")), "Example: Talk Rhythmbox " + date + ".wav");

  // The next recording is saved there, named by the template.
  auto player =
      h.server()->playTone({.applicationName = "Folder Player", .applicationId = "org.test.folder"});
  ASSERT_TRUE(h.waitUntil([&] { return !h.app().sources().applications().empty(); },
                          testsupport::sanitizerScaled(15s)));
  h.app().mainModel().chooseSource("app-org.test.folder");
  h.app().manager().startRecording();
  ASSERT_TRUE(h.waitUntil([&] { return h.app().manager().isRecording(); }));
  h.settle(800ms);
  h.app().manager().stopRecording();
  ASSERT_TRUE(
      h.waitUntil([&] { return !h.app().manager().isRecording(); }, testsupport::sanitizerScaled(20s)));
  EXPECT_EQ(QDir(interviews).entryList(QDir::Files), QStringList{"Talk Folder Player " + date + ".wav"});
}

// A speech model folder placed by hand under the download folder while the program runs, with no
// network: the list finds it when the tab is shown again, it is selected and loads, and the header
// names it.
TEST_F(SettingsWindowTest, AModelPlacedByHandIsFoundWhileTheProgramRuns) {
  AppHarness& h = *harness;
  openTab("Transcription");
  ASSERT_NE(h.waitForItem("downloadModel_tiny"), nullptr);
  hub.hub.server().stop();  // no network from here on
  const fs::path placed = modelsFolder() / catalogueFolder / "openai_whisper-tiny";
  pipelinetest::assembleModelFolder(placed, "speech");
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
    fs::copy_file(pipelinetest::tokenizerData / file, placed / file);

  openTab("Output");
  openTab("Transcription");
  click("selectModel_tiny");
  ASSERT_TRUE(h.waitUntil([&] { return service->isModelLoaded() && service->selectedModel() == "tiny"; },
                          testsupport::sanitizerScaled(60s)))
      << text(h.item("modelError")).toStdString();
  EXPECT_NE(h.waitForItem("modelMark_tiny_selected"), nullptr);
  EXPECT_EQ(text(h.waitForItem("activeModelName")), "Tiny");
  // The language picker shows the stored language (English here).
  EXPECT_EQ(QQmlProperty::read(h.waitForItem("languagePicker"), "displayText").toString(), "English");
  EXPECT_TRUE(fs::exists(placed / "TextDecoder.mlmodelc"));
  screenshot("settings-model-placed-by-hand");
}

// The delete button of a downloaded model whose folder also holds a file of the user's: the files the
// download put there go, the user's file stays and so does the folder around it; the row offers the
// download again.
TEST_F(SettingsWindowTest, TheDeleteButtonKeepsTheUsersFileInTheModelFolder) {
  AppHarness& h = *harness;
  openTab("Transcription");
  const fs::path folder = modelsFolder() / catalogueFolder / "openai_whisper-tiny";
  click("downloadModel_tiny");
  ASSERT_NE(h.waitForItem("deleteModel_tiny", testsupport::sanitizerScaled(60s)), nullptr)
      << "the download did not end";
  foundation::writeFileAtomically(folder / "my notes.txt", std::string_view("mine"));
  ASSERT_TRUE(pointerClick(h.waitForItem("deleteModel_tiny")));
  ASSERT_NE(h.waitForItem("downloadModel_tiny", testsupport::sanitizerScaled(20s)), nullptr)
      << "the row does not offer the download";
  std::vector<std::string> left;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) left.push_back(it->path().lexically_relative(folder).generic_string());
  EXPECT_EQ(left, std::vector<std::string>{"my notes.txt"})
      << "the delete removed the user's file, or left a file of the model";
  EXPECT_EQ(fs::exists(folder / "my notes.txt") ? foundation::readFile(folder / "my notes.txt") : "", "mine");
  EXPECT_EQ(h.item("modelError"), nullptr);
  const QString note = text(h.waitForItem("deleteNote_tiny"));
  EXPECT_TRUE(note.contains("\"my notes.txt\"") && note.contains(QString::fromStdString(folder.string())))
      << "the row does not say what stayed and where: " << note.toStdString();
  screenshot("settings-model-deleted-users-file-kept");
}

// A model placed by hand that lacks a bundle and holds the user's own encoder graph (another size than the
// hub's) under the hub's name: its Download keeps the user's file as "model.onnx (yours)", and the row says
// so, with the folder, which "Show in File Manager" shows.
TEST_F(SettingsWindowTest, TheRowSaysWhereTheUsersFileInTheWayOfADownloadWasKept) {
  AppHarness& h = *harness;
  QStringList revealed;
  h.app().settingsModel().setReveal([&](const QString& path) { revealed << path; });
  const fs::path folder = modelsFolder() / catalogueFolder / "openai_whisper-tiny";
  pipelinetest::assembleModelFolder(folder, "speech");
  fs::remove_all(folder / "MelSpectrogram.mlmodelc");
  const fs::path bundle = folder / "AudioEncoder.mlmodelc";
  foundation::writeFileAtomically(bundle / "model.onnx", std::string_view("the user's own encoder graph"));
  openTab("Transcription");
  click("downloadModel_tiny");
  ASSERT_NE(h.waitForItem("deleteModel_tiny", 60s), nullptr) << "the download did not end";
  ASSERT_EQ(foundation::readFile(bundle / "model.onnx (yours)"), "the user's own encoder graph");
  QQuickItem* note = h.waitForItem("keptAsideNote_tiny", 20s);
  ASSERT_NE(note, nullptr) << "the row does not say that the user's file was kept aside";
  EXPECT_EQ(text(note), "Your \"model.onnx\" was kept as \"model.onnx (yours)\" in " +
                            QString::fromStdString(bundle.string()));
  screenshot("settings-model-users-file-kept-aside");
  ASSERT_TRUE(pointerClick(h.waitForItem("showModelFolder_tiny")));
  EXPECT_EQ(revealed, QStringList{QString::fromStdString(bundle.string())});
}

// Closed and opened again, the window starts on its first tab with every tab renewed: the list read
// again, "Export Log..." enabled once the log has entries, the template back to its default, the
// example following the current format and clock, old messages gone.
TEST_F(SettingsWindowTest, TheWindowStartsAfreshEachTimeItOpens) {
  AppHarness& h = *harness;
  auto& logger = Tonwick::SessionLogger::shared();
  openTab("Advanced");
  QQuickItem* exportButton = h.waitForItem("exportLogButton");
  ASSERT_NE(exportButton, nullptr);
  // Run alone (as ctest runs it) nothing has been logged yet; after other tests the log has entries.
  EXPECT_EQ(QQmlProperty::read(exportButton, "enabled").toBool(), logger.hasEntries());
  openTab("Output");
  h.app().settingsModel().setFilenameTemplate("Talk {source} {preset}");
  h.app().settingsModel().setOutputFolder("/proc");
  ASSERT_NE(h.waitForItem("outputError"), nullptr);
  EXPECT_EQ(text(h.item("exampleName")), "Example: Talk Rhythmbox Professional.wav");
  h.settings()->setProperty("currentTab", 3);

  // A recording's session fills the log while the window is closed; the preset changes elsewhere.
  logger.startSession();
  logger.log(Tonwick::LogLevel::info, "Recording", "A session line");
  h.app().manager().setSelectedPresetRaw("compressed");
  reopen();
  EXPECT_EQ(h.settings()->property("currentTab").toInt(), 0) << "the window did not open on Quality";
  EXPECT_NE(h.waitForItem("presetCheck_compressed"), nullptr) << "the chosen card has no check mark";
  EXPECT_EQ(h.item("presetCheck_music"), nullptr);
  EXPECT_EQ(text(h.waitForItem("summaryTitle")), "Current Settings");
  EXPECT_EQ(text(h.item("badge_2")), "16-bit");
  openTab("Output");
  h.app().settingsModel().setFilenameTemplate("Recording {date} {time}");
  EXPECT_EQ(text(h.waitForItem("templateField")), "Recording {date} {time}");
  EXPECT_EQ(h.item("outputError"), nullptr) << "the refusal of the last opening is still shown";
  const QString date = QDate::currentDate().toString("yyyy-MM-dd");
  EXPECT_TRUE(text(h.item("exampleName")).startsWith("Example: Recording " + date + " "));
  EXPECT_TRUE(text(h.item("exampleName")).endsWith(".m4a")) << text(h.item("exampleName")).toStdString();
  openTab("Advanced");
  EXPECT_TRUE(h.waitUntil([&] { return QQmlProperty::read(h.item("exportLogButton"), "enabled").toBool(); }))
      << "Export Log... stays disabled although the log has entries";

  // The About and Updates tabs show what they promise.
  openTab("About");
  EXPECT_EQ(text(h.waitForItem("developerName")), "The Tonwick Project");
  EXPECT_EQ(text(h.item("copyrightLine")),
            "© " + QString::number(QDate::currentDate().year()) + " The Tonwick Project");
  EXPECT_NE(h.item("donateCoffee"), nullptr);
  EXPECT_NE(h.item("donatePayPal"), nullptr);
  screenshot("settings-about");
  openTab("Updates");
  EXPECT_EQ(text(h.waitForItem("versionTitle")), "Tonwick 0.1.0");
  EXPECT_TRUE(text(h.item("buildLine")).startsWith("Build ")) << text(h.item("buildLine")).toStdString();

  // A stored preset that names none shows as Music; clicking Music stores it.
  h.app().manager().setSelectedPresetRaw("garbage");
  reopen();
  EXPECT_NE(h.waitForItem("presetCheck_music"), nullptr);
  h.click(h.waitForItem("presetCard_music"));
  EXPECT_EQ(h.app().manager().selectedPresetRaw(), "music");
}

namespace {

// A model placed by hand before the program starts, nothing chosen yet.
class HandPlacedModelTest : public SettingsWindowTest {
 protected:
  void SetUp() override {
    const fs::path placed = folders.modelsDirectory() / catalogueFolder / "openai_whisper-tiny";
    pipelinetest::assembleModelFolder(placed, "speech");
    for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
      fs::copy_file(pipelinetest::tokenizerData / file, placed / file);
    SettingsWindowTest::SetUp();
  }
};

}  // namespace

// The card says a click loads the model on disk (not a download of the default), and the click does,
// with no network.
TEST_F(HandPlacedModelTest, TheLiveCardLoadsTheModelOnDisk) {
  AppHarness& h = *harness;
  auto& main = h.app().mainModel();
  hub.hub.server().stop();
  closeSettings();
  EXPECT_TRUE(h.waitUntil([&] { return main.liveStatusText() == "Click to load Tiny"; },
                          testsupport::sanitizerScaled(5s)))
      << main.liveStatusText().toStdString();
  const QString dir = qEnvironmentVariable("TONWICK_SCREENSHOT_DIR");
  if (!dir.isEmpty()) h.grab(h.window(), dir + "/live-card-click-to-load.png");
  ASSERT_TRUE(pointerClick(h.waitForItem("liveSwitch")));
  ASSERT_TRUE(h.waitUntil([&] { return service->isModelLoaded(); }, testsupport::sanitizerScaled(60s)))
      << main.liveStatusText().toStdString();
  EXPECT_EQ(service->selectedModel(), "tiny");
  EXPECT_EQ(main.liveStatusText(), "Ready");
  EXPECT_TRUE(main.liveTranscriptionEnabled());
}

// The delete button of a model placed by hand deletes none of its files: this program did not put them
// there. The row still offers it, and says what stayed and where.
TEST_F(HandPlacedModelTest, TheDeleteButtonLeavesAModelPlacedByHand) {
  AppHarness& h = *harness;
  const fs::path placed = folders.modelsDirectory() / catalogueFolder / "openai_whisper-tiny";
  std::map<std::string, std::string> before;
  for (const auto& entry : fs::recursive_directory_iterator(placed))
    if (entry.is_regular_file())
      before[entry.path().lexically_relative(placed).generic_string()] = foundation::readFile(entry.path());
  openTab("Transcription");
  ASSERT_TRUE(pointerClick(h.waitForItem("deleteModel_tiny", testsupport::sanitizerScaled(20s))));
  ASSERT_TRUE(h.waitUntil([&] { return !h.app().settingsModel().isLoadingModels(); },
                          testsupport::sanitizerScaled(20s)));
  h.settle(500ms);
  std::map<std::string, std::string> after;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(placed, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file())
      after[it->path().lexically_relative(placed).generic_string()] = foundation::readFile(it->path());
  EXPECT_TRUE(after == before) << "the delete removed or changed files placed by hand: " << after.size()
                               << " of " << before.size() << " left";
  const auto state = [&] {
    for (const QVariant& row : h.app().settingsModel().modelRows())
      if (row.toMap().value("variant").toString() == "tiny") return row.toMap().value("state").toString();
    return QString();
  };
  EXPECT_EQ(state().toStdString(), "downloaded") << "the row no longer offers the model";
  // The window says that nothing went, and where the model stays; the folder can be shown from there.
  QQuickItem* note = h.waitForItem("deleteNote_tiny", 5s);
  ASSERT_NE(note, nullptr) << "the click on delete changed nothing the window shows";
  EXPECT_EQ(text(note), "Nothing was deleted: Tonwick did not download the " +
                            QString::number(before.size()) + " files of Tiny. They stay in " +
                            QString::fromStdString(placed.string()));
  screenshot("settings-model-delete-kept-by-hand");
  QStringList revealed;
  h.app().settingsModel().setReveal([&](const QString& path) { revealed << path; });
  ASSERT_TRUE(pointerClick(h.waitForItem("showModelFolder_tiny")));
  EXPECT_EQ(revealed, QStringList{QString::fromStdString(placed.string())});
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  return apptest::runApplication(argc, argv, false, [] { return RUN_ALL_TESTS(); });
}

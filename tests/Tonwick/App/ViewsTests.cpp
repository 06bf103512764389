// The QML views offscreen: every screen and sheet loads without a QML warning, the icons the views name
// exist, and the floating bar follows live transcription's height rule on a real (offscreen) window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDirIterator>
#include <QQmlProperty>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/SourceDiscovery/SourceDiscoveryService.hpp"
#include "Tonwick/Services/Transcription/TranscriptionService.hpp"
#include "Tonwick/Views/IconMap.hpp"
#include "Tonwick/Views/MainWindow/MainWindowModel.hpp"
#include "Tonwick/Views/Permissions/OnboardingModel.hpp"
#include "Tonwick/Views/RecordingBar/RecordingUIController.hpp"
#include "Tonwick/Views/Settings/SettingsModel.hpp"
#include "tests/Tonwick/App/AppHarness.hpp"
#include "tests/Tonwick/App/FakeTranscription.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace std::chrono_literals;
using apptest::AppHarness;

namespace {

// Qt can call the message handler from any thread, so collect and takeWarnings touch the shared
// list only under this mutex.
std::mutex warningsMutex;
QStringList warnings;

// Installed in main for the whole run. It drops debug and info messages and keeps warnings and
// worse, each prefixed with the source file when Qt supplies one. When context.file is null the
// prefix is empty, so takeWarnings keeps such a message only if its own text names a .qml file, a
// qrc: URL or QML.
void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  const QString where = context.file ? QString::fromUtf8(context.file) : QString();
  std::lock_guard lock(warningsMutex);
  warnings << (where + ": " + message);
}

// Returns only the QML-related messages but clears the whole list. A test therefore calls it once
// at the start to drop what earlier tests left, and once at the end to read only its own messages.
QStringList takeWarnings() {
  std::lock_guard lock(warningsMutex);
  QStringList qml;
  for (const auto& w : warnings)
    if (w.contains(".qml") || w.contains("qrc:") || w.contains("QML")) qml << w;
  warnings.clear();
  return qml;
}

// An ASSERT failure here returns from this helper, not from the calling test; the test goes on
// without opening the popup. The 200 ms settle gives the popup time to build its contents, so any
// warnings they raise are logged before it closes.
void openPopup(AppHarness& h, const char* property) {
  QObject* popup = qvariant_cast<QObject*>(h.window()->property(property));
  ASSERT_NE(popup, nullptr) << property;
  QMetaObject::invokeMethod(popup, "open");
  h.settle(200ms);
  QMetaObject::invokeMethod(popup, "close");
  h.settle(100ms);
}

}  // namespace

// Each harness lives in its own block, so its application is torn down before the next starts.
// Warnings raised during teardown are collected too, before the final check.
TEST(Views, EveryScreenLoadsWithoutWarnings) {
  takeWarnings();
  apptest::FakeTranscription transcription;
  {
    AppHarness h({.transcription = &transcription});
    ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2; }, testsupport::sanitizerScaled(15s)));
    ASSERT_NE(h.waitForItem("mainView"), nullptr);
    h.app().mainModel().chooseSource("system-audio");
    h.app().manager().setMicrophoneEnabled(true);
    transcription.setLive(true);
    transcription.set("transcribing", "Hello there");
    h.click(h.waitForItem("sourcePickerButton"));
    ASSERT_NE(h.waitForItem("sourceRow_system-audio"), nullptr);
    openPopup(h, "supportSheet");
    openPopup(h, "settingsSheet");
    h.app().manager().startRecording();  // no file can be in the way: the real start
    // The empty id clears the choice while the recording runs. The recording UI that follows is
    // then shown with no source chosen.
    h.app().mainModel().chooseSource("");
    h.app().uiController().beginRecordingUI();
    h.settle(300ms);
    h.app().uiController().endRecordingUI();
    h.app().manager().stopRecording();
    h.waitUntil([&] { return !h.app().manager().isRecording(); }, testsupport::sanitizerScaled(20s));
  }
  {
    // Without a sound server the application stops at gate 1, where the guide's permission card is
    // the screen to load.
    AppHarness h({.soundServer = false});
    ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 1; }, testsupport::sanitizerScaled(15s)));
    ASSERT_NE(h.waitForItem("permissionCard"), nullptr);
    h.settle(200ms);
  }
  const QStringList found = takeWarnings();
  EXPECT_TRUE(found.isEmpty()) << found.join("\n").toStdString();
}

// Starting with nothing selected fails. The alert must show exactly lastErrorText, and its Ok
// button must both remove the alert and clear lastError.
TEST(Views, TheErrorAlertShowsTheManagersText) {
  AppHarness h;
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2; }, testsupport::sanitizerScaled(15s)));
  h.app().manager().startRecording();  // nothing selected
  QQuickItem* text = h.waitForItem("errorText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(QQmlProperty::read(text, "text").toString(), h.app().manager().lastErrorText());
  h.click(h.waitForItem("errorOkButton"));
  EXPECT_TRUE(h.waitUntil([&] { return h.item("errorText") == nullptr; }));
  EXPECT_FALSE(h.app().manager().lastError());
}

// Every QML file under the resource folder is scanned for theme.icon("…") and theme.iconUrl("…")
// calls whose argument is lowercase letters and hyphens. For example,
// theme.iconUrl("speaker-muted") captures speaker-muted, which IconMap::hasIcon must then accept.
TEST(Views, IconsNamedByTheViewsExist) {
  QDirIterator files(":/Tonwick/Views", {"*.qml"}, QDir::Files, QDirIterator::Subdirectories);
  const QRegularExpression named(R"(theme\.icon(?:Url)?\("([a-z-]+)\")");
  int checked = 0;
  while (files.hasNext()) {
    QFile file(files.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    auto matches = named.globalMatch(QString::fromUtf8(file.readAll()));
    while (matches.hasNext()) {
      const QString key = matches.next().captured(1);
      EXPECT_TRUE(Tonwick::IconMap::hasIcon(key))
          << key.toStdString() << " in " << file.fileName().toStdString();
      ++checked;
    }
  }
  // Without this check, a wrong resource path or a pattern that matched nothing would make the
  // loop above pass with zero icons checked.
  EXPECT_GT(checked, 0);
  // IconMap::key maps both symbol names and keys to keys: a key maps to itself, and an unknown
  // symbol falls back to "app".
  struct Case {
    const char *symbol, *key;
  } cases[] = {
      {"mic.fill", "microphone"}, {"microphone", "microphone"},      {"speaker.wave.3.fill", "speaker"},
      {"speaker", "speaker"},     {"music.note", "music"},           {"no.such.symbol", "app"},
      {"display", "display"},     {"speaker-muted", "speaker-muted"}};
  for (const auto& c : cases) EXPECT_EQ(Tonwick::IconMap::key(c.symbol), c.key) << c.symbol;
}

// With live transcription the bar is 120 px tall, and without it 50 px. Its y stays at the first
// top both ways, so it grows and shrinks at its bottom edge only.
TEST(Views, FloatingBarHeightFollowsLiveTranscription) {
  apptest::FakeTranscription transcription;
  transcription.setLive(true);
  AppHarness h({.transcription = &transcription});
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2; }, testsupport::sanitizerScaled(15s)));
  auto& ui = h.app().uiController();
  ui.beginRecordingUI();
  ASSERT_TRUE(h.waitUntil([&] { return h.bar()->isVisible(); }));
  EXPECT_EQ(h.bar()->height(), 120);
  const int top = h.bar()->y();
  transcription.setLive(false);
  EXPECT_TRUE(h.waitUntil([&] { return h.bar()->height() == 50; }));
  EXPECT_EQ(h.bar()->y(), top);
  transcription.setLive(true);
  EXPECT_TRUE(h.waitUntil([&] { return h.bar()->height() == 120; }));
  EXPECT_EQ(h.bar()->y(), top);
  // Modes: the tray menu's check marks follow.
  ui.switchDisplayMode(static_cast<int>(Tonwick::RecordingDisplayMode::hidden));
  // Hidden mode hides both the bar and the main window.
  EXPECT_FALSE(h.bar()->isVisible());
  EXPECT_FALSE(h.window()->isVisible());
  // The menu is refreshed explicitly before its actions are read, so the check marks reflect the
  // mode just set. Seven actions are expected: index 6 is checked for hidden, index 4 is not, and
  // index 0 carries the timer text.
  ui.tray().updateMenu();
  const auto actions = ui.tray().menu()->actions();
  ASSERT_EQ(actions.size(), 7);
  EXPECT_TRUE(actions[6]->isChecked());
  EXPECT_FALSE(actions[4]->isChecked());
  EXPECT_EQ(actions[0]->text(), "Recording: 00:00");
  // Reopening from hidden brings the main window back and switches the chrome's mode to
  // mainWindow.
  ui.reopen();  // a second start while everything is hidden
  EXPECT_TRUE(h.window()->isVisible());
  EXPECT_EQ(ui.chrome().mode(), Tonwick::RecordingDisplayMode::mainWindow);
  ui.endRecordingUI();
  EXPECT_FALSE(ui.tray().isShown());
}

// A stop that lands before the chrome's hand-over must cancel it. No bar and no tray item may
// appear afterwards, and the main window stays.
TEST(Views, HandOverIsDroppedWhenTheRecordingEndsWithinIt) {
  AppHarness h;
  auto player = h.server()->playTone({.applicationName = "Brief", .applicationId = "org.test.brief"});
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2; }, testsupport::sanitizerScaled(15s)));
  ASSERT_TRUE(h.waitUntil([&] { return !h.app().sources().applications().empty(); },
                          testsupport::sanitizerScaled(15s)));
  h.app().mainModel().chooseSource("app-org.test.brief");
  h.app().manager().startRecording();
  ASSERT_TRUE(h.waitUntil([&] { return h.app().manager().isRecording(); }));
  h.app().manager().stopRecording();  // within the 0.15 s before the chrome takes over
  ASSERT_TRUE(
      h.waitUntil([&] { return !h.app().manager().isRecording(); }, testsupport::sanitizerScaled(20s)));
  // The 400 ms settle is well past the 0.15 s hand-over, so a hand-over left pending would have
  // fired by now.
  h.settle(400ms);
  EXPECT_FALSE(h.bar()->isVisible());
  EXPECT_FALSE(h.app().uiController().tray().isShown());
  EXPECT_TRUE(h.window()->isVisible());
}

TEST(Views, TheWindowReadsTheLiveTranscriptionService) {
  QTemporaryDir dir;
  Tonwick::TranscriptionService::Options options;
  // The settings, models and documents all live in a temporary folder, so nothing the service
  // stores outlives the test.
  options.settings = std::make_shared<QSettings>(dir.filePath("Tonwick.conf"), QSettings::IniFormat);
  options.modelsDirectory = dir.filePath("models").toStdString();
  options.hubEndpoint = "http://127.0.0.1:1";  // nothing is downloaded here
  options.documentsDirectory = dir.path().toStdString();
  options.diarizationModelsDirectory = dir.filePath("diarization").toStdString();
  auto service = std::make_shared<Tonwick::TranscriptionService>(options);
  AppHarness h({.transcription = service.get()});
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2; }, testsupport::sanitizerScaled(15s)));
  auto& model = h.app().mainModel();
  // Transcription is available but not yet enabled, so the status text is the download prompt. The
  // QML label below must show the same text.
  EXPECT_TRUE(model.transcriptionAvailable());
  EXPECT_FALSE(model.liveTranscriptionEnabled());
  EXPECT_EQ(model.liveStatusText(), "Click to download Large v3 Turbo (~1 GB)");  // what a click does
  EXPECT_EQ(model.transcriptText(), "Waiting for speech...");
  QQuickItem* status = h.waitForItem("liveStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(QQmlProperty::read(status, "text").toString(), "Click to download Large v3 Turbo (~1 GB)");
}

// What the window and the bar say when a recording's live transcription did not start, while its
// speakers are labelled, and when it was saved without them.
TEST(Views, TheWindowSaysWhyARecordingHasNoLiveTranscriptOrNoSpeakers) {
  // Live transcription is on and a file's words are pending, so the notices below must override
  // those words rather than be shown beside them.
  apptest::FakeTranscription transcription;
  transcription.setLive(true);
  transcription.set("transcribing", "words of a file");
  AppHarness h({.transcription = &transcription});
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2; }, testsupport::sanitizerScaled(15s)));
  auto& model = h.app().mainModel();
  const QString refused = "Trascrizione di un file in corso: la trascrizione dal vivo non è partita";
  // setNotices takes a refusal text, then a speaker state, then a reason. With a refusal set, the
  // status turns red and the transcript becomes the "Error: " line.
  transcription.setNotices(refused);
  EXPECT_EQ(model.liveStatusText(), refused);
  EXPECT_EQ(model.liveStatusColour(), "red");
  EXPECT_EQ(model.transcriptText(), "Error: " + refused);  // not the file's words
  QQuickItem* status = h.waitForItem("liveStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(h.waitUntil([&] { return QQmlProperty::read(status, "text").toString() == refused; }));

  // With the refusal cleared, only the speaker state drives the texts. "labelling" and "labelled"
  // both give a plain "Recording saved", while "withoutSpeakers" appends its reason. Once
  // labelled, the pending file words show again.
  transcription.setNotices({}, "labelling");
  EXPECT_EQ(model.transcriptText(), "Labelling speakers...");
  EXPECT_EQ(model.savedFileText(), "Recording saved");
  transcription.setNotices({}, "withoutSpeakers",
                           "the speaker models are not downloaded (Settings, Transcription)");
  EXPECT_EQ(
      model.savedFileText(),
      "Recording saved without speakers: the speaker models are not downloaded (Settings, Transcription)");
  transcription.setNotices({}, "labelled");
  EXPECT_EQ(model.savedFileText(), "Recording saved");
  EXPECT_EQ(model.transcriptText(), "words of a file");
}

// The settings window over the real transcription service: every tab (the speaker settings shown)
// loads without a QML warning, and the window closes by its button and by Escape.
TEST(Views, SettingsWindowShowsEveryTabAndCloses) {
  QTemporaryDir dir;
  Tonwick::TranscriptionService::Options options;
  options.settings = std::make_shared<QSettings>(dir.filePath("Tonwick.conf"), QSettings::IniFormat);
  options.modelsDirectory = dir.filePath("models").toStdString();
  options.hubEndpoint = "http://127.0.0.1:1";
  options.documentsDirectory = dir.path().toStdString();
  options.diarizationModelsDirectory = dir.filePath("diarization").toStdString();
  auto service = std::make_shared<Tonwick::TranscriptionService>(options);
  takeWarnings();
  {
    AppHarness h({.soundServer = false, .transcription = service.get()});
    // The same round runs twice: once closing by the button and once by Escape. Each round opens
    // all six tabs.
    for (const char* how : {"button", "escape"}) {
      h.app().openSettings();
      QQuickWindow* window = h.settings();
      ASSERT_NE(window, nullptr);
      ASSERT_TRUE(h.waitUntil([&] { return window->isVisible(); })) << how;
      for (int tab = 0; tab < 6; ++tab) {
        window->setProperty("currentTab", tab);
        h.settle(100ms);
      }
      // Tab 2 is shown with speaker labelling on, then each speaker-count mode is set in turn. The
      // unknown "garbage" mode must load without a QML warning as well.
      window->setProperty("currentTab", 2);
      service->setDiarizationEnabled(true);
      for (const char* mode : {"exact", "range", "garbage"}) {
        service->setSpeakerCountMode(mode);
        h.settle(50ms);
      }
      window->setProperty("currentTab", 0);
      h.app().settingsModel().setSelectedPreset("custom");
      h.settle(100ms);
      ASSERT_NE(h.waitForItem("customEditor"), nullptr);
      // how is a const char*, so it is wrapped in a std::string to compare text rather than
      // pointers.
      if (std::string(how) == "button") {
        h.click(h.waitForItem("settingsCloseButton"));
      } else {
        window->requestActivate();
        QTest::keyClick(window, Qt::Key_Escape);
      }
      EXPECT_TRUE(h.waitUntil([&] { return !window->isVisible(); })) << how;
      // The preset goes back to "music" after each round. Selecting "custom" in the next round is
      // then a change, and the custom editor must appear again.
      h.app().settingsModel().setSelectedPreset("music");
    }
  }
  const QStringList found = takeWarnings();
  EXPECT_TRUE(found.isEmpty()) << found.join("\n").toStdString();
}

#if defined(__SANITIZE_ADDRESS__)
// Offscreen, Qt Quick draws with its software scene graph, whose render context keeps the textures it made
// for images until the process ends (scripts/sanitizers/lsan.supp names the Qt function that makes them).
// Qt is built without frame pointers: only the slow unwinder reaches that function in a leak's stack.
// ASAN_OPTIONS, when set, is read after this and can still change it.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests returns before the application or message handler exists. For a real run, the
  // handler is installed first so that warnings raised at startup are collected too.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  qInstallMessageHandler(collect);
  return apptest::runApplication(argc, argv, true, [] { return RUN_ALL_TESTS(); });
}

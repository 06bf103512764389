// Renders every screen and state of the application on a private X server into PNG files, for a
// reviewer to look at: tonwick_screenshots <folder>. scripts/screenshots.sh builds and runs it.
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlProperty>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/SourceDiscovery/SourceDiscoveryService.hpp"
#include "Tonwick/Services/Transcription/TranscriptionService.hpp"
#include "Tonwick/Views/MainWindow/MainWindowModel.hpp"
#include "Tonwick/Views/Permissions/OnboardingModel.hpp"
#include "Tonwick/Views/RecordingBar/BarToolTip.hpp"
#include "Tonwick/Views/RecordingBar/RecordingUIController.hpp"
#include "Tonwick/Views/Settings/SettingsModel.hpp"
#include "tests/Tonwick/App/AppHarness.hpp"
#include "tests/Tonwick/App/FakeTranscription.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/VirtualDisplay.hpp"

using namespace std::chrono_literals;
using apptest::AppHarness;

namespace {

// Folder named by the program's argument; every shot is written into it as its name plus ".png".
QString folder;
// Counts shots that could not be rendered or saved; the run goes on after a failure, and main's
// body returns 1 when this is not zero.
int failures = 0;

// Takes a shot by calling AppHarness::grab, which settles 300 ms before grabbing, and prints the
// saved path on standard output. For example, the name "04-main-idle" gives the file
// <folder>/04-main-idle.png.
void shoot(AppHarness& h, QQuickWindow* window, const char* name) {
  // The pointer rests outside the views, so no tooltip or hover shows.
  QTest::mouseMove(window, QPoint(window->width() - 2, window->height() - 2));
  const QString path = QDir(folder).filePath(QString(name) + ".png");
  if (h.grab(window, path)) {
    std::printf("%s\n", qPrintable(path));
  } else {
    std::fprintf(stderr, "could not render %s\n", name);
    ++failures;
  }
}

// Reads the main window's property of this name as a QObject and calls its QML open or close
// method. A missing property does nothing, but the 300 ms settle still runs.
void openPopup(AppHarness& h, const char* property, bool open) {
  QObject* popup = qvariant_cast<QObject*>(h.window()->property(property));
  if (popup) QMetaObject::invokeMethod(popup, open ? "open" : "close");
  h.settle(300ms);
}

void onboarding() {
  // With no sound server answering, the first-run guide shows. The function waits for gate() to
  // reach 1 and for the permission card, then each advance() moves the guide one step before the
  // next shot.
  AppHarness h({.soundServer = false});
  h.waitUntil([&] { return h.app().gate() == 1; }, testsupport::sanitizerScaled(15s));
  h.waitForItem("permissionCard");
  shoot(h, h.window(), "01-onboarding-sound-server");
  h.app().onboarding().advance();
  shoot(h, h.window(), "02-onboarding-microphone");
  h.app().onboarding().advance();
  shoot(h, h.window(), "03-onboarding-done");
}

void mainWindow() {
  // Declared before the harness so that it is destroyed after it, since locals go in reverse
  // order: the application keeps a pointer to it until then.
  apptest::FakeTranscription transcription;
  transcription.isModelLoaded = false;
  AppHarness h({.preset = "music", .transcription = &transcription});
  // Two application streams and one mono stream on feedSink; the wait further down needs at least
  // two applications listed by the sources.
  auto browser = h.server()->playTone({.applicationName = "Firefox",
                                       .applicationId = "org.mozilla.firefox",
                                       .iconName = "firefox",
                                       .frequency = 440,
                                       .amplitude = 0.3});
  auto player = h.server()->playTone({.applicationName = "Rhythmbox",
                                      .applicationId = "org.gnome.Rhythmbox3",
                                      .frequency = 660,
                                      .amplitude = 0.6});
  auto voice = h.server()->playTone({.applicationName = "Voice",
                                     .sink = testsupport::PrivateSoundServer::feedSink,
                                     .frequency = 1000,
                                     .amplitude = 0.3,
                                     .channels = 1});
  // Gate 2 with the main view shown; the wait for two applications keeps the idle shot from
  // catching a half-filled list.
  h.waitUntil([&] { return h.app().gate() == 2; }, testsupport::sanitizerScaled(15s));
  h.waitForItem("mainView");
  h.waitUntil([&] { return h.app().sources().applications().size() >= 2; },
              testsupport::sanitizerScaled(15s));
  shoot(h, h.window(), "04-main-idle");

  // The picker's row is named "sourceRow_" plus "app-" and the stream's application id. The shot
  // is taken while the picker is open, and the row is then clicked to choose Rhythmbox.
  h.click(h.waitForItem("sourcePickerButton"));
  h.waitForItem("sourceRow_app-org.gnome.Rhythmbox3");
  shoot(h, h.window(), "05-source-picker-open");
  h.click(h.item("sourceRow_app-org.gnome.Rhythmbox3"));

  h.click(h.waitForItem("microphoneSwitch"));
  h.waitUntil([&] { return h.app().mainModel().hasMicrophone(); });
  shoot(h, h.window(), "06-application-with-microphone");

  // Live transcription is switched on before recording starts. The text is set only once the bar
  // is visible, and 2.5 s lets the bar show it.
  transcription.setLive(true);
  h.app().mainModel().toggleRecording();
  h.waitUntil([&] { return h.bar() && h.bar()->isVisible(); });
  transcription.set(
      "transcribing",
      "Benvenuti a questa puntata: oggi parliamo di come si registra l'audio di un'applicazione "
      "e del microfono insieme, senza perdere nulla.");
  h.settle(2500ms);
  shoot(h, h.bar(), "07-floating-bar-live-transcript");
  transcription.setLive(false);
  h.settle(500ms);
  shoot(h, h.bar(), "08-floating-bar");
  // The stop button's tool tip is a window of its own below the bar: the screen around the bar shows it.
  if (QQuickItem* stop = h.item("barStopButton")) {
    // Pointer over the stop button's centre, in bar coordinates. The grab covers the screen around
    // the bar: 20 px more to the left, 16 up, and 60 to the right and below. For example, a 400×40
    // bar at (100,50) gives the region (80,34), 480×116.
    QTest::mouseMove(h.bar(), stop->mapToScene(QPointF(stop->width() / 2, stop->height() / 2)).toPoint());
    h.waitUntil([&] { return !h.app().barToolTip().shownText().isEmpty(); });
    h.settle(300ms);
    const QRect around = h.bar()->geometry().adjusted(-20, -16, 60, 60);
    const QString path = QDir(folder).filePath("08b-floating-bar-tool-tip.png");
    if (QGuiApplication::primaryScreen()
            ->grabWindow(0, around.x(), around.y(), around.width(), around.height())
            .save(path))
      std::printf("%s\n", qPrintable(path));
    else
      ++failures;
    // Pointer moved off and tool tip hidden, so that no later shot shows it.
    QTest::mouseMove(h.bar(), QPoint(2, 2));
    h.app().barToolTip().hide();
  }
  transcription.setLive(true);
  h.app().uiController().switchDisplayMode(static_cast<int>(Tonwick::RecordingDisplayMode::mainWindow));
  h.settle(500ms);
  shoot(h, h.window(), "09-recording-main-window");

  // Saving can take longer than the default wait, so this wait has its own scaled 20 s limit.
  h.app().mainModel().stopRecording();
  h.waitUntil([&] { return !h.app().mainModel().isRecording(); }, testsupport::sanitizerScaled(20s));
  h.waitForItem("savedFileRow");
  transcription.setLive(false);
  transcription.set("idle");
  shoot(h, h.window(), "10-recording-saved");

  openPopup(h, "supportSheet", true);
  shoot(h, h.window(), "11-support-sheet");
  openPopup(h, "supportSheet", false);

  h.app().mainModel().chooseSource("app-org.mozilla.firefox");
  // A plain file named "blocked" is made beside the recordings folder. An output path under it
  // then cannot become a folder, so starting a recording fails and shows errorText.
  QFile blocker(h.outputFolder() + "/../blocked");
  blocker.open(QIODevice::WriteOnly);
  blocker.close();
  h.app().manager().setOutputDirectoryPath((h.outputFolder() + "/../blocked/recordings").toStdString());
  h.app().mainModel().toggleRecording();
  h.waitForItem("errorText");
  shoot(h, h.window(), "12-error-alert");
}

void settingsWindow() {
  // The temporary folder is declared first, so it outlives the service and the harness that use
  // its settings file and model folders.
  QTemporaryDir dir;
  Tonwick::TranscriptionService::Options options;
  options.settings = std::make_shared<QSettings>(dir.filePath("Tonwick.conf"), QSettings::IniFormat);
  options.modelsDirectory = dir.filePath("models").toStdString();
  options.hubEndpoint = "http://127.0.0.1:1";  // the catalogue only; nothing is downloaded
  options.documentsDirectory = dir.path().toStdString();
  options.diarizationModelsDirectory = dir.filePath("diarization").toStdString();
  auto service = std::make_shared<Tonwick::TranscriptionService>(options);
  AppHarness h({.soundServer = false, .preset = "music", .transcription = service.get()});
  h.app().openSettings();
  QQuickWindow* window = h.settings();
  if (!window) {
    std::fprintf(stderr, "no settings window\n");
    ++failures;
    return;
  }
  // A fixed window size keeps every settings shot the same size. The extra shots after tabs 0 and
  // 2 take the numbers 21 and 24, which the tab list skips.
  window->resize(680, 900);
  h.settle(400ms);
  const std::vector<std::pair<int, const char*>> tabs = {
      {0, "20-settings-quality"},  {1, "22-settings-output"},  {2, "23-settings-transcription"},
      {3, "25-settings-advanced"}, {4, "26-settings-updates"}, {5, "27-settings-about"}};
  for (const auto& [index, name] : tabs) {
    window->setProperty("currentTab", index);
    h.settle(400ms);
    shoot(h, window, name);
    if (index == 0) {
      h.app().settingsModel().setSelectedPreset("custom");
      h.app().settingsModel().choose("rate", 3);
      h.settle(300ms);
      shoot(h, window, "21-settings-custom-format");
    }
    if (index == 2) {
      service->setDiarizationEnabled(true);
      service->setSpeakerCountMode("range");
      // The window is made taller so the speaker options fit, then put back to 900 so the later
      // tabs match.
      window->resize(680, 1240);
      h.settle(300ms);
      shoot(h, window, "24-settings-speakers");
      window->resize(680, 900);
    }
  }
}

}  // namespace

// Runs on a private X server, not offscreen. The three sequences run in order, each with its own
// harness destroyed before the next one starts. An exception, such as a missing sound server or
// views that fail to load, ends the run with 1. A missing folder argument returns 2.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tonwick_screenshots <folder>\n");
    return 2;
  }
  folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  return apptest::runApplication(argc, argv, false, [] {
    try {
      onboarding();
      mainWindow();
      settingsWindow();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 1;
    }
    return failures == 0 ? 0 : 1;
  });
}

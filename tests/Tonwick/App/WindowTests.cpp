// The application in a real window on a private X server, driven with mouse clicks against the private
// sound server: pick a playing application, record, watch the meter, timer and floating bar, stop, and
// find the file; the same with the microphone mixed in; the first-run guide without a sound server; and
// the alerts for bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QQmlProperty>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Audio/AppAudioCapture.hpp"
#include "Tonwick/Services/Permissions/PermissionService.hpp"
#include "Tonwick/Views/MainWindow/MainWindowModel.hpp"
#include "Tonwick/Views/Permissions/OnboardingModel.hpp"
#include "Tonwick/Views/RecordingBar/BarToolTip.hpp"
#include "Tonwick/Views/RecordingBar/RecordingUIController.hpp"
#include "Tonwick/Views/Settings/SettingsModel.hpp"
#include "tests/Tonwick/App/AppHarness.hpp"
#include "tests/Tonwick/App/FakeTranscription.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/SignalAnalysis.hpp"
#include "tests/support/VirtualDisplay.hpp"

using namespace std::chrono_literals;
using apptest::AppHarness;
using testsupport::SignalAnalysis;

namespace {

struct Tones {
  double source = 0, microphone = 0;
};

Tones readTones(const QString& path, double sourceTone, double microphoneTone) {
  audio::AudioFileReader reader(path.toStdString());
  auto all = reader.readAll();
  auto channel = all.floatChannel(0);
  const double rate = reader.processingFormat().sampleRate();
  const std::size_t skip = static_cast<std::size_t>(0.2 * rate);
  if (channel.size() <= 2 * skip + 4096) return {};
  auto middle = channel.subspan(skip, channel.size() - 2 * skip);
  return {SignalAnalysis::toneLevel(middle, rate, sourceTone),
          SignalAnalysis::toneLevel(middle, rate, microphoneTone)};
}

QString text(QQuickItem* item) {
  return item ? QQmlProperty::read(item, "text").toString() : QString();
}

bool onPath(const QString& program) {
  return !QStandardPaths::findExecutable(program).isEmpty();
}

std::vector<std::string> commandLine(const QString& program, const QStringList& arguments) {
  std::vector<std::string> argv{program.toStdString()};
  for (const QString& argument : arguments) argv.push_back(argument.toStdString());
  return argv;
}

// Runs xdotool on the private X server and waits for it, the event loop running meanwhile.
bool xdotool(const AppHarness& h, const QStringList& arguments) {
  const bool done = h.runHelper(commandLine("xdotool", arguments));
  h.settle(std::chrono::milliseconds(100));
  return done;
}

// Runs a program and returns what it printed (empty when it failed).
QString output(const AppHarness& h, const QString& program, const QStringList& arguments) {
  QString printed;
  return h.runHelper(commandLine(program, arguments), &printed) ? printed : QString();
}

// Saves the window's picture into $TONWICK_SCREENSHOT_DIR when that is set (to look at the views).
void screenshot(const AppHarness& h, QQuickWindow* window, const char* name) {
  const QString dir = qEnvironmentVariable("TONWICK_SCREENSHOT_DIR");
  if (!dir.isEmpty()) h.grab(window, dir + "/" + name + ".png");
}

// The window of the tray item that the X11 tray protocol docks into the host.
QWidget* trayIconWindow() {
  for (QWidget* widget : QApplication::allWidgets())
    if (widget->objectName() == "QSystemTrayIconSys") return widget;
  return nullptr;
}

class WindowTest : public ::testing::Test {
 protected:
  // A player playing a 440 Hz tone at half scale, named `name`, with the application id "org.test." + id.
  static std::unique_ptr<testsupport::TonePlayer> playTone(AppHarness& h, const std::string& name,
                                                           const std::string& id) {
    return h.server()->playTone(
        {.applicationName = name, .applicationId = "org.test." + id, .frequency = 440, .amplitude = 0.5});
  }

  // Waits for the main window's column, as a person waits for the window to open.
  void openMainWindow(AppHarness& h) {
    ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2; }, testsupport::sanitizerScaled(15s)));
    ASSERT_NE(h.waitForItem("mainView"), nullptr);
    ASSERT_TRUE(h.waitUntil([&] { return h.window()->isExposed(); }));
  }

  void chooseSource(AppHarness& h, const QString& id) {
    h.click(h.waitForItem("sourcePickerButton"));
    QQuickItem* row = h.waitForItem("sourceRow_" + id, testsupport::sanitizerScaled(15s));
    ASSERT_NE(row, nullptr) << "the source list does not show " << id.toStdString();
    h.click(row);
    ASSERT_TRUE(h.waitUntil([&] { return h.app().mainModel().sourceId() == id; }));
  }

  // Records for a moment through the record button and the floating bar's stop button; returns the file.
  QString recordAndStop(AppHarness& h, const std::function<void()>& beforeStop = {}) {
    auto& model = h.app().mainModel();
    h.click(h.item("recordButton"));
    EXPECT_TRUE(h.waitUntil([&] { return model.isRecording(); }));
    EXPECT_TRUE(h.waitUntil([&] { return model.leftLevel() > 0.1; })) << "the meter does not move";
    EXPECT_TRUE(
        h.waitUntil([&] { return text(h.item("timerText")) != "00:00.0" || !h.window()->isVisible(); }));
    EXPECT_TRUE(h.waitUntil([&] { return h.bar()->isVisible(); })) << "no floating bar";
    EXPECT_FALSE(h.window()->isVisible());
    EXPECT_TRUE(h.app().uiController().tray().isShown());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(h.bar()->y(), available.y() + 16);
    EXPECT_GE(h.bar()->x(), available.x());
    EXPECT_LE(h.bar()->x() + h.bar()->width(), available.right() + 1);
    EXPECT_TRUE(h.waitUntil([&] { return text(h.item("barTime")) >= "00:01.5"; }));

    if (beforeStop) beforeStop();
    h.click(h.item("barStopButton"));
    EXPECT_TRUE(h.waitUntil([&] { return !model.isRecording(); }, testsupport::sanitizerScaled(20s)));
    EXPECT_TRUE(h.waitUntil([&] { return h.window()->isVisible() && !h.bar()->isVisible(); }));
    EXPECT_FALSE(h.app().uiController().tray().isShown());
    EXPECT_NE(h.waitForItem("savedFileRow"), nullptr) << "no saved-file row";
    EXPECT_TRUE(h.waitUntil([&] { return model.recordEnabled(); })) << "the record button stays disabled";
    return model.savedFilePath();
  }
};

}  // namespace

TEST_F(WindowTest, RecordsAPlayingApplication) {
  AppHarness h;
  auto player = playTone(h, "Alpha Player", "alpha");
  openMainWindow(h);
  EXPECT_EQ(h.window()->height(), 456);
  chooseSource(h, "app-org.test.alpha");
  EXPECT_EQ(text(h.item("sourceTitle")), "Alpha Player");
  EXPECT_TRUE(h.waitUntil([&] { return h.window()->height() == 508; }));

  const QString file = recordAndStop(h);
  ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
  EXPECT_EQ(QFileInfo(file).absolutePath(), QDir(h.outputFolder()).absolutePath());
  EXPECT_NEAR(readTones(file, 440, 1000).source, 0.5, 0.1);
  EXPECT_EQ(h.window()->height(), 556);
}

TEST_F(WindowTest, RecordsTheSystemWithTheMicrophoneMixedIn) {
  AppHarness h;
  auto music = h.server()->playTone({.applicationName = "Music", .frequency = 440, .amplitude = 0.5});
  auto voice = h.server()->playTone({.applicationName = "Voice",
                                     .sink = testsupport::PrivateSoundServer::feedSink,
                                     .frequency = 1000,
                                     .amplitude = 0.4,
                                     .channels = 1});
  openMainWindow(h);
  chooseSource(h, "system-audio");
  QQuickItem* micSwitch = h.waitForItem("microphoneSwitch");
  ASSERT_NE(micSwitch, nullptr) << "no microphone strip for the whole system";
  h.click(micSwitch);
  ASSERT_TRUE(h.waitUntil([&] { return h.app().mainModel().hasMicrophone(); })) << "no microphone chosen";
  EXPECT_NE(text(h.item("microphoneLabel")), "Select...");

  const QString file = recordAndStop(h);
  ASSERT_TRUE(QFileInfo::exists(file));
  const Tones tones = readTones(file, 440, 1000);
  EXPECT_GT(tones.source, 0.1);
  EXPECT_GT(tones.microphone, 0.05);
}

TEST_F(WindowTest, WithoutASoundServerTheGuideExplains) {
  AppHarness h({.soundServer = false});
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 1; }, testsupport::sanitizerScaled(15s)));
  ASSERT_NE(h.waitForItem("onboardingView"), nullptr);
  ASSERT_NE(h.waitForItem("permissionCard"), nullptr);
  EXPECT_EQ(text(h.item("cardTitle")), "Sound Server");
  EXPECT_TRUE(text(h.item("cardDescription")).contains("pipewire-pulse"));
  EXPECT_EQ(text(h.item("permissionButton")), "Check Again");
  EXPECT_EQ(h.item("skipButton"), nullptr);
  EXPECT_EQ(h.item("mainView"), nullptr);
  EXPECT_TRUE(h.waitUntil([&] { return h.window()->width() == 480 && h.window()->height() == 560; }));
}

TEST_F(WindowTest, BadInputShowsTheAlertAndLeavesTheWindowReady) {
  AppHarness h;
  openMainWindow(h);
  auto& model = h.app().mainModel();

  // The output folder cannot be made: a file stands where it should be.
  QFile blocker(h.outputFolder());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  chooseSource(h, "system-audio");
  h.click(h.item("recordButton"));
  QQuickItem* alert = h.waitForItem("errorText");
  ASSERT_NE(alert, nullptr) << "no error alert";
  EXPECT_FALSE(text(alert).isEmpty());
  EXPECT_NE(text(alert), "An unknown error occurred");
  h.click(h.waitForItem("errorOkButton"));
  EXPECT_TRUE(h.waitUntil([&] { return !model.showError() && h.item("errorText") == nullptr; }));
  EXPECT_FALSE(model.isRecording());
  EXPECT_FALSE(h.bar()->isVisible());
  EXPECT_FALSE(h.app().uiController().tray().isShown());
  EXPECT_TRUE(model.recordEnabled());

  // The chosen application quits during the recording (taken as quit after a second of silence here, not
  // the half minute a user's player is given).
  Tonwick::AppAudioCapture::setGoneAfterSeconds(1.0);
  struct RestoreBound {
    ~RestoreBound() {
      Tonwick::AppAudioCapture::setGoneAfterSeconds(Tonwick::AppAudioCapture::applicationGoneSeconds);
    }
  } restoreBound;
  QFile::remove(h.outputFolder());
  auto player = h.server()->playTone({.applicationName = "Leaving", .applicationId = "org.test.leaving"});
  chooseSource(h, "app-org.test.leaving");
  h.click(h.item("recordButton"));
  ASSERT_TRUE(h.waitUntil([&] { return model.isRecording(); }));
  h.settle(800ms);
  player->kill();
  ASSERT_NE(h.waitForItem("errorText", testsupport::sanitizerScaled(20s)), nullptr)
      << "no alert when the source went away";
  EXPECT_TRUE(h.waitUntil([&] { return !model.isRecording() && h.window()->isVisible(); },
                          testsupport::sanitizerScaled(20s)));
  h.click(h.waitForItem("errorOkButton"));
  EXPECT_TRUE(h.waitUntil([&] { return h.item("errorText") == nullptr; }));
  EXPECT_FALSE(h.bar()->isVisible());
}

// A second click on the record button within the desktop's double-click interval after a click on Stop is
// the rest of a double click: it starts nothing, also when the stop has ended between the two clicks. A
// click after the interval starts a new recording.
TEST_F(WindowTest, AQuickSecondClickOnStopStartsNothing) {
  ASSERT_TRUE(onPath("xdotool")) << "the Debian package xdotool is needed (mouse clicks)";
  AppHarness h;
  auto player = h.server()->playTone({.applicationName = "Twice", .applicationId = "org.test.twice"});
  openMainWindow(h);
  chooseSource(h, "app-org.test.twice");
  auto& model = h.app().mainModel();
  QStyleHints* hints = QGuiApplication::styleHints();
  struct RestoreInterval {
    QStyleHints* hints;
    int interval;
    ~RestoreInterval() { hints->setMouseDoubleClickInterval(interval); }
  } restore{hints, hints->mouseDoubleClickInterval()};
  const QString window = QString::number(h.window()->winId());
  const auto clickRecordButton = [&] {
    const QPointF at = h.item("recordButton")->mapToScene(QPointF(40, 40));
    return xdotool(h, {"mousemove", "--window", window, QString::number(int(at.x())),
                       QString::number(int(at.y())), "click", "1"});
  };

  h.click(h.item("recordButton"));
  ASSERT_TRUE(h.waitUntil([&] { return h.bar()->isVisible(); }));
  h.click(h.item("barMainWindowButton"));
  ASSERT_TRUE(h.waitUntil([&] { return h.window()->isVisible() && h.window()->isExposed(); }));
  h.settle(500ms);
  // A long interval: the stop ends, as it may under load, before the second click comes within it.
  hints->setMouseDoubleClickInterval(60000);
  ASSERT_TRUE(clickRecordButton());
  ASSERT_TRUE(
      h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); }, testsupport::sanitizerScaled(20s)))
      << "the click did not stop";
  ASSERT_EQ(QDir(h.outputFolder()).entryList(QDir::Files).size(), 1);
  ASSERT_TRUE(clickRecordButton());
  h.settle(1000ms);
  screenshot(h, h.window(), "second-click-on-stop");
  EXPECT_FALSE(model.isRecording()) << "the second click of a double click on Stop started a recording";
  EXPECT_FALSE(model.isBusy());
  EXPECT_EQ(QDir(h.outputFolder()).entryList(QDir::Files).size(), 1);

  // Past the interval a click on the record button starts a recording again.
  hints->setMouseDoubleClickInterval(1);
  ASSERT_TRUE(clickRecordButton());
  EXPECT_TRUE(h.waitUntil([&] { return model.isRecording(); }))
      << "a click after the interval started nothing";
  h.app().manager().stopRecording();
  EXPECT_TRUE(h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); },
                          testsupport::sanitizerScaled(20s)));
  EXPECT_EQ(QDir(h.outputFolder()).entryList(QDir::Files).size(), 2);
}

// A double click on Record: the second click comes once the start has ended, before the window steps aside
// for the floating bar. It is the rest of the double click and stops nothing: the recording goes on, and
// no file of a tenth of a second is left.
TEST_F(WindowTest, AQuickSecondClickOnRecordStopsNothing) {
  ASSERT_TRUE(onPath("xdotool")) << "the Debian package xdotool is needed (mouse clicks)";
  AppHarness h;
  auto player = h.server()->playTone({.applicationName = "Double", .applicationId = "org.test.double"});
  openMainWindow(h);
  chooseSource(h, "app-org.test.double");
  auto& model = h.app().mainModel();
  QStyleHints* hints = QGuiApplication::styleHints();
  struct RestoreInterval {
    QStyleHints* hints;
    int interval;
    ~RestoreInterval() { hints->setMouseDoubleClickInterval(interval); }
  } restore{hints, hints->mouseDoubleClickInterval()};
  // A long interval: the start ends, as it may under load, before the second click comes within it.
  hints->setMouseDoubleClickInterval(60000);
  const QPointF at = h.item("recordButton")->mapToScene(QPointF(40, 40));
  const QStringList click = {"mousemove",
                             "--window",
                             QString::number(h.window()->winId()),
                             QString::number(int(at.x())),
                             QString::number(int(at.y())),
                             "click",
                             "1"};

  // The second click is made as soon as the recording runs, before the event loop can hand the window over
  // to the bar; the window takes it once the loop goes on.
  bool secondClicked = false;
  std::optional<int> secondStatus;
  QObject context;
  QObject::connect(&h.app().manager(), &Tonwick::RecordingManager::isRecordingChanged, &context, [&] {
    if (secondClicked || !h.app().manager().isRecording()) return;
    secondClicked = true;
    testsupport::ChildProcess second(commandLine("xdotool", click), {}, false);
    secondStatus = second.waitFor(testsupport::sanitizerScaled(30s));
  });
  ASSERT_TRUE(xdotool(h, click));
  ASSERT_TRUE(h.waitUntil([&] { return secondClicked; })) << "the first click started nothing";
  ASSERT_TRUE(secondStatus && WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0)
      << "xdotool failed on the second click";
  h.settle(1000ms);
  EXPECT_TRUE(model.isRecording()) << "the second click of a double click on Record stopped the recording";
  EXPECT_TRUE(h.waitUntil([&] { return h.bar()->isVisible(); })) << "no floating bar";
  EXPECT_TRUE(h.waitUntil([&] { return model.duration() > 1.5; }));
  screenshot(h, h.bar(), "double-click-on-record");
  h.app().manager().stopRecording();
  ASSERT_TRUE(h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); },
                          testsupport::sanitizerScaled(20s)));
  const auto files = QDir(h.outputFolder()).entryInfoList(QDir::Files);
  ASSERT_EQ(files.size(), 1);
  audio::AudioFileReader reader(files.front().absoluteFilePath().toStdString());
  EXPECT_GT(reader.duration(), 1.0) << "the saved recording is not the one the double click started";
}

// The guide's completion card: "Start Recording" gives way to the main window and does nothing else.
TEST_F(WindowTest, TheCompletionCardGivesWayToTheMainWindowWithoutRecording) {
  AppHarness h({.soundServer = false});
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 1; }, testsupport::sanitizerScaled(15s)));
  ASSERT_NE(h.waitForItem("permissionCard"), nullptr);
  // Both cards passed (with a sound server the guide would make way at the first grant already).
  h.app().onboarding().advance();
  h.app().onboarding().advance();
  QQuickItem* button = h.waitForItem("startRecordingButton");
  ASSERT_NE(button, nullptr) << "no \"Start Recording\" on the completion card";
  EXPECT_EQ(text(button), "Start Recording");
  ASSERT_NE(h.item("completionCard"), nullptr);
  const bool sound = h.app().permissions().screenRecordingGranted();
  const bool microphone = h.app().permissions().microphoneGranted();

  // Clicked at once: without a sound server the guide goes back to its first card as soon as it looks at
  // the server again, which the harness's settling click would let it do first.
  const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
  QTest::mouseClick(button->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2 && h.item("mainView") != nullptr; }));
  EXPECT_EQ(h.item("onboardingView"), nullptr);
  h.settle(500ms);
  EXPECT_FALSE(h.app().manager().isRecording());
  EXPECT_FALSE(h.bar()->isVisible());
  EXPECT_FALSE(h.app().uiController().tray().isShown());
  EXPECT_EQ(h.app().permissions().screenRecordingGranted(), sound);
  EXPECT_EQ(h.app().permissions().microphoneGranted(), microphone);
  EXPECT_TRUE(QDir(h.outputFolder()).entryList(QDir::Files).isEmpty());
}

// Ctrl+R in the main window starts and stops, and does nothing while there is nothing to record.
TEST_F(WindowTest, CtrlRStartsAndStopsTheRecordingFromTheMainWindow) {
  AppHarness h;
  auto player = playTone(h, "Keys Player", "keys");
  openMainWindow(h);
  auto& model = h.app().mainModel();
  const auto pressCtrlR = [&] {
    h.window()->requestActivate();
    EXPECT_TRUE(h.waitUntil([&] { return QGuiApplication::focusWindow() == h.window(); }));
    QTest::keyClick(h.window(), Qt::Key_R, Qt::ControlModifier);
  };

  ASSERT_FALSE(model.hasSource());
  pressCtrlR();
  h.settle(500ms);
  EXPECT_FALSE(model.isRecording());
  EXPECT_EQ(h.item("errorText"), nullptr);

  chooseSource(h, "app-org.test.keys");
  pressCtrlR();
  ASSERT_TRUE(h.waitUntil([&] { return model.isRecording(); })) << "Ctrl+R started nothing";
  ASSERT_TRUE(h.waitUntil([&] { return h.bar()->isVisible(); }));
  h.click(h.item("barMainWindowButton"));
  ASSERT_TRUE(h.waitUntil([&] { return h.window()->isVisible() && !h.bar()->isVisible(); }));
  ASSERT_TRUE(h.waitUntil([&] { return model.duration() > 1.0; }));
  pressCtrlR();
  ASSERT_TRUE(
      h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); }, testsupport::sanitizerScaled(20s)))
      << "Ctrl+R did not stop";
  EXPECT_NE(h.waitForItem("savedFileRow"), nullptr);
  EXPECT_TRUE(QFileInfo::exists(model.savedFilePath()));
  EXPECT_NEAR(readTones(model.savedFilePath(), 440, 1000).source, 0.5, 0.1);
  EXPECT_EQ(QDir(h.outputFolder()).entryList(QDir::Files).size(), 1);
}

// The tray item under a real tray host (trayer, an XEmbed tray on the private X server), clicked with
// real pointer events (xdotool): a left click brings the main window, the menu's "Stop Recording" stops.
TEST_F(WindowTest, TheTrayItemAnswersClicks) {
  ASSERT_TRUE(onPath("trayer")) << "the Debian package trayer is needed (a tray host)";
  ASSERT_TRUE(onPath("xdotool")) << "the Debian package xdotool is needed (pointer clicks)";
  testsupport::ChildProcess trayHost({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                      "--height", "32", "--SetDockType", "true", "--expand", "false"},
                                     {}, false);
  AppHarness h;
  ASSERT_TRUE(
      h.waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, testsupport::sanitizerScaled(15s)))
      << "no tray host";
  auto player = playTone(h, "Tray Player", "tray");
  openMainWindow(h);
  chooseSource(h, "app-org.test.tray");
  auto& model = h.app().mainModel();
  h.click(h.item("recordButton"));
  ASSERT_TRUE(h.waitUntil([&] { return model.isRecording() && h.bar()->isVisible(); }));
  QWidget* icon = nullptr;
  ASSERT_TRUE(h.waitUntil([&] {
    icon = trayIconWindow();
    return icon && icon->isVisible() && icon->windowHandle() && icon->windowHandle()->isExposed();
  })) << "the tray item did not dock";
  const QString iconId = QString::number(icon->winId());

  ASSERT_TRUE(xdotool(h, {"mousemove", "--window", iconId, "10", "10", "click", "1"}));
  EXPECT_TRUE(h.waitUntil([&] { return h.window()->isVisible() && !h.bar()->isVisible(); }))
      << "a left click did not bring the main window";
  EXPECT_TRUE(model.isRecording());

  QMenu* menu = h.app().uiController().tray().menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(xdotool(h, {"mousemove", "--window", iconId, "10", "10", "click", "3"}));
  ASSERT_TRUE(h.waitUntil([&] { return menu->isVisible() && menu->windowHandle()->isExposed(); }))
      << "a right click did not open the menu";
  QAction* stop = nullptr;
  for (QAction* action : menu->actions())
    if (action->text() == "Stop Recording") stop = action;
  ASSERT_NE(stop, nullptr);
  const QPoint at = menu->actionGeometry(stop).center();
  ASSERT_TRUE(xdotool(h, {"mousemove", "--window", QString::number(menu->winId()), QString::number(at.x()),
                          QString::number(at.y()), "click", "1"}));
  ASSERT_TRUE(
      h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); }, testsupport::sanitizerScaled(20s)))
      << "the menu's Stop Recording did not stop";
  EXPECT_TRUE(h.waitUntil([&] { return !h.app().uiController().tray().isShown(); }));
  EXPECT_NE(h.waitForItem("savedFileRow"), nullptr);
  EXPECT_TRUE(QFileInfo::exists(model.savedFilePath()));
}

// Two recordings in one session, each stopped from the floating bar: the second bar answers like the
// first (also with the stop button's tool tip showing) and each recording leaves its own file.
TEST_F(WindowTest, ASecondRecordingStopsFromTheFloatingBar) {
  AppHarness h;
  auto player = playTone(h, "Again Player", "again");
  openMainWindow(h);
  chooseSource(h, "app-org.test.again");
  const QString first = recordAndStop(h);
  // The pointer rests on the stop button until its tool tip shows: the click still stops.
  const QString second = recordAndStop(h, [&] {
    QTest::mouseMove(h.bar(), h.item("barTime")->mapToScene(QPointF(2, 2)).toPoint());
    QQuickItem* stop = h.item("barStopButton");
    QTest::mouseMove(h.bar(), stop->mapToScene(QPointF(stop->width() / 2, stop->height() / 2)).toPoint());
    EXPECT_TRUE(h.waitUntil([&] { return h.app().barToolTip().shownText() == "Stop Recording"; }))
        << "no tool tip on the stop button";
  });
  ASSERT_TRUE(QFileInfo::exists(first)) << first.toStdString();
  ASSERT_TRUE(QFileInfo::exists(second)) << second.toStdString();
  EXPECT_NE(first, second);
  EXPECT_NEAR(readTones(second, 440, 1000).source, 0.5, 0.1);
  EXPECT_EQ(QDir(h.outputFolder()).entryList(QDir::Files).size(), 2);
}

// The settings window decides the next recording: a preset card, a custom format picked in the editor
// and the output folder, each followed by a recording through the main window.
TEST_F(WindowTest, SettingsDecideTheNextRecording) {
  QTemporaryDir dir;
  const QString elsewhere = dir.filePath("elsewhere");

  struct Case {
    const char* name;
    QStringList clicks;  // in the settings window, in order
    QString folder;      // given to the folder dialog; empty: unchanged
    QString extension;
    double rate;
    std::uint32_t channels;
  };
  const std::vector<Case> cases = {
      {"podcast preset", {"settingsTab_Quality", "presetCard_podcast"}, {}, "m4a", 44100, 1},
      {"custom FLAC 24-bit 96 kHz",
       {"presetCard_custom", "formatPicker_1", "depthPicker_1", "channelsPicker_1", "ratePicker",
        "rateItem_2"},
       {},
       "flac",
       96000,
       2},
      {"output folder", {"settingsTab_Output"}, elsewhere, "flac", 48000, 2},
      // The Advanced tab's pickers store nothing until applied.
      {"advanced M4A 44.1 kHz mono",
       {"settingsTab_Advanced", "customFormatSwitch", "advancedFormatPicker_2", "advancedRatePicker",
        "advancedRateItem_0", "advancedChannelsPicker_0", "applyCustomButton"},
       {},
       "m4a",
       44100,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h({.preset = "music"});
    auto player = playTone(h, "Alpha Player", "alpha");
    openMainWindow(h);
    chooseSource(h, "app-org.test.alpha");
    h.app().openSettings();
    ASSERT_TRUE(h.waitUntil([&] { return h.settings() && h.settings()->isExposed(); }));
    for (const QString& name : c.clicks) {
      QQuickItem* target = h.waitForItem(name);
      ASSERT_NE(target, nullptr) << name.toStdString();
      h.click(target);
    }
    if (!c.folder.isEmpty()) {
      h.app().settingsModel().setOutputFolder(QUrl::fromLocalFile(c.folder).toString());
      EXPECT_EQ(text(h.waitForItem("outputPath")), c.folder);
    }
    h.settings()->requestActivate();
    QTest::keyClick(h.settings(), Qt::Key_Escape);
    ASSERT_TRUE(h.waitUntil([&] { return !h.settings()->isVisible(); }));

    const QString file = recordAndStop(h);
    ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
    EXPECT_EQ(QFileInfo(file).suffix(), c.extension);
    EXPECT_EQ(QFileInfo(file).absolutePath(),
              QDir(c.folder.isEmpty() ? QFileInfo(file).absolutePath() : c.folder).absolutePath());
    audio::AudioFileReader reader(file.toStdString());
    EXPECT_EQ(reader.processingFormat().sampleRate(), c.rate);
    EXPECT_EQ(reader.processingFormat().channelCount(), c.channels);
  }
}

// The first run before the sound server is up: the guide explains, then goes on by itself to the main
// window once the server answers (nobody presses its button), and the first recording works.
TEST_F(WindowTest, FirstRunGoesOnWhenTheSoundServerStarts) {
  AppHarness h({.soundServer = false});
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 1; }, testsupport::sanitizerScaled(15s)));
  ASSERT_NE(h.waitForItem("permissionCard"), nullptr);
  EXPECT_EQ(text(h.item("cardTitle")), "Sound Server");
  h.settle(1500ms);
  EXPECT_EQ(h.app().gate(), 1);
  screenshot(h, h.window(), "guide-sound-server");

  h.server()->start();
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2 && h.item("mainView") != nullptr; },
                          testsupport::sanitizerScaled(15s)))
      << "the guide did not go on when the sound server answered";
  EXPECT_EQ(h.item("onboardingView"), nullptr);
  EXPECT_FALSE(h.app().onboarding().isChecking()) << "nobody pressed the button";
  auto player = playTone(h, "Late Player", "late");
  chooseSource(h, "app-org.test.late");
  const QString file = recordAndStop(h);
  ASSERT_TRUE(QFileInfo::exists(file));
  EXPECT_NEAR(readTones(file, 440, 1000).source, 0.5, 0.1);
}

// The guide's button: while it waits it is disabled and spins; after its checks it gives up and can be
// pressed again; a sound server that starts during a wait ends the guide.
TEST_F(WindowTest, TheGuidesButtonWaitsGivesUpAndSeesTheServer) {
  AppHarness h({.soundServer = false, .permissionCheckInterval = 100ms});
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 1; }, testsupport::sanitizerScaled(15s)));
  QQuickItem* button = h.waitForItem("permissionButton");
  ASSERT_NE(button, nullptr);
  auto& guide = h.app().onboarding();
  h.click(button);
  ASSERT_TRUE(guide.isChecking());
  EXPECT_FALSE(button->isEnabled());
  EXPECT_NE(h.waitForItem("permissionSpinner", testsupport::sanitizerScaled(2s)), nullptr)
      << "no spinner while the guide waits";
  screenshot(h, h.window(), "guide-waiting");
  // 30 checks a tenth of a second apart, with nothing answering.
  ASSERT_TRUE(h.waitUntil([&] { return !guide.isChecking(); }, testsupport::sanitizerScaled(20s)))
      << "the wait never gave up";
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(text(button), "Check Again");
  EXPECT_EQ(h.item("permissionSpinner"), nullptr);
  EXPECT_EQ(h.app().gate(), 1);

  h.click(button);
  ASSERT_TRUE(guide.isChecking());
  h.server()->start();
  ASSERT_TRUE(h.waitUntil([&] { return h.app().gate() == 2 && h.item("mainView") != nullptr; },
                          testsupport::sanitizerScaled(15s)))
      << "the server that answered during the wait did not end the guide";
}

// A start that fails after a saved recording: the alert is the news; the last recording's "Recording saved"
// row and its time are not left on screen as if this attempt had been saved.
TEST_F(WindowTest, AFailedStartDoesNotLookSaved) {
  AppHarness h;
  auto player = playTone(h, "Saved Player", "saved");
  openMainWindow(h);
  chooseSource(h, "app-org.test.saved");
  const QString file = recordAndStop(h);
  ASSERT_TRUE(QFileInfo::exists(file));
  EXPECT_NE(text(h.item("timerText")), "00:00.0");

  // The output folder went away under a file of that name (an unplugged stick replaced by a file).
  QTemporaryDir dir;
  QFile blocker(dir.filePath("stick"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  h.app().manager().setOutputDirectoryPath((dir.filePath("stick") + "/Recordings").toStdString());
  h.click(h.item("recordButton"));
  ASSERT_NE(h.waitForItem("errorText"), nullptr) << "no alert";
  EXPECT_EQ(h.item("savedFileRow"), nullptr) << "the failed start shows the last recording as saved";
  EXPECT_EQ(text(h.item("timerText")), "00:00.0");
  EXPECT_TRUE(h.waitUntil([&] { return h.window()->height() == 508; }));
  screenshot(h, h.window(), "failed-start");
  h.click(h.waitForItem("errorOkButton"));
  EXPECT_TRUE(h.waitUntil([&] { return h.item("errorText") == nullptr; }));
  EXPECT_EQ(h.item("savedFileRow"), nullptr);
  EXPECT_TRUE(QFileInfo::exists(file));
}

// "Show in File Manager" where nothing can show a folder (no file manager on the bus, no xdg-open on the
// path): it says so and gives the recording's path to copy.
TEST_F(WindowTest, ShowInFileManagerSaysWhenNothingAnswers) {
  AppHarness h;
  auto player = playTone(h, "Reveal Player", "reveal");
  openMainWindow(h);
  chooseSource(h, "app-org.test.reveal");
  const QString file = recordAndStop(h);
  QTemporaryDir empty;
  testsupport::ScopedEnvironment noPrograms("PATH", empty.path().toStdString());
  h.click(h.waitForItem("revealButton"));
  QQuickItem* message = h.waitForItem("revealFailedText", testsupport::sanitizerScaled(15s));
  ASSERT_NE(message, nullptr) << "nothing said that no file manager answered";
  EXPECT_TRUE(text(message).contains("No file manager answered"));
  EXPECT_TRUE(text(message).contains(file)) << text(message).toStdString();
  screenshot(h, h.window(), "reveal-failed");
  h.click(h.waitForItem("revealFailedOkButton"));
  EXPECT_TRUE(h.waitUntil([&] { return h.item("revealFailedText") == nullptr; }));
  EXPECT_NE(h.item("savedFileRow"), nullptr);
}

// Stopping with speaker labels on while their models cannot be had: the bar says that speakers are being
// labelled while it waits, and then the window says that the transcript was saved without them, and why.
TEST_F(WindowTest, AStopSaysWhenSpeakersCouldNotBeLabelled) {
  auto service = std::make_shared<apptest::FakeSpeakerService>();
  AppHarness h({.transcription = service.get(), .servicing = service});
  auto player = playTone(h, "Talk Player", "talk");
  openMainWindow(h);
  chooseSource(h, "app-org.test.talk");
  auto& model = h.app().mainModel();
  h.click(h.item("recordButton"));
  ASSERT_TRUE(h.waitUntil([&] { return model.isRecording() && h.bar()->isVisible(); }));
  ASSERT_TRUE(h.waitUntil([&] { return model.duration() > 1.0; }));
  h.click(h.item("barStopButton"));
  ASSERT_TRUE(h.waitUntil([&] { return text(h.item("barStatus")) == "Labelling speakers..."; },
                          testsupport::sanitizerScaled(5s)))
      << "the bar says nothing while the speakers are labelled";
  EXPECT_NE(text(h.item("barTranscript")), "Labelling speakers...") << "said twice on the bar";
  screenshot(h, h.bar(), "bar-labelling-speakers");
  ASSERT_TRUE(h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); },
                          testsupport::sanitizerScaled(20s)));
  QQuickItem* notice = h.waitForItem("speakerNotice");
  ASSERT_NE(notice, nullptr) << "nothing says that the transcript has no speaker labels";
  EXPECT_TRUE(text(notice).contains(service->failure)) << text(notice).toStdString();
  EXPECT_EQ(service->preparations, 1);
  const QString transcript = QFileInfo(model.savedFilePath()).path() + "/" +
                             QFileInfo(model.savedFilePath()).completeBaseName() + ".md";
  EXPECT_TRUE(QFileInfo::exists(transcript)) << transcript.toStdString();
  screenshot(h, h.window(), "saved-without-speakers");
}

// The user's own notes take the transcript's name while the recording runs (written over the transcript
// kept so far): they stay, the transcript goes to a file of its own beside them, and the saved row names
// that file. Clicked with real pointer events (xdotool).
TEST_F(WindowTest, TheSavedRowNamesTheFileThatHoldsTheTranscript) {
  ASSERT_TRUE(onPath("xdotool")) << "the Debian package xdotool is needed (pointer clicks)";
  auto service = std::make_shared<apptest::FakeSpeakerService>();
  service->preparation = 0ms;
  AppHarness h({.transcription = service.get(), .servicing = service});
  auto player = playTone(h, "Notes Player", "notes");
  openMainWindow(h);
  chooseSource(h, "app-org.test.notes");
  auto& model = h.app().mainModel();
  const auto clickAt = [&](QQuickWindow* window, QQuickItem* item) {
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    return xdotool(h, {"mousemove", "--window", QString::number(window->winId()),
                       QString::number(int(at.x())), QString::number(int(at.y())), "click", "1"});
  };
  ASSERT_TRUE(clickAt(h.window(), h.item("recordButton")));
  ASSERT_TRUE(h.waitUntil([&] { return model.isRecording() && h.bar()->isVisible(); }));
  QString kept;
  ASSERT_TRUE(h.waitUntil([&] {
    const QStringList found = QDir(h.outputFolder()).entryList({"*.md"}, QDir::Files);
    if (!found.isEmpty()) kept = QDir(h.outputFolder()).filePath(found.first());
    return !kept.isEmpty();
  })) << "no transcript kept while recording";
  const std::string mine = "# My notes\n\nWritten while it records.\n";
  std::ofstream(kept.toStdString(), std::ios::trunc) << mine;  // an editor that saves in place
  h.settle(300ms);
  ASSERT_TRUE(clickAt(h.bar(), h.item("barStopButton")));
  ASSERT_TRUE(h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); },
                          testsupport::sanitizerScaled(20s)));
  ASSERT_NE(h.waitForItem("savedFileText"), nullptr);
  EXPECT_EQ(text(h.item("savedFileText")).toStdString(), "Recording saved");
  const QString own = QFileInfo(kept).completeBaseName() + " (transcript).md";
  h.settle(300ms);
  QQuickItem* note = h.item("transcriptNotice");
  ASSERT_NE(note, nullptr) << "the window does not say which file holds the transcript";
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(text(note).toStdString(), "Transcript in \"" + own.toStdString() + "\"");
  screenshot(h, h.window(), "saved-transcript-beside-the-users-notes");
  EXPECT_EQ(foundation::readFile(kept.toStdString()), mine);
  EXPECT_TRUE(QFileInfo::exists(QFileInfo(kept).dir().filePath(own)));
}

// A recording whose file is removed while it records is saved again at the stop: the alert that says where
// is a notice with a title of its own, not an error. A failure still comes under "Recording Error".
TEST_F(WindowTest, ARecordingSavedAgainIsANoticeNotAnError) {
  ASSERT_TRUE(onPath("xdotool")) << "the Debian package xdotool is needed (pointer clicks)";
  AppHarness h;
  auto player = playTone(h, "Notes Player", "notes");
  openMainWindow(h);
  chooseSource(h, "app-org.test.notes");
  auto& model = h.app().mainModel();
  const auto clickAt = [&](QQuickWindow* window, QQuickItem* item) {
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    return xdotool(h, {"mousemove", "--window", QString::number(window->winId()),
                       QString::number(int(at.x())), QString::number(int(at.y())), "click", "1"});
  };
  ASSERT_TRUE(clickAt(h.window(), h.item("recordButton")));
  ASSERT_TRUE(h.waitUntil([&] { return model.isRecording() && h.bar()->isVisible(); }));
  QString recording;
  ASSERT_TRUE(h.waitUntil([&] {
    const QStringList found = QDir(h.outputFolder()).entryList({"*.wav", "*.flac", "*.m4a"}, QDir::Files);
    if (!found.isEmpty()) recording = QDir(h.outputFolder()).filePath(found.first());
    return !recording.isEmpty();
  })) << "no recording file while it records";
  ASSERT_TRUE(h.waitUntil([&] { return text(h.item("barTime")) >= "00:01.0"; }));
  ASSERT_TRUE(QFile::remove(recording));
  h.settle(500ms);
  ASSERT_TRUE(clickAt(h.bar(), h.item("barStopButton")));
  ASSERT_TRUE(h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); },
                          testsupport::sanitizerScaled(20s)));

  QQuickItem* title = h.waitForItem("errorTitle", testsupport::sanitizerScaled(10s));
  ASSERT_NE(title, nullptr) << "no alert";
  EXPECT_TRUE(text(h.item("errorText")).contains("saved again")) << text(h.item("errorText")).toStdString();
  EXPECT_EQ(text(title).toStdString(), "Recording Saved Again");
  EXPECT_TRUE(QFileInfo::exists(recording)) << "the recording was not saved again";
  screenshot(h, h.window(), "recording-saved-again");
  ASSERT_TRUE(clickAt(h.window(), h.item("errorOkButton")));
  EXPECT_TRUE(h.waitUntil([&] { return h.item("errorText") == nullptr; }));

  // A failure keeps its title: the output folder cannot be made, a file stands where it should be.
  const QString blocked = QDir(h.outputFolder()).filePath("blocked");
  QFile blocker(blocked);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  h.app().manager().setOutputDirectoryPath(blocked.toStdString());
  h.click(h.item("recordButton"));
  ASSERT_NE(h.waitForItem("errorTitle", testsupport::sanitizerScaled(10s)), nullptr)
      << "no alert for a failed start";
  EXPECT_EQ(text(h.item("errorTitle")).toStdString(), "Recording Error");
}

// Starting Tonwick again while it rests brings its window back: out of the minimised state, and in front
// of Tonwick's other window.
TEST_F(WindowTest, StartingAgainBringsTheRestingWindowBack) {
  AppHarness h;
  openMainWindow(h);
  h.window()->showMinimized();
  h.settle(300ms);
  h.app().reopen();  // what a second start asks of the running one
  EXPECT_TRUE(h.waitUntil([&] { return !(h.window()->windowStates() & Qt::WindowMinimized); }))
      << "the minimised window stayed minimised";
  EXPECT_TRUE(h.window()->isVisible());

  h.app().openSettings();
  ASSERT_TRUE(h.waitUntil([&] { return h.settings() && h.settings()->isExposed(); }));
  h.settings()->requestActivate();
  ASSERT_TRUE(h.waitUntil([&] { return QGuiApplication::focusWindow() == h.settings(); }));
  h.app().reopen();
  EXPECT_TRUE(h.waitUntil([&] { return QGuiApplication::focusWindow() == h.window(); }))
      << "the main window stayed behind";
}

// Ctrl+R from any of Tonwick's windows: the settings window starts a recording, the floating bar (clicked
// first, as a person does) stops it. The bar asks the window manager to be on every workspace.
TEST_F(WindowTest, CtrlRWorksInEveryTonwickWindow) {
  ASSERT_TRUE(onPath("xdotool")) << "the Debian package xdotool is needed (key presses)";
  ASSERT_TRUE(onPath("xprop")) << "the Debian package x11-utils is needed (window properties)";
  AppHarness h;
  auto player = playTone(h, "Keys Player", "keys");
  openMainWindow(h);
  chooseSource(h, "app-org.test.keys");
  auto& model = h.app().mainModel();

  h.app().openSettings();
  ASSERT_TRUE(h.waitUntil([&] { return h.settings() && h.settings()->isExposed(); }));
  h.settings()->requestActivate();
  ASSERT_TRUE(h.waitUntil([&] { return QGuiApplication::focusWindow() == h.settings(); }));
  ASSERT_TRUE(xdotool(h, {"key", "--clearmodifiers", "ctrl+r"}));
  ASSERT_TRUE(h.waitUntil([&] { return model.isRecording(); }))
      << "Ctrl+R in the settings window started nothing";
  ASSERT_TRUE(h.waitUntil([&] { return h.bar()->isVisible() && h.bar()->isExposed(); }));

  const QString bar = QString::number(h.bar()->winId());
  const QString hints = output(h, "xprop", {"-id", bar, "_NET_WM_DESKTOP", "_NET_WM_STATE"});
  EXPECT_TRUE(hints.contains("_NET_WM_DESKTOP(CARDINAL) = 4294967295")) << hints.toStdString();
  EXPECT_TRUE(hints.contains("_NET_WM_STATE_STICKY")) << hints.toStdString();

  ASSERT_TRUE(h.waitUntil([&] { return model.duration() > 1.0; }));
  const QPointF at = h.item("barTime")->mapToScene(QPointF(4, 4));
  ASSERT_TRUE(xdotool(h, {"mousemove", "--window", bar, QString::number(int(at.x())),
                          QString::number(int(at.y())), "click", "1"}));
  ASSERT_TRUE(h.waitUntil([&] { return QGuiApplication::focusWindow() == h.bar(); }))
      << "a click on the floating bar gave it no focus";
  // A running recording can always be stopped, also when the selection was cleared meanwhile.
  h.app().manager().setSelectedSource(std::nullopt);
  ASSERT_TRUE(xdotool(h, {"key", "--clearmodifiers", "ctrl+r"}));
  ASSERT_TRUE(
      h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); }, testsupport::sanitizerScaled(20s)))
      << "Ctrl+R on the floating bar did not stop";
  EXPECT_TRUE(QFileInfo::exists(model.savedFilePath()));
}

// The source list closes from the button that opened it; choosing the chosen microphone again keeps its
// check mark; a preset picked in the settings window shows on the quick-settings card at once.
TEST_F(WindowTest, PickerMicrophoneMenuAndPresetCardAnswerAtOnce) {
  AppHarness h({.preset = "music"});
  openMainWindow(h);
  QQuickItem* button = h.waitForItem("sourcePickerButton");
  h.click(button);
  ASSERT_NE(h.waitForItem("sourceSearch"), nullptr) << "the list did not open";
  h.click(button);
  EXPECT_TRUE(
      h.waitUntil([&] { return h.item("sourceSearch") == nullptr; }, testsupport::sanitizerScaled(3s)))
      << "the picker's button did not close the list";

  chooseSource(h, "system-audio");
  h.click(h.waitForItem("microphoneSwitch"));
  ASSERT_TRUE(h.waitUntil([&] { return h.app().manager().selectedMicrophone().has_value(); }));
  const QString uid = QString::fromStdString(h.app().manager().selectedMicrophone()->uid);
  for (int round = 0; round < 2; ++round) {
    h.click(h.waitForItem("microphoneMenu"));
    ASSERT_NE(h.waitForItem("micRow_" + uid), nullptr) << "round " << round;
    EXPECT_NE(h.waitForItem("micCheck_" + uid, testsupport::sanitizerScaled(2s)), nullptr)
        << "no check mark on the chosen microphone, round " << round;
    h.click(h.item("micRow_" + uid));  // the chosen one, again
    ASSERT_TRUE(h.waitUntil([&] { return h.item("micRow_" + uid) == nullptr; }));
  }
  EXPECT_EQ(QString::fromStdString(h.app().manager().selectedMicrophone()->uid), uid);

  EXPECT_EQ(text(h.item("presetName")), "Music");
  h.app().openSettings();
  ASSERT_TRUE(h.waitUntil([&] { return h.settings() && h.settings()->isExposed(); }));
  h.click(h.waitForItem("settingsTab_Quality"));
  h.click(h.waitForItem("presetCard_podcast"));
  // At once: well before the 5-second refresh of the source list would redraw the card anyway.
  EXPECT_TRUE(h.waitUntil([&] { return text(h.item("presetName")) == "Podcast"; },
                          testsupport::sanitizerScaled(1500ms)))
      << "the quick-settings card still shows " << text(h.item("presetName")).toStdString();
}

// A player that starts a new process for each track (a loop around a one-track player), recorded through
// track changes: the recording goes on, and the file holds every track's sound.
TEST_F(WindowTest, ALoopingPlayerIsRecordedThroughTrackChanges) {
  AppHarness h;
  QTemporaryDir dir;
  const auto writeTrack = [&](const QString& name, double frequency) {
    QFile track(dir.filePath(name));
    EXPECT_TRUE(track.open(QIODevice::WriteOnly));
    const int frames = 48000 * 3 / 2;  // 1.5 s
    std::vector<float> samples(2 * frames);
    for (int i = 0; i < frames; ++i)
      samples[2 * i] = samples[2 * i + 1] =
          0.4f * static_cast<float>(std::sin(2 * M_PI * frequency * i / 48000.0));
    track.write(reinterpret_cast<const char*>(samples.data()),
                static_cast<qint64>(samples.size() * sizeof(float)));
    return track.fileName().toStdString();
  };
  const std::string low = writeTrack("low.raw", 440), high = writeTrack("high.raw", 880);
  const std::string loop =
      "while :; do for t in \"$@\"; do pacat --playback --raw --format=float32le --rate=48000 --channels=2 "
      "--latency-msec=300 --client-name=Looper --property=application.name=Looper "
      "--property=application.id=org.test.looper \"$t\"; done; done";
  testsupport::ChildProcess looper({"sh", "-c", loop, "sh", low, high}, h.server()->clientEnvironment(),
                                   false);
  openMainWindow(h);
  chooseSource(h, "app-org.test.looper");
  auto& model = h.app().mainModel();
  h.click(h.item("recordButton"));
  ASSERT_TRUE(h.waitUntil([&] { return model.isRecording(); }));
  ASSERT_TRUE(h.waitUntil([&] { return model.duration() > 4.0 || !model.isRecording(); },
                          testsupport::sanitizerScaled(20s)));
  EXPECT_TRUE(model.isRecording()) << "the recording ended at a track change: "
                                   << model.errorMessage().toStdString();
  EXPECT_EQ(h.item("errorText"), nullptr);
  if (model.isRecording()) h.click(h.item("barStopButton"));
  ASSERT_TRUE(h.waitUntil([&] { return !model.isRecording() && !model.isBusy(); },
                          testsupport::sanitizerScaled(20s)));
  looper.terminate();
  const QString file = model.savedFilePath();
  ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
  audio::AudioFileReader reader(file.toStdString());
  EXPECT_GT(reader.duration(), 3.5);
  // The tracks take turns: each quarter second holds one of them, and both are heard.
  auto all = reader.readAll();
  auto channel = all.floatChannel(0);
  const double rate = reader.processingFormat().sampleRate();
  const std::size_t step = static_cast<std::size_t>(0.25 * rate);
  int lowQuarters = 0, highQuarters = 0;
  for (std::size_t at = 0; at + step <= channel.size(); at += step) {
    if (SignalAnalysis::toneLevel(channel.subspan(at, step), rate, 440) > 0.2) ++lowQuarters;
    if (SignalAnalysis::toneLevel(channel.subspan(at, step), rate, 880) > 0.2) ++highQuarters;
  }
  EXPECT_GE(lowQuarters, 3) << "the first track's sound is missing";
  EXPECT_GE(highQuarters, 3) << "the second track's sound is missing";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  return apptest::runApplication(argc, argv, false, [] { return RUN_ALL_TESTS(); });
}

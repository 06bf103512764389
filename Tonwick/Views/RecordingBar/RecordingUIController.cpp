#include "Tonwick/Views/RecordingBar/RecordingUIController.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Views/RecordingBar/WorkspaceHints.hpp"

namespace Tonwick {

RecordingUIController::RecordingUIController(QObject* parent) : QObject(parent) {}

void RecordingUIController::setMainWindow(QWindow* window) {
  if (mainWindow_ == window) return;
  mainWindow_ = window;
  emit windowsChanged();
}

void RecordingUIController::setBarWindow(QWindow* window) {
  if (barWindow_ == window) return;
  barWindow_ = window;
  if (barWindow_) {
    // Showing the bar takes no focus from where the user is; a click on it does (so that Ctrl+R reaches
    // Tonwick from there).
    barWindow_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    barWindow_->setProperty("_q_showWithoutActivating", true);
  }
  emit windowsChanged();
}

void RecordingUIController::watch(RecordingManager& manager) {
  manager_ = &manager;
  connect(&manager, &RecordingManager::isRecordingChanged, this, [this] {
    ++recording_;
    if (!manager_) return;
    if (manager_->isRecording()) {
      const auto requestedFor = recording_;
      QTimer::singleShot(handOverDelayMs, this, [this, requestedFor] {
        // A recording that failed or stopped within the delay gets no bar and no tray item.
        if (manager_ &&
            RecordingChrome::handOverStillWanted(manager_->isRecording(), requestedFor, recording_))
          beginRecordingUI();
      });
    } else {
      endRecordingUI();
    }
  });
}

void RecordingUIController::switchDisplayMode(int mode) {
  chrome_.switchDisplayMode(static_cast<RecordingDisplayMode>(mode));
  apply();
}

void RecordingUIController::beginRecordingUI() {
  chrome_.beginRecordingUI();
  tray_.show(manager_, this);
  apply();
}

void RecordingUIController::endRecordingUI() {
  tray_.hide();
  chrome_.endRecordingUI();
  apply();
}

void RecordingUIController::reopen() {
  const bool visible = (mainWindow_ && mainWindow_->isVisible()) || (barWindow_ && barWindow_->isVisible());
  const auto mode = chrome_.mode();
  if (mode == RecordingDisplayMode::hidden || (mode == RecordingDisplayMode::floatingBar && !visible)) {
    switchDisplayMode(static_cast<int>(RecordingDisplayMode::mainWindow));
    return;
  }
  // The main window is up (at rest, or brought back during a recording) but may be minimised or under
  // other windows, where it still counts as visible: it comes back in front. No desktop does that for us
  // when the program is started again. The floating bar during a recording stays as it is.
  const bool mainWindowUp = mode == RecordingDisplayMode::mainWindow || !chrome_.barShown();
  if (mainWindowUp && mainWindow_) {
    if (mainWindow_->windowStates() & Qt::WindowMinimized) mainWindow_->showNormal();
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
  }
}

void RecordingUIController::liveTranscriptionChanged(bool on) {
  if (!barWindow_ || !barFrame_) return;
  const Rect now{barWindow_->x(), barWindow_->y(), barWindow_->width(), barWindow_->height()};
  const Rect next = RecordingChrome::resized(now, RecordingChrome::resizedBarHeight(on));
  barFrame_ = QRect(next.x, next.y, next.width, next.height);
  barWindow_->setGeometry(*barFrame_);
}

void RecordingUIController::showBar() {
  if (!barWindow_) return;
  int height = barFrame_ ? barFrame_->height() : RecordingChrome::initialBarHeight(live_ && live_());
  std::vector<Rect> areas;
  int preferred = 0;
  const auto screens = QGuiApplication::screens();
  QScreen* current =
      mainWindow_ && mainWindow_->screen() ? mainWindow_->screen() : QGuiApplication::primaryScreen();
  for (int i = 0; i < screens.size(); ++i) {
    const QRect a = screens[i]->availableGeometry();
    areas.push_back({a.x(), a.y(), a.width(), a.height()});
    if (screens[i] == current) preferred = i;
  }
  std::optional<Rect> remembered;
  if (barFrame_) remembered = Rect{barFrame_->x(), barFrame_->y(), barFrame_->width(), barFrame_->height()};
  if (const auto frame = RecordingChrome::barFrame(areas, preferred, height, remembered)) {
    barFrame_ = QRect(frame->x, frame->y, frame->width, frame->height);
    barWindow_->setGeometry(*barFrame_);
  }
  WorkspaceHints::stayOnEveryWorkspace(*barWindow_);
  barWindow_->show();
  barWindow_->raise();
}

void RecordingUIController::hideBar() {
  if (!barWindow_) return;
  if (barWindow_->isVisible()) barFrame_ = barWindow_->geometry();  // keeps where the user dragged it
  barWindow_->hide();
}

void RecordingUIController::apply() {
  if (chrome_.barShown())
    showBar();
  else
    hideBar();
  if (mainWindow_) {
    if (chrome_.mainWindowShown()) {
      mainWindow_->show();
      if (chrome_.mainWindowRaised()) {
        mainWindow_->raise();
        mainWindow_->requestActivate();
      }
    } else {
      mainWindow_->hide();
    }
  }
  emit displayModeChanged();
}

}  // namespace Tonwick

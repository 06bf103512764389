#pragma once
// The recording chrome: while a recording runs the main window steps aside for a small floating bar
// near the top of the screen and a tray item. The modes and their effects are RecordingChrome's; this
// class applies them to the real windows.
//
// The floating bar is a frameless, always-on-top tool window on every workspace, shown without taking
// the focus (a click on it takes it). It is placed 16 px
// below the top of the available area of the screen the main window is on, keeps the place the user
// drags it to, and is put back onto an existing screen when its screen went away.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <optional>

#include "Tonwick/Models/RecordingChrome.hpp"
#include "Tonwick/Views/MenuBar/TrayItemController.hpp"

namespace Tonwick {

class RecordingManager;

class RecordingUIController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int displayMode READ displayMode NOTIFY displayModeChanged)
  Q_PROPERTY(QWindow* mainWindow READ mainWindow WRITE setMainWindow NOTIFY windowsChanged)
  Q_PROPERTY(QWindow* barWindow READ barWindow WRITE setBarWindow NOTIFY windowsChanged)
  Q_PROPERTY(bool barShown READ barShown NOTIFY displayModeChanged)

 public:
  // The delay between a recording's start and the chrome taking over.
  static constexpr int handOverDelayMs = 150;

  explicit RecordingUIController(QObject* parent = nullptr);

  int displayMode() const { return static_cast<int>(chrome_.mode()); }
  const RecordingChrome& chrome() const { return chrome_; }
  QWindow* mainWindow() const { return mainWindow_; }
  void setMainWindow(QWindow* window);
  QWindow* barWindow() const { return barWindow_; }
  void setBarWindow(QWindow* window);
  bool barShown() const { return chrome_.barShown(); }
  TrayItemController& tray() { return tray_; }

  // Follows the manager: 0.15 s after a recording started (and only if that recording still runs) the
  // chrome begins; when it stops the chrome ends at once.
  void watch(RecordingManager& manager);
  // `live` tells whether live transcription is on when the bar is first made (its height).
  void setLiveTranscriptionSource(std::function<bool()> live) { live_ = std::move(live); }

  Q_INVOKABLE void switchDisplayMode(int mode);
  void beginRecordingUI();
  void endRecordingUI();
  // The application was started again or activated: bring the main window back as designed.
  Q_INVOKABLE void reopen();
  // Live transcription switched while the bar exists: 120 px high when on, 50 when off; the top stays.
  Q_INVOKABLE void liveTranscriptionChanged(bool on);

 signals:
  void displayModeChanged();
  void windowsChanged();

 private:
  void apply();
  void showBar();
  void hideBar();

  RecordingChrome chrome_;
  QPointer<QWindow> mainWindow_;
  QPointer<QWindow> barWindow_;
  QPointer<RecordingManager> manager_;
  TrayItemController tray_;
  std::function<bool()> live_;
  std::optional<QRect> barFrame_;  // where the bar was last shown (or dragged to)
  unsigned long long recording_ = 0;
};

}  // namespace Tonwick

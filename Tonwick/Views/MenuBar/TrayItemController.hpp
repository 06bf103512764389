#pragma once
// The tray item shown while recording: a red dot with the elapsed time (the time in the tooltip and,
// since tray hosts show no text beside an icon, drawn into the icon), and a menu that stops the
// recording and switches between the floating bar, the main window and hiding both. Without a tray
// host the same commands stay reachable from the floating bar and the main window.

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

namespace Tonwick {

class RecordingManager;
class RecordingUIController;

class TrayItemController : public QObject {
  Q_OBJECT
 public:
  explicit TrayItemController(QObject* parent = nullptr);
  ~TrayItemController() override;

  // Creates the item unless it exists (then only the references change).
  void show(RecordingManager* manager, RecordingUIController* controller);
  // Removes the item and stops the refresh.
  void hide();

  bool isShown() const { return icon_ != nullptr; }
  QString toolTip() const;
  QMenu* menu() const { return menu_.get(); }
  // Brings the menu's time line and check marks up to date (run as the menu opens).
  void updateMenu();
  // The 1-second refresh of the tooltip and icon.
  void tick();

 private:
  void stopRecording();
  QPixmap drawIcon(const QString& time) const;

  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  QAction* timeLine_ = nullptr;
  QAction* modes_[3] = {nullptr, nullptr, nullptr};
  QTimer timer_;
  QPointer<RecordingManager> manager_;
  QPointer<RecordingUIController> controller_;
};

}  // namespace Tonwick

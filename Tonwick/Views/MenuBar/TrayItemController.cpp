/*
 * Keeps a tray icon up while recording. show() builds the menu and icon once and starts a
 * one-second timer; each tick() redraws the icon with the compact elapsed time and refreshes the
 * tooltip, and updateMenu() syncs the time line and display-mode check marks whenever the menu
 * opens. The manager and controller are guarded pointers, so once either is deleted, ticks, menu
 * updates and commands do nothing. hide() destroys the icon and menu and clears every reference,
 * so a later show() builds them again.
 */
#include "Tonwick/Views/MenuBar/TrayItemController.hpp"

#include <QPainter>

#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Models/TimeTexts.hpp"
#include "Tonwick/Models/TrayTexts.hpp"
#include "Tonwick/Theme/Theme.hpp"
#include "Tonwick/Views/IconMap.hpp"
#include "Tonwick/Views/RecordingBar/RecordingUIController.hpp"
#include "Tonwick/Views/ThemeTokens.hpp"

namespace Tonwick {

TrayItemController::TrayItemController(QObject* parent) : QObject(parent) {
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &TrayItemController::tick);
}

TrayItemController::~TrayItemController() = default;

// Draws on a 64x64 transparent canvas. An empty time gives one large centred dot. Otherwise a
// small dot sits at the top, and the time is written on a translucent dark strip below it, in
// 19-pixel type, or 15 pixels when the text is longer than five characters.
QPixmap TrayItemController::drawIcon(const QString& time) const {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(toQColor(Theme::recordRed));
  if (time.isEmpty()) {
    painter.drawEllipse(QRectF(8, 8, 48, 48));
  } else {
    painter.drawEllipse(QRectF(22, 2, 20, 20));
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(time.size() > 5 ? 15 : 19);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.setBrush(QColor(0, 0, 0, 150));
    painter.drawRoundedRect(QRectF(0, 26, 64, 36), 6, 6);
    painter.drawText(QRectF(0, 26, 64, 36), Qt::AlignCenter, time);
  }
  return pixmap;
}

void TrayItemController::show(RecordingManager* manager, RecordingUIController* controller) {
  manager_ = manager;
  controller_ = controller;
  // A repeated call only swaps the references, so the menu is never built twice and the running
  // timer is kept.
  if (icon_) return;

  menu_ = std::make_unique<QMenu>();
  timeLine_ = menu_->addAction("Recording: 00:00");
  timeLine_->setEnabled(false);
  menu_->addSeparator();
  QAction* stop = menu_->addAction(QIcon(":/Tonwick/Views/Icons/stop.svg"), "Stop Recording");
  connect(stop, &QAction::triggered, this, &TrayItemController::stopRecording);
  menu_->addSeparator();
  // The index i ties together an entry's text from modeEntries, its check mark from checkmarks()
  // and the mode it switches to, so this order must match both.
  const RecordingDisplayMode modes[] = {RecordingDisplayMode::floatingBar, RecordingDisplayMode::mainWindow,
                                        RecordingDisplayMode::hidden};
  for (int i = 0; i < 3; ++i) {
    modes_[i] = menu_->addAction(TrayTexts::modeEntries[i]);
    modes_[i]->setCheckable(true);
    const RecordingDisplayMode mode = modes[i];
    // After a switch, updateMenu() moves the check mark at once rather than at the next opening.
    connect(modes_[i], &QAction::triggered, this, [this, mode] {
      if (controller_) controller_->switchDisplayMode(static_cast<int>(mode));
      updateMenu();
    });
  }
  connect(menu_.get(), &QMenu::aboutToShow, this, &TrayItemController::updateMenu);

  icon_ = std::make_unique<QSystemTrayIcon>(QIcon(drawIcon("00:00")));
  icon_->setContextMenu(menu_.get());
  icon_->setToolTip(QString::fromStdString(TrayTexts::tooltip(0)));
  // Only a plain click brings up the main window; a context-menu request is left to the menu.
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && controller_)
      controller_->switchDisplayMode(static_cast<int>(RecordingDisplayMode::mainWindow));
  });
  // Shown also without a tray host: the icon docks when one appears.
  icon_->show();
  updateMenu();
  timer_.start();
}

// The actions belong to the destroyed menu, so their pointers are cleared to keep updateMenu()
// from touching them.
void TrayItemController::hide() {
  timer_.stop();
  if (icon_) icon_->hide();
  icon_.reset();
  menu_.reset();
  timeLine_ = nullptr;
  for (auto*& mode : modes_) mode = nullptr;
  manager_ = nullptr;
  controller_ = nullptr;
}

QString TrayItemController::toolTip() const {
  return icon_ ? icon_->toolTip() : QString();
}

void TrayItemController::updateMenu() {
  if (controller_) {
    const auto marks = TrayTexts::checkmarks(controller_->chrome().mode());
    for (int i = 0; i < 3; ++i)
      if (modes_[i]) modes_[i]->setChecked(marks[i]);
  }
  if (manager_ && timeLine_)
    timeLine_->setText(QString::fromStdString(TrayTexts::timeLine(manager_->recordingDuration())));
}

void TrayItemController::tick() {
  // A released manager leaves the last time in place.
  if (!manager_ || !icon_) return;
  const double seconds = manager_->recordingDuration();
  icon_->setToolTip(QString::fromStdString(TrayTexts::tooltip(seconds)));
  icon_->setIcon(QIcon(drawIcon(QString::fromStdString(TimeTexts::compactTime(seconds)))));
}

void TrayItemController::stopRecording() {
  if (manager_) manager_->stopRecording();
}

}  // namespace Tonwick

/*
 * Shows a native tool tip under a Quick item after a delay. showLater() drops any pending or shown
 * tip, then arms a single-shot timer that calls show(). shown_ mirrors the visible text, and
 * shownTextChanged fires only when that text changes.
 */
#include "Tonwick/Views/RecordingBar/BarToolTip.hpp"

#include <QQuickItem>
#include <QQuickWindow>
#include <QToolTip>

namespace Tonwick {

BarToolTip::BarToolTip(QObject* parent) : QObject(parent) {
  delay_.setSingleShot(true);
  connect(&delay_, &QTimer::timeout, this, &BarToolTip::show);
}

void BarToolTip::showLater(QQuickItem* item, const QString& text, int delayMs) {
  hide();
  item_ = item;
  text_ = text;
  delay_.start(delayMs);
}

void BarToolTip::show() {
  // If the item or its window is hidden when the delay ends, nothing shows.
  if (!item_ || !item_->isVisible() || !item_->window() || !item_->window()->isVisible()) return;
  // Below the item's bottom edge (the tool tip adds its own offset below the point).
  const QPoint at = item_->mapToGlobal(QPointF(item_->width() / 2, item_->height())).toPoint();
  QToolTip::showText(at, text_);
  shown_ = text_;
  emit shownTextChanged();
}

void BarToolTip::hide() {
  delay_.stop();
  item_ = nullptr;
  if (shown_.isEmpty()) return;
  QToolTip::hideText();
  shown_.clear();
  emit shownTextChanged();
}

}  // namespace Tonwick

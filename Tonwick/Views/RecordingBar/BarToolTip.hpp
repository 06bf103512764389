#pragma once
// Tool tips of the floating bar as the desktop's own tool-tip windows. The bar is a window only as tall
// as its row of buttons: a tool tip drawn inside it would lie over the buttons and take their clicks.
// A tool-tip window sits below the bar, outside it, and takes no clicks from it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QQuickItem;

namespace Tonwick {

class BarToolTip : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString shownText READ shownText NOTIFY shownTextChanged)

 public:
  explicit BarToolTip(QObject* parent = nullptr);

  // The pointer entered `item`: after the delay the text shows below it, unless hide() came first.
  Q_INVOKABLE void showLater(QQuickItem* item, const QString& text, int delayMs = 1000);
  // The pointer left, the button was pressed or the bar went away.
  Q_INVOKABLE void hide();
  // The text of the tool tip on screen; empty when none is.
  QString shownText() const { return shown_; }

 signals:
  void shownTextChanged();

 private:
  void show();

  QTimer delay_;
  QPointer<QQuickItem> item_;
  QString text_;
  QString shown_;
};

}  // namespace Tonwick

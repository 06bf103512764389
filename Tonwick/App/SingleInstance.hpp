#pragma once
// One Tonwick per user session: a second start hands over to the running one (which brings its window
// back) and ends.

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace Tonwick {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `key` names the instance; the default is per user.
  explicit SingleInstance(QString key = {}, QObject* parent = nullptr);

  // True when another instance answered (it was asked to come to the front): this one should end.
  bool notifyRunningInstance();
  // Becomes the running instance; false when the name cannot be taken.
  bool listen();

  static QString defaultKey();

 signals:
  void activationRequested();

 private:
  QString key_;
  QLocalServer server_;
};

}  // namespace Tonwick

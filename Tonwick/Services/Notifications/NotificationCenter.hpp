#pragma once
// The application's notification hub: one place where application-wide events are posted and
// observed ("appWillTerminate", "systemWillSleep", "systemDidWake", "recordingDidStart",
// "recordingDidStop"). Posting is allowed from any thread; observers run in their own thread
// (Qt's automatic connection), so a GUI-thread observer of a post from elsewhere runs later.

#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>

namespace Tonwick {

class NotificationCenter : public QObject {
  Q_OBJECT

 public:
  static inline const QString appWillTerminate = QStringLiteral("appWillTerminate");
  static inline const QString systemWillSleep = QStringLiteral("systemWillSleep");
  static inline const QString systemDidWake = QStringLiteral("systemDidWake");
  static inline const QString recordingDidStart = QStringLiteral("recordingDidStart");
  static inline const QString recordingDidStop = QStringLiteral("recordingDidStop");

  explicit NotificationCenter(QObject* parent = nullptr);

  // The process's hub.
  static NotificationCenter& defaultCenter();

  // Announces the notification with an optional object (for "recordingDidStop" the session).
  void post(const QString& name, const QVariant& object = {});

  // Calls `handler` in `context`'s thread for every post of `name`, as long as `context` lives.
  QMetaObject::Connection observe(const QString& name, QObject* context,
                                  std::function<void(const QVariant& object)> handler);

 signals:
  void notificationPosted(const QString& name, const QVariant& object);
};

}  // namespace Tonwick

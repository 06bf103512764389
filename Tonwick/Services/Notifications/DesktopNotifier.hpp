#pragma once
// User notifications through the desktop's notification server (org.freedesktop.Notifications).
// Fire and forget: a missing server or a refusal is ignored, as the user may simply not run one.

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>

namespace Tonwick {

class DesktopNotifier {
 public:
  // "Recording Complete" / "Saved: <file name>", the default sound, and the full path as "filePath". Sent
  // once the server has told whether it reads markup in bodies (then the name is escaped); needs the
  // calling thread's event loop.
  static void showRecordingComplete(const QString& filePath,
                                    QDBusConnection bus = QDBusConnection::sessionBus());

  // Sends one notification with the given hints; returns false when the message could not be sent.
  static bool notify(const QString& title, const QString& body, const QVariantMap& hints,
                     QDBusConnection bus = QDBusConnection::sessionBus());
};

}  // namespace Tonwick

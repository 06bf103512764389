#include "Tonwick/Services/Notifications/DesktopNotifier.hpp"

#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>

namespace Tonwick {

bool DesktopNotifier::notify(const QString& title, const QString& body, const QVariantMap& hints,
                             QDBusConnection bus) {
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  call << QStringLiteral("Tonwick")                               // app_name
       << quint32(0)                                              // replaces_id: always a new notification
       << QString()                                               // app_icon: the desktop entry's icon
       << title << body << QStringList() << hints << qint32(-1);  // expire_timeout: the server's default
  // No reply is awaited: delivery is the server's business and a failure changes nothing here.
  call.setAutoStartService(true);
  return bus.send(call);
}

void DesktopNotifier::showRecordingComplete(const QString& filePath, QDBusConnection bus) {
  QVariantMap hints;
  hints.insert(QStringLiteral("filePath"), filePath);
  hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tonwick"));
  hints.insert(QStringLiteral("category"), QStringLiteral("transfer.complete"));
  notify(QStringLiteral("Recording Complete"), QStringLiteral("Saved: ") + QFileInfo(filePath).fileName(),
         hints, bus);
}

}  // namespace Tonwick

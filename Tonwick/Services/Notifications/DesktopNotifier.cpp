#include "Tonwick/Services/Notifications/DesktopNotifier.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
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
  const QString body = QStringLiteral("Saved: ") + QFileInfo(filePath).fileName();
  if (!bus.isConnected()) return;
  // A server that shows markup in bodies would read "&" or "<" in a file name as markup: it gets the name
  // escaped; every other server gets it as it is.
  QDBusMessage ask = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
  ask.setAutoStartService(true);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask));
  QObject::connect(
      watcher, &QDBusPendingCallWatcher::finished, watcher,
      [watcher, body, hints, bus](QDBusPendingCallWatcher*) {
        const QDBusPendingReply<QStringList> capabilities = *watcher;
        const bool markup =
            !capabilities.isError() && capabilities.value().contains(QStringLiteral("body-markup"));
        notify(QStringLiteral("Recording Complete"), markup ? body.toHtmlEscaped() : body, hints, bus);
        watcher->deleteLater();
      });
}

}  // namespace Tonwick

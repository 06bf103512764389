#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace Tonwick {

namespace {

void openFolder(const QString& filePath) {
  // Handed over as an argument, never through a shell.
  QProcess::startDetached(QStringLiteral("xdg-open"), {QFileInfo(filePath).absolutePath()});
}

}  // namespace

void FileManagerReveal::showItem(const QString& filePath, QDBusConnection bus) {
  if (!bus.isConnected()) {
    openFolder(filePath);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(filePath).toString(QUrl::FullyEncoded)} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));  // deletes itself below
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [filePath](QDBusPendingCallWatcher* w) {
    if (w->isError()) openFolder(filePath);
    w->deleteLater();
  });
}

}  // namespace Tonwick

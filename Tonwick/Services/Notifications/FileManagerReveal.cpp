#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace Tonwick {

namespace {

// xdg-open may stay while the program it started runs, or while it tries its fallbacks one after the other
// (browsers, mailcap), which can take many seconds. One still running after this long is taken to have
// found a program when the desktop names one for folders, and to have found none otherwise.
constexpr int openerGraceMs = 1500;

void openFolder(const QString& filePath, std::function<void(bool)> done) {
  auto* opener = new QProcess(QCoreApplication::instance());
  auto reported = std::make_shared<bool>(false);
  auto report = [reported, done = std::move(done)](bool shown) {
    if (*reported) return;
    *reported = true;
    if (done) done(shown);
  };
  QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, report](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    report(false);
    opener->deleteLater();
  });
  QObject::connect(opener, &QProcess::finished, opener,
                   [opener, report](int code, QProcess::ExitStatus status) {
                     report(status == QProcess::NormalExit && code == 0);
                     opener->deleteLater();
                   });
  // Meanwhile: which program the desktop opens folders with (none: xdg-open can only fail, slowly).
  auto handler = std::make_shared<bool>(false);
  auto* query = new QProcess(opener);
  QObject::connect(query, &QProcess::finished, query,
                   [query, handler](int code, QProcess::ExitStatus status) {
                     *handler = status == QProcess::NormalExit && code == 0 &&
                                !query->readAllStandardOutput().trimmed().isEmpty();
                   });
  query->start(QStringLiteral("xdg-mime"),
               {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("inode/directory")});
  QTimer::singleShot(openerGraceMs, opener, [report, handler] { report(*handler); });
  // Handed over as an argument, never through a shell.
  opener->start(QStringLiteral("xdg-open"), {QFileInfo(filePath).absolutePath()});
}

}  // namespace

void FileManagerReveal::showItem(const QString& filePath, QDBusConnection bus,
                                 std::function<void(bool)> done) {
  // Only a file manager that runs or that the bus can start is asked: asking for a name nobody owns may
  // make the bus try to start a broken service and answer only after its 25 s time-out.
  const QString name = QStringLiteral("org.freedesktop.FileManager1");
  QDBusConnectionInterface* daemon = bus.isConnected() ? bus.interface() : nullptr;
  const bool answers = daemon && (daemon->isServiceRegistered(name).value() ||
                                  daemon->activatableServiceNames().value().contains(name));
  if (!answers) {
    openFolder(filePath, std::move(done));
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(filePath).toString(QUrl::FullyEncoded)} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));  // deletes itself below
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                   [filePath, done = std::move(done)](QDBusPendingCallWatcher* w) mutable {
                     if (w->isError())
                       openFolder(filePath, std::move(done));
                     else if (done)
                       done(true);
                     w->deleteLater();
                   });
}

}  // namespace Tonwick

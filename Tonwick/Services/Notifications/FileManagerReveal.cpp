#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace Tonwick {

namespace {

// xdg-open may stay while the program it started runs: one still running after this long has found one.
constexpr int openerGraceMs = 5000;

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
  QTimer::singleShot(openerGraceMs, opener, [report] { report(true); });
  // Handed over as an argument, never through a shell.
  opener->start(QStringLiteral("xdg-open"), {QFileInfo(filePath).absolutePath()});
}

}  // namespace

void FileManagerReveal::showItem(const QString& filePath, QDBusConnection bus,
                                 std::function<void(bool)> done) {
  if (!bus.isConnected()) {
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

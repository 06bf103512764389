#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace Tonwick {

namespace {

// xdg-open may stay while the program it started runs, or while it tries its fallbacks one after the other
// (browsers, mailcap), which can take many seconds. One still running after this long is taken to have
// found a program when the desktop names one for folders, and to have found none otherwise.
constexpr int openerGraceMs = 1500;

void openFolder(const QString& filePath, std::function<void(bool)> done) {
  auto reported = std::make_shared<bool>(false);
  auto report = [reported, done = std::move(done)](bool shown) {
    if (*reported) return;
    *reported = true;
    if (done) done(shown);
  };
  // Meanwhile: which program the desktop opens folders with (none: xdg-open can only fail, slowly).
  auto handler = std::make_shared<bool>(false);
  runHelper({QStringLiteral("xdg-mime"), QStringLiteral("query"), QStringLiteral("default"),
             QStringLiteral("inode/directory")},
            true, [handler](int code, const QByteArray& printed) {
              *handler = code == 0 && !printed.trimmed().isEmpty();
            });
  if (!runHelper({QStringLiteral("xdg-open"), QFileInfo(filePath).absolutePath()}, false,
                 [report](int code, const QByteArray&) { report(code == 0); })) {
    QTimer::singleShot(0, QCoreApplication::instance(), [report] { report(false); });
    return;
  }
  QTimer::singleShot(openerGraceMs, QCoreApplication::instance(), [report, handler] { report(*handler); });
}

}  // namespace

bool runHelper(const QStringList& command, bool capture, std::function<void(int, const QByteArray&)> ended) {
  std::vector<std::string> arguments;
  for (const QString& argument : command) arguments.push_back(argument.toStdString());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int printed[2] = {-1, -1};
  if (capture) {
    if (pipe2(printed, O_CLOEXEC) != 0) return false;
    fcntl(printed[0], F_SETFL, O_NONBLOCK);  // read while it runs, without waiting
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture)
    posix_spawn_file_actions_adddup2(&actions, printed[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (capture) close(printed[1]);
  if (started != 0) {
    if (capture) close(printed[0]);
    return false;
  }
  // Looked at every 50 ms until it ends (its output read meanwhile, so a full pipe never holds it up).
  auto* timer = new QTimer(QCoreApplication::instance());
  auto output = std::make_shared<QByteArray>();
  const int reader = printed[0];
  QObject::connect(timer, &QTimer::timeout, timer, [timer, pid, reader, output, ended = std::move(ended)] {
    const auto read = [&] {
      char buffer[4096];
      ssize_t n = 0;
      while (reader >= 0 && (n = ::read(reader, buffer, sizeof buffer)) > 0) output->append(buffer, n);
    };
    read();
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == 0) return;
    read();
    if (reader >= 0) close(reader);
    timer->stop();
    timer->deleteLater();
    ended(done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1, *output);
  });
  timer->start(50);
  return true;
}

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

#pragma once
// A private D-Bus message bus for tests (its own dbus-daemon), and a scriptable fake service to
// stand on it in place of the desktop's notification server, file manager or logind.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/SanitizerTime.hpp"

namespace testbus {

class PrivateBus {
 public:
  // The daemon starts with posix_spawn, never with QProcess: QProcess clones with CLONE_VM | CLONE_VFORK,
  // after which ThreadSanitizer no longer records the starting thread's accesses and locks, so a race of the
  // test's main thread would go unreported.
  PrivateBus() {
    if (!folder_.isValid()) return;
    const std::string printed = folder_.filePath("address").toStdString();
    try {
      daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                               "--address=unix:tmpdir=" + folder_.path().toStdString()},
                      std::vector<std::string>{}, false, printed);
    } catch (const std::exception&) {
      return;  // no dbus-daemon: isRunning() says so
    }
    // Generous bounds: the first start on a cold, loaded machine can take seconds.
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && daemon_->isRunning()) {
      std::error_code ec;
      // The address is the line the daemon prints (its warnings share the file).
      const std::string text = std::filesystem::exists(printed, ec) ? foundation::readFile(printed) : "";
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        if (text.compare(at, 5, "unix:") == 0) {
          address_ = QString::fromStdString(text.substr(at, end - at));
          return;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PrivateBus() {
    for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
    if (daemon_) daemon_->terminate(SIGTERM, std::chrono::seconds(3));
  }
  bool isRunning() const { return !address_.isEmpty(); }
  // A new connection to the bus under its own name.
  QDBusConnection connect(const QString& name) {
    names_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QTemporaryDir folder_;
  std::optional<testsupport::ChildProcess> daemon_;
  QString address_;
  std::vector<QString> names_;
};

// Records every call it receives; answers with `respond` (an empty reply by default).
class FakeService : public QDBusVirtualObject {
 public:
  std::vector<QDBusMessage> calls;
  std::function<QDBusMessage(const QDBusMessage&)> respond;

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    calls.push_back(message);
    connection.send(respond ? respond(message) : message.createReply());
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
};

// `ms`: a bound, scaled with the sanitizer's slowdown by the caller (the default is).
inline bool waitFor(const std::function<bool()>& done,
                    int ms = int(testsupport::sanitizerScaled(std::chrono::seconds(5)).count())) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace testbus

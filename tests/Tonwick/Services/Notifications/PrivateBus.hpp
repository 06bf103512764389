#pragma once
// A private D-Bus message bus for tests (its own dbus-daemon), and a scriptable fake service to
// stand on it in place of the desktop's notification server, file manager or logind.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QProcess>
#include <functional>
#include <vector>

namespace testbus {

class PrivateBus {
 public:
  PrivateBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:tmpdir=/tmp")});
    // Generous bounds: the first start on a cold, loaded machine can take seconds.
    if (!daemon_.waitForStarted(20000)) return;
    QDeadlineTimer deadline(20000);
    while (!daemon_.canReadLine() && !deadline.hasExpired()) daemon_.waitForReadyRead(100);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.terminate();
    daemon_.waitForFinished(3000);
  }
  bool isRunning() const { return !address_.isEmpty(); }
  // A new connection to the bus under its own name.
  QDBusConnection connect(const QString& name) {
    names_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QProcess daemon_;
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

inline bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace testbus

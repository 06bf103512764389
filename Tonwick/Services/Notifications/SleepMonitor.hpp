#pragma once
// Turns logind's PrepareForSleep signal into the hub's "systemWillSleep" and "systemDidWake", and
// takes logind "delay" inhibitor locks: while one is held, suspend waits (up to logind's
// InhibitDelayMaxSec) so that an open recording can finish its file first.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace Tonwick {

class NotificationCenter;

class SleepMonitor : public QObject {
  Q_OBJECT

 public:
  // A held delay lock; suspend is held back until it is released or destroyed.
  class DelayLock {
   public:
    DelayLock() = default;
    explicit DelayLock(QDBusUnixFileDescriptor fd) : fd_(std::move(fd)) {}
    bool isHeld() const { return fd_.isValid(); }
    void release() { fd_ = QDBusUnixFileDescriptor(); }

   private:
    QDBusUnixFileDescriptor fd_;
  };

  // Observes PrepareForSleep on the bus (the system bus normally) and posts into `center`.
  explicit SleepMonitor(NotificationCenter& center, QDBusConnection bus = QDBusConnection::systemBus(),
                        QObject* parent = nullptr);

  bool isObserving() const { return observing_; }

  // Asks logind for a sleep delay lock without blocking; `done` runs in `context`'s thread with the
  // lock, or with nothing when logind is not reachable or refuses.
  static void acquireDelayLock(const QString& why, QObject* context,
                               std::function<void(std::optional<DelayLock>)> done,
                               QDBusConnection bus = QDBusConnection::systemBus());

 private slots:
  void prepareForSleep(bool start);

 private:
  NotificationCenter& center_;
  bool observing_ = false;
};

}  // namespace Tonwick

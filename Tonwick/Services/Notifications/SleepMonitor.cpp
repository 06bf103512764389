/*
 * Bridges logind to the notification hub. The constructor subscribes to PrepareForSleep once, and
 * each signal then posts systemWillSleep or systemDidWake. acquireDelayLock() sends Inhibit
 * asynchronously and hands the returned descriptor, wrapped in a DelayLock, to the caller's
 * callback.
 */
#include "Tonwick/Services/Notifications/SleepMonitor.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "Tonwick/Services/Notifications/NotificationCenter.hpp"

namespace Tonwick {

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
}  // namespace

SleepMonitor::SleepMonitor(NotificationCenter& center, QDBusConnection bus, QObject* parent)
    : QObject(parent), center_(center) {
  // With a disconnected bus, observing_ stays false and no posts ever come.
  if (bus.isConnected())
    observing_ = bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                             SLOT(prepareForSleep(bool)));
}

void SleepMonitor::prepareForSleep(bool start) {
  // true means suspend is about to begin, false that the system has resumed.
  center_.post(start ? NotificationCenter::systemWillSleep : NotificationCenter::systemDidWake);
}

void SleepMonitor::acquireDelayLock(const QString& why, QObject* context,
                                    std::function<void(std::optional<DelayLock>)> done, QDBusConnection bus) {
  // Here done runs before this call returns, unlike the reply path.
  if (!bus.isConnected()) {
    done(std::nullopt);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep") << QStringLiteral("Tonwick") << why << QStringLiteral("delay");
  // Parented to context, so the watcher goes away if context is destroyed first.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), context);  // owned by context
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                   [done = std::move(done)](QDBusPendingCallWatcher* w) {
                     QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                     w->deleteLater();
                     // An invalid descriptor counts as a refusal, so the caller never gets a lock
                     // that holds nothing.
                     if (reply.isError() || !reply.value().isValid()) {
                       done(std::nullopt);
                       return;
                     }
                     done(DelayLock(reply.value()));
                   });
}

}  // namespace Tonwick

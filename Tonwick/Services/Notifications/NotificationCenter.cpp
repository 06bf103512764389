/*
 * Every post goes through the single notificationPosted signal. Each observer's lambda filters by
 * name, so one emission reaches all observers and only matching ones act.
 */
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"

namespace Tonwick {

NotificationCenter::NotificationCenter(QObject* parent) : QObject(parent) {}

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

void NotificationCenter::post(const QString& name, const QVariant& object) {
  emit notificationPosted(name, object);
}

QMetaObject::Connection NotificationCenter::observe(const QString& name, QObject* context,
                                                    std::function<void(const QVariant&)> handler) {
  return connect(this, &NotificationCenter::notificationPosted, context,
                 [name, handler = std::move(handler)](const QString& posted, const QVariant& object) {
                   // Names are compared exactly, so an observer of "recordingDidStop" ignores
                   // every other post.
                   if (posted == name) handler(object);
                 });
}

}  // namespace Tonwick

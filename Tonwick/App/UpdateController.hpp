#pragma once
// The "Check for Updates..." command over Platform/Updater. The feed's address is the setting
// "updateFeedURL" (none by default: the command then says that no update source is configured); the
// signature key is the setting "updatePublicKey", whose default is the key built into the program. Every
// verified download sends one analytics hit.

#include <QObject>
#include <QSettings>
#include <QString>
#include <memory>

namespace Tonwick {

class UpdateController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)

 public:
  static constexpr const char* kFeedUrl = "updateFeedURL";
  static constexpr const char* kPublicKey = "updatePublicKey";
  static constexpr const char* kAnalyticsEndpoint = "analyticsEndpoint";

  // Settings in the given INI file; empty: the application's standard settings.
  explicit UpdateController(const QString& settingsFile = {}, QObject* parent = nullptr);

  bool canCheckForUpdates() const { return !checking_; }
  QString message() const { return message_; }

  // Starts a check on a worker thread; `message` tells the outcome when it ends.
  Q_INVOKABLE void checkForUpdates();
  // The same, blocking (the command line's --check-for-updates).
  QString checkNow();

 signals:
  void changed();

 private:
  std::unique_ptr<QSettings> settings_;
  bool checking_ = false;
  QString message_;
};

}  // namespace Tonwick

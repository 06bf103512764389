#pragma once
// The "Check for Updates..." command over Platform/Updater. The feed's address is the setting
// "updateFeedURL" (none by default: the command then says that no update source is configured); the
// signature key is the setting "updatePublicKey", whose default is the key built into the program. Every
// verified download sends one analytics hit. The setting "automaticUpdateChecks" (on by default) has the
// application check at start-up and every 24 hours after.

#include <QObject>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <memory>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/WorkerThreads.hpp"

namespace Tonwick {

class UpdateController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                 setAutomaticallyChecksForUpdates NOTIFY changed)

 public:
  static constexpr const char* kFeedUrl = "updateFeedURL";
  static constexpr const char* kPublicKey = "updatePublicKey";
  static constexpr const char* kAnalyticsEndpoint = "analyticsEndpoint";
  static constexpr const char* kAutomaticChecks = "automaticUpdateChecks";
  static constexpr std::chrono::hours automaticCheckInterval{24};

  // Settings in the given INI file; empty: the application's standard settings.
  explicit UpdateController(const QString& settingsFile = {}, QObject* parent = nullptr);
  // Ends a check under way (its request within about a second) and the analytics hit it sent, and waits
  // for both.
  ~UpdateController() override;

  bool canCheckForUpdates() const { return !checking_; }
  QString message() const { return message_; }

  // Starts a check on a worker thread of the controller; `message` tells the outcome when it ends.
  Q_INVOKABLE void checkForUpdates();
  // The same, blocking (the command line's --check-for-updates).
  QString checkNow();

  // The stored switch; writing it starts or stops the 24-hour checks at once.
  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool on);
  // At start-up: when the switch is on, checks now and then every 24 hours.
  void startAutomaticChecks();
  bool automaticChecksScheduled() const;

  // The certificate authorities the update source is verified against (the system's by default).
  void setCertificateAuthorities(const std::filesystem::path& file) { certificateAuthorities_ = file; }

 signals:
  void changed();

 private:
  std::unique_ptr<QSettings> settings_;
  QTimer* automaticTimer_ = nullptr;
  std::filesystem::path certificateAuthorities_;
  bool checking_ = false;
  QString message_;
  // The checks and hits run on these threads; the token ends their requests as the controller goes.
  foundation::CancellationToken ending_;
  foundation::WorkerThreads workers_;
};

}  // namespace Tonwick

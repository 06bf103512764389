/*
 * Runs update checks with settings read fresh from QSettings each time. checkNow runs on the
 * caller's thread. checkForUpdates runs on a worker thread; a user action triggers it, and so does
 * a repeating timer that startAutomaticChecks or the setter starts. The worker hands its outcome
 * back through a queued call on the application object, guarded by a QPointer. checking_ allows
 * one background check at a time. The destructor cancels ending_ and then joins the workers.
 */
#include "Tonwick/App/UpdateController.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QStandardPaths>
#include <system_error>

#include "Platform/Updater/Updater.hpp"
#include "Tonwick/Services/Analytics/MatomoTracker.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/Threading/QueuedCall.hpp"

namespace Tonwick {

UpdateController::UpdateController(const QString& settingsFile, QObject* parent)
    : QObject(parent),
      settings_(settingsFile.isEmpty() ? std::make_unique<QSettings>()
                                       : std::make_unique<QSettings>(settingsFile, QSettings::IniFormat)),
      automaticTimer_(new QTimer(this)) {
  automaticTimer_->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(automaticCheckInterval));
  connect(automaticTimer_, &QTimer::timeout, this, &UpdateController::checkForUpdates);
}

UpdateController::~UpdateController() {
  // Cancelling first lets workers blocked on a request end before the join waits for them; the
  // join must finish before members are destroyed, because workers use this.
  ending_.cancel(foundation::CancellationReason::ending);
  workers_.joinAll();
}

bool UpdateController::automaticallyChecksForUpdates() const {
  // Anything stored but a clear false counts as on, the default.
  const QVariant stored = settings_->value(kAutomaticChecks, true);
  // Example: a stored "0" or "no" still counts as on; only "false" in any letter case, which is
  // what a stored bool false reads as, turns checks off.
  return stored.toString().toLower() != "false";
}

void UpdateController::setAutomaticallyChecksForUpdates(bool on) {
  // Returns early only when the same value is already stored, so the first explicit set always
  // writes, even the default.
  if (on == automaticallyChecksForUpdates() && settings_->contains(kAutomaticChecks)) return;
  settings_->setValue(kAutomaticChecks, on);
  // sync() writes the change to storage at once rather than at some later point.
  settings_->sync();
  if (on)
    automaticTimer_->start();
  else
    automaticTimer_->stop();
  emit changed();
}

void UpdateController::startAutomaticChecks() {
  // When checks are off, neither the timer nor an immediate check starts.
  if (!automaticallyChecksForUpdates()) return;
  automaticTimer_->start();
  checkForUpdates();
}

bool UpdateController::automaticChecksScheduled() const {
  return automaticTimer_->isActive();
}

namespace {
struct CheckSettings {
  updater::UpdaterOptions options;
  std::string endpoint;
};

// `hits` and `ending`: where the analytics hit of a verified download is sent, and what ends it.
QString runCheck(const CheckSettings& check, foundation::WorkerThreads& hits,
                 const foundation::CancellationToken& ending) {
  // Copied so the download callback holds its own string; hits is captured by reference and must
  // outlive the check.
  const std::string endpoint = check.endpoint;
  try {
    const auto result =
        updater::Updater(check.options, [endpoint, &hits, ending](const updater::UpdateItem& item) {
          MatomoTracker::trackUpdateDownload(item.version, endpoint, hits, ending);
        }).checkNow();
    return QString::fromStdString(result.message);
  } catch (const foundation::CancellationError&) {
    // The program ends: nobody is told.
    return {};
  } catch (const std::exception& error) {
    // The feed's address is never logged or shown: it may carry credentials.
    const bool ours = dynamic_cast<const updater::UpdateError*>(&error) != nullptr;
    // Only the updater's own error messages reach the log and the user; every other exception gets
    // the fixed text.
    const std::string reason = ours ? error.what() : "the update source could not be read.";
    SessionLogger::shared().log(LogLevel::error, "Updates", "Update check failed: " + reason);
    return QStringLiteral("The update check failed: ") + QString::fromStdString(reason);
  }
}
}  // namespace

static CheckSettings readSettings(QSettings& settings) {
  CheckSettings check;
  auto& options = check.options;
  // An unset feed address becomes an empty string.
  options.feedUrl = settings.value(UpdateController::kFeedUrl, "").toString().toStdString();
  options.publicKey =
      settings.value(UpdateController::kPublicKey, updater::defaultPublicKey).toString().toStdString();
  options.currentVersion = QCoreApplication::applicationVersion().toStdString();
  options.downloadFolder =
      QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString() + "/Tonwick Updates";
  check.endpoint = settings.value(UpdateController::kAnalyticsEndpoint, MatomoTracker::defaultEndpoint)
                       .toString()
                       .toStdString();
  return check;
}

QString UpdateController::checkNow() {
  auto check = readSettings(*settings_);
  check.options.client.certificateAuthorities = certificateAuthorities_;
  // The command line's check: its analytics hit is waited for before the program goes on to its end.
  foundation::WorkerThreads hits;
  // A fresh token is passed and options.cancellation stays unset, so cancelling ending_ does not
  // reach this check.
  return runCheck(check, hits, foundation::CancellationToken());
}

void UpdateController::checkForUpdates() {
  // A request during a running check is dropped; checking_ is cleared only when the outcome is
  // published.
  if (checking_) return;
  checking_ = true;
  message_ = QStringLiteral("Checking for updates...");
  emit changed();
  QPointer<UpdateController> self(this);
  auto check = readSettings(*settings_);
  check.options.client.certificateAuthorities = certificateAuthorities_;
  check.options.cancellation = ending_;
  const auto publish = [self](const QString& outcome) {
    auto* application = QCoreApplication::instance();
    if (!application) return;  // nothing to publish to once the application is gone
    // The queued call runs on the application object's thread; the self test drops an outcome that
    // arrives after the controller is gone.
    invokeQueued(application, [self, outcome] {
      if (!self) return;
      self->checking_ = false;
      self->message_ = outcome;
      emit self->changed();
    });
  };
  try {
    // Joined as the controller goes: the token ends its requests first.
    workers_.start([this, check, publish] { publish(runCheck(check, workers_, ending_)); });
  } catch (const std::system_error&) {
    // Even here the outcome goes through the queue, so checking_ is cleared later, not before this
    // returns.
    publish(QStringLiteral("The update check failed: no thread could be started."));
  }
}

}  // namespace Tonwick

/*
 * Owns the application's long-lived objects, creates them in dependency order, wires their
 * signals, and drives a gate property for QML. The gate starts at 0 (loading). After the first
 * permission check and a 300 ms delay, it moves to 2 when screen recording is granted and to 1
 * otherwise. From 1, a later grant or dismissGuide moves it to 2. No shown path lowers it. load()
 * exposes every object to QML as a context property. The destructor tears the engine down before
 * anything else.
 */
#include "Tonwick/App/Application.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QQmlContext>
#include <QTimer>
#include <QUrl>

#include "Tonwick/App/UpdateController.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "Tonwick/Services/Permissions/PermissionService.hpp"
#include "Tonwick/Services/SourceDiscovery/SourceDiscoveryService.hpp"
#include "Tonwick/Services/Transcription/TranscriptionServicing.hpp"
#include "Tonwick/Views/IconProvider.hpp"
#include "Tonwick/Views/MainWindow/MainWindowModel.hpp"
#include "Tonwick/Views/Permissions/OnboardingModel.hpp"
#include "Tonwick/Views/RecordingBar/BarToolTip.hpp"
#include "Tonwick/Views/RecordingBar/RecordingUIController.hpp"
#include "Tonwick/Views/Settings/SettingsModel.hpp"
#include "Tonwick/Views/ThemeIconProvider.hpp"
#include "Tonwick/Views/ThemeTokens.hpp"

namespace Tonwick {

Application::Application(ApplicationOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  permissions_ = std::make_unique<PermissionService>();
  // Created before the models that keep references to it (the main model and the settings model).
  manager_ = std::make_unique<RecordingManager>(options_.settingsFile);
  // What a killed or crashed earlier run left unfinished in the recordings folder is finished now.
  manager_->finishUnfinishedRecordings();
  sources_ = std::make_unique<SourceDiscoveryService>();
  uiController_ = std::make_unique<RecordingUIController>();
  mainModel_ = std::make_unique<MainWindowModel>(*manager_, *sources_, options_.transcription);
  // value_or evaluates its argument in every case, so soundSettingsAvailable() is called even when
  // the option is set; only its result is discarded.
  onboarding_ = std::make_unique<OnboardingModel>(
      *permissions_, options_.soundSettingsInstalled.value_or(PermissionService::soundSettingsAvailable()),
      options_.permissionCheckInterval);
  updates_ = std::make_unique<UpdateController>(options_.settingsFile);
  theme_ = std::make_unique<ThemeTokens>();
  barToolTip_ = std::make_unique<BarToolTip>();
  settingsModel_ = std::make_unique<SettingsModel>(*manager_, options_.transcription);

  // Left unset when no service interface was passed, as when transcription is not built.
  if (options_.transcriptionServicing) manager_->setTranscriptionService(options_.transcriptionServicing);
  // The lambda captures this; settingsModel_ belongs to this object, so the call is valid while
  // the main model exists.
  mainModel_->setFileTranscriptionSource([this] { return settingsModel_->isTranscribingFile(); });
  // The quick-settings card shows the preset: it follows every store of one at once.
  connect(settingsModel_.get(), &SettingsModel::formatChanged, mainModel_.get(), &MainWindowModel::changed);
  uiController_->watch(*manager_);
  uiController_->setLiveTranscriptionSource([this] { return mainModel_->liveTranscriptionEnabled(); });
  connect(mainModel_.get(), &MainWindowModel::transcriptionChanged, this,
          [this, last = mainModel_->liveTranscriptionEnabled()]() mutable {
            const bool on = mainModel_->liveTranscriptionEnabled();
            if (on != last) uiController_->liveTranscriptionChanged(on);
            last = on;
          });

  // Quitting finishes a running recording's file first (the manager listens for this).
  if (auto* application = QCoreApplication::instance())
    connect(application, &QCoreApplication::aboutToQuit, this,
            [] { NotificationCenter::defaultCenter().post(NotificationCenter::appWillTerminate); });

  // The gate: once the sound server answers, the main window replaces the guide for good.
  connect(permissions_.get(), &PermissionService::screenRecordingGrantedChanged, this, [this] {
    // Acts only in gate 1; while still loading, the delayed check below decides instead.
    if (gate_ == 1 && permissions_->screenRecordingGranted()) setGate(2);
  });
  // QPointer lets the delayed callbacks see whether the Application was destroyed before they ran.
  QPointer<Application> self(this);
  permissions_->checkAllPermissions([self] {
    QTimer::singleShot(300, self, [self] {
      // The gate_ == 0 test keeps this from overriding a gate that the permission signal has
      // already moved.
      if (self && self->gate_ == 0) self->setGate(self->permissions_->screenRecordingGranted() ? 2 : 1);
    });
  });
}

Application::~Application() {
  // Reset explicitly so QML bindings end before the tray is hidden and before the services are
  // destroyed.
  engine_.reset();
  uiController_->tray().hide();
}

void Application::setGate(int gate) {
  // The early return makes gateChanged fire and mainModel_->start() run once per actual change.
  if (gate_ == gate) return;
  gate_ = gate;
  if (gate_ == 2) mainModel_->start();
  emit gateChanged();
}

bool Application::load() {
  engine_ = std::make_unique<QQmlApplicationEngine>();
  // The engine takes ownership of image providers passed to it.
  engine_->addImageProvider("themeicon", new ThemeIconProvider);
  engine_->addImageProvider("icon", new IconProvider);
  auto* context = engine_->rootContext();
  context->setContextProperty("app", this);
  context->setContextProperty("theme", theme_.get());
  context->setContextProperty("mainModel", mainModel_.get());
  context->setContextProperty("uiController", uiController_.get());
  context->setContextProperty("onboarding", onboarding_.get());
  context->setContextProperty("updates", updates_.get());
  context->setContextProperty("permissions", permissions_.get());
  context->setContextProperty("settingsModel", settingsModel_.get());
  context->setContextProperty("barToolTip", barToolTip_.get());
  engine_->load(QUrl("qrc:/Tonwick/Views/Main.qml"));
  // No root object means Main.qml failed to load; automatic update checks start only after a
  // successful load.
  if (engine_->rootObjects().isEmpty()) return false;
  // The automatic update checks, when switched on, start with the application.
  updates_->startAutomaticChecks();
  return true;
}

QQuickWindow* Application::mainWindow() const {
  if (!engine_ || engine_->rootObjects().isEmpty()) return nullptr;
  // The first root object is taken as the main window; qobject_cast yields null when it is not a
  // QQuickWindow.
  return qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
}

QQuickWindow* Application::barWindow() const {
  return qobject_cast<QQuickWindow*>(uiController_->barWindow());
}

QQuickWindow* Application::settingsWindow() const {
  QQuickWindow* main = mainWindow();
  // Null while there is no main window, and also when the settingsSheet property holds no window
  // yet.
  return main ? qobject_cast<QQuickWindow*>(qvariant_cast<QObject*>(main->property("settingsSheet")))
              : nullptr;
}

QString Application::version() const {
  return QCoreApplication::applicationVersion();
}

void Application::openSettings() {
  emit settingsRequested();
}

void Application::openUrl(const QString& url) {
  const QUrl address(url);
  // Only valid http and https addresses reach the desktop; anything else is ignored without
  // notice.
  if (address.isValid() && (address.scheme() == "https" || address.scheme() == "http"))
    QDesktopServices::openUrl(address);
}

void Application::dismissGuide() {
  // Ignored while loading and once the main window is shown.
  if (gate_ == 1) setGate(2);
}

void Application::reopen() {
  uiController_->reopen();
}

}  // namespace Tonwick

#pragma once
// The application's frame: creates the long-lived services, wires them, loads the QML windows, and
// decides what the main window shows: a short loading view, the first-run guide while the sound server
// does not answer, then the main window (for good).

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <chrono>
#include <memory>
#include <optional>

namespace Tonwick {

class PermissionService;
class RecordingManager;
class SourceDiscoveryService;
class MainWindowModel;
class RecordingUIController;
class OnboardingModel;
class UpdateController;
class ThemeTokens;
class SettingsModel;
class BarToolTip;
class TranscriptionServicing;

struct ApplicationOptions {
  QString settingsFile;  // empty: the standard settings
  // The live transcription service (a QObject with its properties) and its interface for the
  // recording manager; both absent when it is not built.
  QObject* transcription = nullptr;
  std::shared_ptr<TranscriptionServicing> transcriptionServicing;
  // Whether the desktop has sound settings to offer; unset: looked up.
  std::optional<bool> soundSettingsInstalled;
  // The first-run guide's time between two checks of a permission.
  std::chrono::milliseconds permissionCheckInterval = std::chrono::seconds(1);
};

class Application : public QObject {
  Q_OBJECT
  // 0: loading, 1: first-run guide, 2: main window.
  Q_PROPERTY(int gate READ gate NOTIFY gateChanged)
  Q_PROPERTY(QString version READ version CONSTANT)

 public:
  explicit Application(ApplicationOptions options = {}, QObject* parent = nullptr);
  ~Application() override;

  // Loads the windows; false when QML failed to load.
  bool load();

  int gate() const { return gate_; }
  QString version() const;

  // The settings window is its own piece: the gear and the commands ask for it here.
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void openUrl(const QString& url);
  // The first-run guide was dismissed (its completion card): the main window takes its place. The
  // guide is done by then, which it is only once the sound server answered.
  Q_INVOKABLE void dismissGuide();
  // The application was activated again (a second start): the main window comes back.
  Q_INVOKABLE void reopen();

  QQmlApplicationEngine& engine() { return *engine_; }
  QQuickWindow* mainWindow() const;
  QQuickWindow* barWindow() const;
  PermissionService& permissions() { return *permissions_; }
  RecordingManager& manager() { return *manager_; }
  SourceDiscoveryService& sources() { return *sources_; }
  MainWindowModel& mainModel() { return *mainModel_; }
  SettingsModel& settingsModel() { return *settingsModel_; }
  // The settings window once it has been created by QML (it is part of the main window's file).
  QQuickWindow* settingsWindow() const;
  RecordingUIController& uiController() { return *uiController_; }
  OnboardingModel& onboarding() { return *onboarding_; }
  UpdateController& updates() { return *updates_; }
  BarToolTip& barToolTip() { return *barToolTip_; }

 signals:
  void gateChanged();
  void settingsRequested();

 private:
  void setGate(int gate);

  ApplicationOptions options_;
  std::unique_ptr<PermissionService> permissions_;
  std::unique_ptr<RecordingManager> manager_;
  std::unique_ptr<SourceDiscoveryService> sources_;
  std::unique_ptr<RecordingUIController> uiController_;
  std::unique_ptr<MainWindowModel> mainModel_;
  std::unique_ptr<SettingsModel> settingsModel_;
  std::unique_ptr<OnboardingModel> onboarding_;
  std::unique_ptr<UpdateController> updates_;
  std::unique_ptr<ThemeTokens> theme_;
  std::unique_ptr<BarToolTip> barToolTip_;
  std::unique_ptr<QQmlApplicationEngine> engine_;  // destroyed first: it binds to everything above
  int gate_ = 0;
};

}  // namespace Tonwick

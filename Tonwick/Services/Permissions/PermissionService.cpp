#include "Tonwick/Services/Permissions/PermissionService.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QStandardPaths>
#include <QStringList>
#include <chrono>
#include <memory>

#include "Platform/Capture/PulseClient.hpp"
#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"
#include "Tonwick/Services/Threading/QueuedCall.hpp"

namespace Tonwick {

namespace {

bool soundServerListsStreams() {
  try {
    capture::PulseClient client("Tonwick");
    client.sinkInputs();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// An input device the server offers for recording. The device is not opened: a desktop that shows when
// the microphone is in use would flash its indicator at every check, and the guide checks once a second.
bool inputDeviceListed() {
  try {
    capture::PulseClient client("Tonwick");
    return !client.inputDevices().empty();
  } catch (const std::exception&) {
    return false;
  }
}

// The desktop's sound-settings tools, the first one installed wins.
const QList<QStringList>& soundSettingsCommands() {
  static const QList<QStringList> candidates = {{"pavucontrol"},
                                                {"gnome-control-center", "sound"},
                                                {"systemsettings", "kcm_pulseaudio"},
                                                {"pavucontrol-qt"}};
  return candidates;
}

void launchSoundSettings() {
  // Nothing happens without a sound-settings tool.
  for (const auto& command : soundSettingsCommands()) {
    const QString program = QStandardPaths::findExecutable(command.front());
    if (program.isEmpty()) continue;
    // Started as its own child and waited for off to the side, so that it leaves nothing behind.
    runHelper(QStringList{program} + command.mid(1), false, [](int, const QByteArray&) {});
    return;
  }
}

}  // namespace

PermissionService::Probes PermissionService::systemProbes() {
  return {soundServerListsStreams, inputDeviceListed, [](PermissionType) { launchSoundSettings(); }};
}

bool PermissionService::soundSettingsAvailable() {
  for (const auto& command : soundSettingsCommands())
    if (!QStandardPaths::findExecutable(command.front()).isEmpty()) return true;
  return false;
}

PermissionService::PermissionService(QObject* parent) : PermissionService(systemProbes(), parent) {}

PermissionService::PermissionService(Probes probes, QObject* parent)
    : QObject(parent), probes_(std::move(probes)) {}

PermissionService::~PermissionService() {
  workers_.joinAll();
}

void PermissionService::runProbe(std::function<bool()> probe, std::function<void(bool)> publish) {
  QPointer<PermissionService> guard(this);
  workers_.start([probe = std::move(probe), publish = std::move(publish), guard]() mutable {
    const bool granted = probe ? probe() : false;
    // Published on the GUI thread, and only while the service still exists.
    // Nothing to publish to once the application is gone.
    auto* application = QCoreApplication::instance();
    if (!application) return;
    invokeQueued(application, [guard, publish = std::move(publish), granted] {
      if (guard) publish(granted);
    });
  });
}

void PermissionService::checkScreenRecordingPermission(std::function<void(bool)> done) {
  runProbe(probes_.screenRecording, [this, done = std::move(done)](bool granted) {
    setScreenRecordingGranted(granted);
    if (done) done(granted);
  });
}

void PermissionService::checkMicrophonePermission(std::function<void(bool)> done) {
  runProbe(probes_.microphone, [this, done = std::move(done)](bool granted) {
    setMicrophoneGranted(granted);
    if (done) done(granted);
  });
}

void PermissionService::checkAllPermissions(std::function<void()> done) {
  setChecking(true);
  auto remaining = std::make_shared<int>(2);
  auto finishOne = [this, remaining, done = std::move(done)](bool) {
    if (--*remaining > 0) return;
    // A flag, not a counter: overlapping checks clear it when the first of them ends.
    setChecking(false);
    if (done) done();
  };
  checkScreenRecordingPermission(finishOne);
  checkMicrophonePermission(finishOne);
}

void PermissionService::openSoundSettings(PermissionType type) {
  if (probes_.openSettingsPane) probes_.openSettingsPane(type);
}

void PermissionService::setScreenRecordingGranted(bool granted) {
  if (screenRecordingGranted_ == granted) return;
  screenRecordingGranted_ = granted;
  emit screenRecordingGrantedChanged();
}

void PermissionService::setMicrophoneGranted(bool granted) {
  if (microphoneGranted_ == granted) return;
  microphoneGranted_ = granted;
  emit microphoneGrantedChanged();
}

void PermissionService::setChecking(bool checking) {
  if (isCheckingPermissions_ == checking) return;
  isCheckingPermissions_ = checking;
  emit isCheckingPermissionsChanged();
}

}  // namespace Tonwick

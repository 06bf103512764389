#pragma once
// Whether the two things the recorder needs are available, and where the user can fix them.
// On Linux there is no consent database: "screen recording" (application and system sound) is granted
// when the sound server answers and lists its playback streams; the microphone is granted when an input
// device can be opened for recording. The settings pane is the desktop's sound settings, when one is
// installed.
//
// Threads: a GUI-thread object. The checks run their probes on worker threads of the service and publish
// the answers, and call their completion, on the GUI thread. Nothing is cached: every check asks again.
// The service's end waits for the probes under way (the sound server's end with their connection, at its
// time-out at the latest).

#include <QObject>
#include <functional>

#include "Platform/Foundation/WorkerThreads.hpp"

namespace Tonwick {

class PermissionService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool screenRecordingGranted READ screenRecordingGranted NOTIFY screenRecordingGrantedChanged)
  Q_PROPERTY(bool microphoneGranted READ microphoneGranted NOTIFY microphoneGrantedChanged)
  Q_PROPERTY(bool isCheckingPermissions READ isCheckingPermissions NOTIFY isCheckingPermissionsChanged)

 public:
  enum class PermissionType { screenRecording, microphone };
  Q_ENUM(PermissionType)

  // The platform's answers. Each probe blocks (on a worker thread) and must be thread-safe.
  struct Probes {
    std::function<bool()> screenRecording;
    std::function<bool()> microphone;
    std::function<void(PermissionType)> openSettingsPane;
  };
  // The sound-server probes and the desktop's sound settings.
  static Probes systemProbes();

  explicit PermissionService(QObject* parent = nullptr);
  PermissionService(Probes probes, QObject* parent = nullptr);
  // Waits for the probes under way; nothing is published after it.
  ~PermissionService() override;

  bool screenRecordingGranted() const { return screenRecordingGranted_; }
  bool microphoneGranted() const { return microphoneGranted_; }
  bool isCheckingPermissions() const { return isCheckingPermissions_; }

  // Runs both checks at once and publishes them; `done` runs when both are published.
  void checkAllPermissions(std::function<void()> done = {});
  void checkScreenRecordingPermission(std::function<void(bool)> done = {});
  void checkMicrophonePermission(std::function<void(bool)> done = {});
  // Opens the desktop's sound settings (for either permission); changes no field.
  Q_INVOKABLE void openSoundSettings(PermissionType type);
  // True when the desktop has a sound-settings tool that openSoundSettings() can start.
  static bool soundSettingsAvailable();
  // For the views: runs checkAllPermissions() without a completion.
  Q_INVOKABLE void refresh() { checkAllPermissions(); }

 signals:
  void screenRecordingGrantedChanged();
  void microphoneGrantedChanged();
  void isCheckingPermissionsChanged();

 private:
  void runProbe(std::function<bool()> probe, std::function<void(bool)> publish);
  void setScreenRecordingGranted(bool granted);
  void setMicrophoneGranted(bool granted);
  void setChecking(bool checking);

  Probes probes_;
  bool screenRecordingGranted_ = false;
  bool microphoneGranted_ = false;
  bool isCheckingPermissions_ = false;
  foundation::WorkerThreads workers_;  // the probes' threads
};

}  // namespace Tonwick

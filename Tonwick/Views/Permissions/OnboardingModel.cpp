/*
 * Guides first-run permissions. OnboardingFlow holds the step and its card, and this model asks
 * PermissionService, through callbacks, whether a step's permission is granted.
 * checkInitialPermissions() places the flow at start-up, and requestPermission() opens the
 * settings and starts pollTimer_, which checks up to maxChecks times. watchTimer_ re-checks the
 * screen-recording step on its own. Each callback holds a QPointer and returns once the model is
 * gone.
 */
#include "Tonwick/Views/Permissions/OnboardingModel.hpp"

#include "Tonwick/Services/Permissions/PermissionService.hpp"
#include "Tonwick/Views/IconMap.hpp"

namespace Tonwick {

OnboardingModel::OnboardingModel(PermissionService& permissions, bool soundSettingsInstalled,
                                 std::chrono::milliseconds checkInterval, QObject* parent)
    : QObject(parent), permissions_(permissions), soundSettings_(soundSettingsInstalled) {
  pollTimer_.setInterval(checkInterval);
  connect(&pollTimer_, &QTimer::timeout, this, &OnboardingModel::poll);
  watchTimer_.setInterval(checkInterval);
  connect(&watchTimer_, &QTimer::timeout, this, &OnboardingModel::watchSoundServer);
}

// With no current step, the microphone card stands in, so card() always has a step to describe.
OnboardingFlow::Card OnboardingModel::card() const {
  return OnboardingFlow::card(flow_.step().value_or(OnboardingFlow::Step::microphone), soundSettings_);
}

QString OnboardingModel::icon() const {
  return IconMap::key(q(card().icon));
}

void OnboardingModel::checkStep(OnboardingFlow::Step step, std::function<void(bool)> done) {
  if (step == OnboardingFlow::Step::screenRecording)
    permissions_.checkScreenRecordingPermission(std::move(done));
  else
    permissions_.checkMicrophonePermission(std::move(done));
}

void OnboardingModel::checkInitialPermissions() {
  QPointer<OnboardingModel> self(this);
  // Screen recording is checked first. When it is missing, the microphone is never asked, and the
  // watch starts.
  permissions_.checkScreenRecordingPermission([self](bool sound) {
    if (!self) return;
    if (!sound) {
      self->flow_.applyInitialCheck(false, false);
      emit self->changed();
      self->watchTimer_.start();
      return;
    }
    self->permissions_.checkMicrophonePermission([self](bool microphone) {
      if (!self) return;
      self->flow_.applyInitialCheck(true, microphone);
      emit self->changed();
    });
  });
}

void OnboardingModel::requestPermission() {
  if (checking_ || isDone()) return;
  const auto step = *flow_.step();
  // Opens the settings page for this step's permission, then resets checksLeft_ so each press gets
  // a full run of checks.
  permissions_.openSoundSettings(step == OnboardingFlow::Step::screenRecording
                                     ? PermissionService::PermissionType::screenRecording
                                     : PermissionService::PermissionType::microphone);
  checking_ = true;
  checksLeft_ = OnboardingFlow::maxChecks;
  pollTimer_.start();
  emit changed();
}

void OnboardingModel::poll() {
  if (!flow_.step()) {
    pollTimer_.stop();
    return;
  }
  // The count drops before each check and is copied into last, so only the final check's refusal
  // gives up. For example, with maxChecks of 3, the ticks leave 2, 1 and 0.
  --checksLeft_;
  if (checksLeft_ <= 0) pollTimer_.stop();
  QPointer<OnboardingModel> self(this);
  const int last = checksLeft_;
  checkStep(*flow_.step(), [self, last](bool granted) {
    // Late results from a wait that has already ended are dropped.
    if (!self || !self->checking_) return;
    if (granted) {
      self->pollTimer_.stop();
      self->checking_ = false;
      self->advance();
    } else if (last <= 0) {
      // Given up: the button can be used again; nothing else is said.
      self->checking_ = false;
      emit self->changed();
    }
  });
}

void OnboardingModel::watchSoundServer() {
  if (flow_.step() != OnboardingFlow::Step::screenRecording) {
    watchTimer_.stop();
    return;
  }
  // The button's own wait checks as well; one check at a time is enough.
  if (checking_ || watchCheckRunning_) return;
  watchCheckRunning_ = true;
  QPointer<OnboardingModel> self(this);
  permissions_.checkScreenRecordingPermission([self](bool granted) {
    if (!self) return;
    self->watchCheckRunning_ = false;
    // Re-checks the step because the flow may have moved on while the check was pending, for
    // example through skip(); without this it would advance twice.
    if (!granted || self->flow_.step() != OnboardingFlow::Step::screenRecording) return;
    self->watchTimer_.stop();
    self->advance();
  });
}

void OnboardingModel::advance() {
  flow_.advance();
  emit changed();
}

void OnboardingModel::skip() {
  // Unlike advance(), this is refused on a card without a skip.
  if (!offersSkip()) return;
  flow_.advance();
  emit changed();
}

}  // namespace Tonwick

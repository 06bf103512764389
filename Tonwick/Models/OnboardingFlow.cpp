/*
 * Supplies the first-run guide's card texts and moves its index from the initial permission check:
 * index 0 is the sound-server card, 1 the microphone card, and stepCount or more means finished.
 */
#include "Tonwick/Models/OnboardingFlow.hpp"

namespace Tonwick {

OnboardingFlow::Card OnboardingFlow::card(Step step, bool soundSettingsInstalled) {
  if (step == Step::screenRecording) {
    std::string description =
        "Tonwick records applications and the whole system through the desktop's sound server "
        "(PipeWire or PulseAudio), and none answered. Start it, for example with "
        "\"systemctl --user start pipewire-pulse\"";
    description += soundSettingsInstalled ? ", or open the sound settings." : ", then check again.";
    // The last field is offersSkip: the sound-server card cannot be skipped, the microphone card
    // can.
    return {"Sound Server", description, "Required for app audio recording", "speaker", "purple", false};
  }
  std::string description =
      "Tonwick needs an input device to record from microphones and audio interfaces. Connect one";
  description += soundSettingsInstalled ? " or enable it in the sound settings." : " and check again.";
  return {"Microphone Access", description, "", "microphone", "orange", true};
}

std::string OnboardingFlow::buttonTitle(bool soundSettingsInstalled) {
  return soundSettingsInstalled ? "Open Sound Settings" : "Check Again";
}

std::optional<OnboardingFlow::Step> OnboardingFlow::step() const {
  if (isDone()) return std::nullopt;
  // Index 1 maps to the microphone step; values at or past stepCount were already caught by
  // isDone.
  return currentStep_ == 0 ? Step::screenRecording : Step::microphone;
}

void OnboardingFlow::applyInitialCheck(bool screenRecordingGranted, bool microphoneGranted) {
  // Example: a reachable server but no microphone sets index 1, so the guide opens on the
  // microphone card.
  if (!screenRecordingGranted)
    currentStep_ = 0;
  else if (!microphoneGranted)
    currentStep_ = 1;
  else
    currentStep_ = stepCount;
}

}  // namespace Tonwick

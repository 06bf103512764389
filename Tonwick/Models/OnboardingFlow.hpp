#pragma once
// The first-run guide's steps and their order, without a window. Step 0 is the sound server (it lets
// Tonwick record applications and the whole system), step 1 the microphone; any index from 2 on is done.

#include <optional>
#include <string>
#include <vector>

namespace Tonwick {

class OnboardingFlow {
 public:
  enum class Step { screenRecording, microphone };
  static constexpr int stepCount = 2;
  static constexpr int maxChecks = 30;  // one a second while a card waits

  struct Card {
    std::string title;
    std::string description;
    std::string note;    // empty: none
    std::string icon;    // icon key
    std::string colour;  // "purple", "orange"
    bool offersSkip = false;
  };
  static Card card(Step step, bool soundSettingsInstalled);
  // The card's button: the desktop's sound settings when one is installed, else a fresh check.
  static std::string buttonTitle(bool soundSettingsInstalled);

  int currentStep() const { return currentStep_; }
  bool isDone() const { return currentStep_ >= stepCount; }
  std::optional<Step> step() const;

  // The initial check: the first step not granted, or done when both are.
  void applyInitialCheck(bool screenRecordingGranted, bool microphoneGranted);
  // A card's permission arrived, or "Skip for Now".
  void advance() { ++currentStep_; }

  // Dots: lit up to the current step; the current one is enlarged.
  static bool dotLit(int index, int currentStep) { return index <= currentStep; }
  static bool dotEnlarged(int index, int currentStep) { return index == currentStep; }

 private:
  int currentStep_ = 0;
};

}  // namespace Tonwick

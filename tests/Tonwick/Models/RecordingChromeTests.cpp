// The recording chrome's modes, the floating bar's geometry and text, and the first-run guide's steps.
#include <gtest/gtest.h>

#include "Tonwick/Models/OnboardingFlow.hpp"
#include "Tonwick/Models/RecordingChrome.hpp"

using namespace Tonwick;
using M = RecordingDisplayMode;

// Each case starts from a fresh chrome. Choosing the floating bar before any recording shows
// nothing. Beginning shows the bar and the tray. Switching to the main window raises it. Ending
// from any mode returns to floatingBar with the main window shown and raised and the tray gone.
TEST(RecordingChrome, ModeTable) {
  struct Case {
    const char* name;
    std::function<void(RecordingChrome&)> steps;
    M mode;
    bool main, bar, tray, raised;
  } cases[] = {
      {"floating bar before any recording hides the window, shows no bar",
       [](auto& c) { c.switchDisplayMode(M::floatingBar); }, M::floatingBar, false, false, false, false},
      {"begin", [](auto& c) { c.beginRecordingUI(); }, M::floatingBar, false, true, true, false},
      {"begin, main window",
       [](auto& c) {
         c.beginRecordingUI();
         c.switchDisplayMode(M::mainWindow);
       },
       M::mainWindow, true, false, true, true},
      {"begin, hidden",
       [](auto& c) {
         c.beginRecordingUI();
         c.switchDisplayMode(M::hidden);
       },
       M::hidden, false, false, true, false},
      {"hidden, then end",
       [](auto& c) {
         c.beginRecordingUI();
         c.switchDisplayMode(M::hidden);
         c.endRecordingUI();
       },
       M::floatingBar, true, false, false, true},
      {"main window, then end",
       [](auto& c) {
         c.beginRecordingUI();
         c.switchDisplayMode(M::mainWindow);
         c.endRecordingUI();
       },
       M::floatingBar, true, false, false, true},
      {"second recording shows the bar again",
       [](auto& c) {
         c.beginRecordingUI();
         c.endRecordingUI();
         c.beginRecordingUI();
       },
       M::floatingBar, false, true, true, false},
  };
  for (const auto& c : cases) {
    RecordingChrome chrome;
    c.steps(chrome);
    EXPECT_EQ(chrome.mode(), c.mode) << c.name;
    EXPECT_EQ(chrome.mainWindowShown(), c.main) << c.name;
    EXPECT_EQ(chrome.barShown(), c.bar) << c.name;
    EXPECT_EQ(chrome.trayShown(), c.tray) << c.name;
    EXPECT_EQ(chrome.mainWindowRaised(), c.raised) << c.name;
  }
}

TEST(RecordingChrome, HandOverOnlyForTheRecordingStillRunning) {
  // Wanted only when the first argument is true and the two counters match.
  EXPECT_TRUE(RecordingChrome::handOverStillWanted(true, 3, 3));
  EXPECT_FALSE(RecordingChrome::handOverStillWanted(false, 3, 3));  // failed or stopped within the delay
  EXPECT_FALSE(RecordingChrome::handOverStillWanted(true, 3, 4));   // a later recording runs
}

TEST(RecordingChrome, BarHeightsAndResizeKeepTheTop) {
  EXPECT_EQ(RecordingChrome::initialBarHeight(true), 120);
  EXPECT_EQ(RecordingChrome::initialBarHeight(false), 44);
  EXPECT_EQ(RecordingChrome::resizedBarHeight(false), 50);
  const Rect frame{100, 40, 340, 44};
  // Resizing keeps x, y and width and changes only the height, so the bar's top stays put.
  EXPECT_EQ(RecordingChrome::resized(frame, 120), (Rect{100, 40, 340, 120}));
  EXPECT_EQ(RecordingChrome::resized(Rect{100, 40, 340, 120}, 50), (Rect{100, 40, 340, 50}));
}

TEST(RecordingChrome, BarStaysOnExistingScreens) {
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 30, 1280, 994}};
  const std::vector<Rect> one{{0, 30, 1920, 1050}};
  const std::vector<Rect> narrow{{0, 0, 200, 100}};
  struct Case {
    const char* name;
    std::vector<Rect> areas;
    int preferred;
    std::optional<Rect> remembered;
    std::optional<Rect> frame;
  } cases[] = {
      {"centred 16 px below the top", one, 0, std::nullopt, Rect{790, 46, 340, 44}},
      {"on the preferred second screen", two, 1, std::nullopt, Rect{2390, 46, 340, 44}},
      {"remembered place kept", two, 0, Rect{2000, 500, 340, 44}, Rect{2000, 500, 340, 44}},
      {"remembered place on a removed monitor", one, 1, Rect{2000, 500, 340, 44}, Rect{790, 46, 340, 44}},
      {"half off the screen", one, 0, Rect{1800, 500, 340, 44}, Rect{790, 46, 340, 44}},
      {"screen narrower than the bar", narrow, 0, std::nullopt, Rect{0, 16, 340, 44}},
      {"no screen", {}, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RecordingChrome::barFrame(c.areas, c.preferred, 44, c.remembered), c.frame) << c.name;
}

TEST(RecordingChrome, TranscriptAreaText) {
  using S = MainWindowRules::LiveState;
  using T = RecordingChrome::LiveTranscript;
  const std::string hundred(100, 'a');
  std::string longer = "b" + hundred;
  std::string emoji;
  for (int i = 0; i < 101; ++i) emoji += "👍🏽";
  std::string emojiTail;
  for (int i = 0; i < 100; ++i) emojiTail += "👍🏽";
  struct Case {
    std::optional<T> service;
    std::string text;
  } cases[] = {
      {std::nullopt, "Transcription not available"},     {T{hundred, S::transcribing, ""}, hundred},
      {T{longer, S::transcribing, ""}, "..." + hundred}, {T{emoji, S::transcribing, ""}, "..." + emojiTail},
      {T{"", S::loadingModel, ""}, "Loading model..."},  {T{"", S::transcribing, ""}, "Listening..."},
      {T{"", S::idle, ""}, "Waiting for speech..."},     {T{"", S::ready, ""}, "Waiting for speech..."},
      {T{"", S::paused, ""}, "Waiting for speech..."},   {T{"", S::error, "boom"}, "Error: boom"}};
  for (const auto& c : cases) EXPECT_EQ(RecordingChrome::displayText(c.service), c.text);
}

TEST(OnboardingFlow, InitialCheckAndSteps) {
  struct Case {
    bool sound, mic;
    int step;
    bool done;
  } cases[] = {
      {false, false, 0, false}, {false, true, 0, false}, {true, false, 1, false}, {true, true, 2, true}};
  for (const auto& c : cases) {
    OnboardingFlow flow;
    flow.applyInitialCheck(c.sound, c.mic);
    EXPECT_EQ(flow.currentStep(), c.step);
    EXPECT_EQ(flow.isDone(), c.done);
  }
  OnboardingFlow flow;
  EXPECT_EQ(flow.step(), OnboardingFlow::Step::screenRecording);
  // Only the microphone step offers a skip, and advancing past the last step leaves the guide
  // done.
  EXPECT_FALSE(OnboardingFlow::card(OnboardingFlow::Step::screenRecording, true).offersSkip);
  flow.advance();
  EXPECT_EQ(flow.step(), OnboardingFlow::Step::microphone);
  EXPECT_TRUE(OnboardingFlow::card(OnboardingFlow::Step::microphone, true).offersSkip);
  flow.advance();
  flow.advance();  // a late grant after "Skip for Now" keeps the guide done
  EXPECT_TRUE(flow.isDone());
  // A dot before the current step is lit and one after it is not; only the dot at the current
  // index is enlarged.
  EXPECT_TRUE(OnboardingFlow::dotLit(1, 3) && OnboardingFlow::dotLit(0, 1) && !OnboardingFlow::dotLit(1, 0));
  EXPECT_TRUE(OnboardingFlow::dotEnlarged(0, 0) && !OnboardingFlow::dotEnlarged(1, 2));
}

TEST(OnboardingFlow, SoundServerCardSaysWhatToDo) {
  const auto withSettings = OnboardingFlow::card(OnboardingFlow::Step::screenRecording, true);
  const auto without = OnboardingFlow::card(OnboardingFlow::Step::screenRecording, false);
  // The sound-server card always names pipewire-pulse. It mentions sound settings, and offers the
  // button for them, only when the flag is true; otherwise the button is "Check Again".
  EXPECT_NE(withSettings.description.find("pipewire-pulse"), std::string::npos);
  EXPECT_NE(withSettings.description.find("sound settings"), std::string::npos);
  EXPECT_EQ(without.description.find("sound settings"), std::string::npos);
  EXPECT_EQ(OnboardingFlow::buttonTitle(true), "Open Sound Settings");
  EXPECT_EQ(OnboardingFlow::buttonTitle(false), "Check Again");
}

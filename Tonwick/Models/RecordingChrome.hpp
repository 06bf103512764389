#pragma once
// The recording chrome as a state machine without windows: which of the main window, the floating bar
// and the tray item show in each display mode, the bar's heights and place on the screens, and the text
// of its transcript area. RecordingUIController applies these states to real windows.

#include <optional>
#include <string>
#include <vector>

#include "Tonwick/Models/MainWindowRules.hpp"
#include "Tonwick/Models/RecordingDisplayMode.hpp"

namespace Tonwick {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

class RecordingChrome {
 public:
  static constexpr int barWidth = 340;
  static constexpr int barTopMargin = 16;

  RecordingDisplayMode mode() const { return mode_; }
  bool mainWindowShown() const { return mainWindowShown_; }
  bool barShown() const { return barShown_; }
  bool trayShown() const { return trayShown_; }
  // Set by the operations that bring the main window to the front (and activate the application).
  bool mainWindowRaised() const { return raised_; }
  // True once a recording's chrome began: before that the bar has nothing to show.
  bool hasRecording() const { return hasRecording_; }

  void switchDisplayMode(RecordingDisplayMode mode);
  void beginRecordingUI();
  void endRecordingUI();

  // The delayed hand-over to the chrome goes ahead only for the recording that asked for it and only
  // while it still runs.
  static bool handOverStillWanted(bool isRecordingNow, unsigned long long requestedFor,
                                  unsigned long long currentRecording);

  // Heights: when the bar is first made, and when live transcription is switched while it exists.
  static int initialBarHeight(bool liveTranscription) { return liveTranscription ? 120 : 44; }
  static int resizedBarHeight(bool liveTranscription) { return liveTranscription ? 120 : 50; }
  // The frame after a height change: the top edge stays, the bar grows or shrinks downward.
  static Rect resized(const Rect& frame, int height) { return {frame.x, frame.y, frame.width, height}; }
  // The bar's frame: a remembered frame is kept while it still lies wholly on one of the screens'
  // available areas; otherwise the bar is centred on the preferred screen (the first when that index
  // does not exist), 16 px below the top of its available area, and clamped onto it.
  static std::optional<Rect> barFrame(const std::vector<Rect>& availableAreas, int preferredScreen,
                                      int height, const std::optional<Rect>& remembered);

  // The transcript area's text.
  struct LiveTranscript {
    std::string currentText;
    MainWindowRules::LiveState state = MainWindowRules::LiveState::idle;
    std::string errorMessage;
  };
  static std::string displayText(const std::optional<LiveTranscript>& service);

 private:
  void raiseMainWindow();

  RecordingDisplayMode mode_ = RecordingDisplayMode::floatingBar;
  bool mainWindowShown_ = true;
  bool barShown_ = false;
  bool trayShown_ = false;
  bool raised_ = false;
  bool hasRecording_ = false;
};

}  // namespace Tonwick

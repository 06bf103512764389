/*
 * Updates the show flags of the main window, floating bar and tray item as recording begins, the
 * mode changes and recording ends, and computes the bar's frame and transcript text without state.
 * beginRecordingUI must run first, since floatingBar mode shows the bar only once hasRecording_ is
 * set.
 */
#include "Tonwick/Models/RecordingChrome.hpp"

#include <algorithm>

#include "Tonwick/Models/TextClusters.hpp"

namespace Tonwick {

void RecordingChrome::raiseMainWindow() {
  mainWindowShown_ = true;
  raised_ = true;
}

void RecordingChrome::switchDisplayMode(RecordingDisplayMode mode) {
  mode_ = mode;
  // The raised flag is cleared on every switch and set again only by the main-window mode.
  raised_ = false;
  switch (mode) {
    case RecordingDisplayMode::floatingBar:
      mainWindowShown_ = false;
      barShown_ = hasRecording_;
      break;
    case RecordingDisplayMode::mainWindow:
      barShown_ = false;
      raiseMainWindow();
      break;
    case RecordingDisplayMode::hidden:
      barShown_ = false;
      mainWindowShown_ = false;
      break;
  }
}

void RecordingChrome::beginRecordingUI() {
  hasRecording_ = true;
  trayShown_ = true;
  switchDisplayMode(RecordingDisplayMode::floatingBar);
}

void RecordingChrome::endRecordingUI() {
  trayShown_ = false;
  barShown_ = false;
  // The mode is reset directly, without switchDisplayMode, so the next recording starts from the
  // bar; hasRecording_ stays set.
  mode_ = RecordingDisplayMode::floatingBar;
  raiseMainWindow();
}

bool RecordingChrome::handOverStillWanted(bool isRecordingNow, unsigned long long requestedFor,
                                          unsigned long long currentRecording) {
  return isRecordingNow && requestedFor == currentRecording;
}

std::optional<Rect> RecordingChrome::barFrame(const std::vector<Rect>& availableAreas, int preferredScreen,
                                              int height, const std::optional<Rect>& remembered) {
  if (availableAreas.empty()) return std::nullopt;
  if (remembered) {
    for (const auto& area : availableAreas)
      if (remembered->x >= area.x && remembered->y >= area.y && remembered->x + barWidth <= area.right() &&
          remembered->y + height <= area.bottom())
        return Rect{remembered->x, remembered->y, barWidth, height};
  }
  const bool known = preferredScreen >= 0 && preferredScreen < static_cast<int>(availableAreas.size());
  const Rect& area = availableAreas[known ? preferredScreen : 0];
  // Example: an area of 1920 by 1080 at the origin gives x = 960 - 170 = 790 and y = 16.
  int x = area.x + area.width / 2 - barWidth / 2;
  int y = area.y + barTopMargin;
  // The upper bound never drops below the area's edge, so an area narrower than the bar, say 300
  // wide, puts x at area.x.
  x = std::clamp(x, area.x, std::max(area.x, area.right() - barWidth));
  y = std::clamp(y, area.y, std::max(area.y, area.bottom() - height));
  return Rect{x, y, barWidth, height};
}

std::string RecordingChrome::displayText(const std::optional<LiveTranscript>& service) {
  using MainWindowRules::LiveState;
  if (!service) return "Transcription not available";
  if (!service->currentText.empty()) {
    // Longer text keeps its last 100 units behind "...", so the newest words stay visible.
    if (TextClusters::count(service->currentText) <= 100) return service->currentText;
    return "..." + TextClusters::suffix(service->currentText, 100);
  }
  switch (service->state) {
    case LiveState::loadingModel:
      return "Loading model...";
    case LiveState::transcribing:
      return "Listening...";
    case LiveState::error:
      return "Error: " + service->errorMessage;
    default:
      return "Waiting for speech...";
  }
}

}  // namespace Tonwick

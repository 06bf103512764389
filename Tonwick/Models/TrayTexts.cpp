/*
 * Builds the tray item's title, tooltip and menu time line from compactTime, and marks which of
 * the three display modes is current.
 */
#include "Tonwick/Models/TrayTexts.hpp"

#include "Tonwick/Models/TimeTexts.hpp"

namespace Tonwick::TrayTexts {

std::string title(double seconds) {
  return " " + TimeTexts::compactTime(seconds);
}
std::string tooltip(double seconds) {
  return "Tonwick: recording " + TimeTexts::compactTime(seconds);
}
std::string timeLine(double seconds) {
  return "Recording: " + TimeTexts::compactTime(seconds);
}

std::array<bool, 3> checkmarks(RecordingDisplayMode mode) {
  // The order matches modeEntries: floating bar, main window, hidden.
  return {mode == RecordingDisplayMode::floatingBar, mode == RecordingDisplayMode::mainWindow,
          mode == RecordingDisplayMode::hidden};
}

}  // namespace Tonwick::TrayTexts

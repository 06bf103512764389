#pragma once
// The texts of the tray item shown while recording.

#include <array>
#include <string>

#include "Tonwick/Models/RecordingDisplayMode.hpp"

namespace Tonwick::TrayTexts {

// " 00:00": the item's title (a blank, then minutes and seconds).
std::string title(double seconds);
// "Tonwick: recording 00:12", the tooltip that carries the time where the tray shows no title.
std::string tooltip(double seconds);
// "Recording: 00:12", the menu's first line.
std::string timeLine(double seconds);
// The menu's three mode entries and which carries the check mark.
inline constexpr std::array<const char*, 3> modeEntries{"Show Floating Bar", "Show Main Window",
                                                        "Hide All Windows"};
std::array<bool, 3> checkmarks(RecordingDisplayMode mode);

}  // namespace Tonwick::TrayTexts

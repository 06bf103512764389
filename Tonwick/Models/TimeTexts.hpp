#pragma once
// The texts of elapsed time and levels shown by the main window, the floating bar and the tray item.

#include <string>

namespace Tonwick::TimeTexts {

// "mm:ss.t" below an hour, "h:mm:ss.t" from one hour on; every part truncated.
std::string formattedTime(double seconds);
// "1 hour, 5 seconds", "2 minutes, 0 seconds", "0 seconds": spoken by screen readers.
std::string accessibilityTimeValue(double seconds);
// "mm:ss" with the minutes not capped at 59 (62 minutes read "62:05"): the tray's title.
std::string compactTime(double seconds);
// "mm:ss", from one hour on "h:mm:ss"; a negative or unknown length reads "00:00": the length of a
// recording in messages and the session log.
std::string lengthText(double seconds);
// "Left 45%, Right 50%": the spoken value of the level meter (percentages truncated).
std::string levelsAccessibilityValue(float left, float right);

}  // namespace Tonwick::TimeTexts

/*
 * Formats second counts as clock texts and spoken texts. Each function first truncates to whole
 * seconds, reading NaN and infinities as 0, then splits hours, minutes and seconds with integer
 * division and the remainder.
 */
#include "Tonwick/Models/TimeTexts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace Tonwick::TimeTexts {

namespace {
std::int64_t wholeSeconds(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  return static_cast<std::int64_t>(std::trunc(seconds));
}
std::string counted(std::int64_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}
}  // namespace

std::string formattedTime(double seconds) {
  const std::int64_t s = wholeSeconds(seconds);
  const double fraction = std::isfinite(seconds) ? seconds - std::trunc(seconds) : 0.0;
  // Tenths are truncated, not rounded: 65.97 gives "01:05.9", and 3725.4 gives "1:02:05.4".
  const int tenths = static_cast<int>(std::trunc(fraction * 10));
  const auto minutes = static_cast<long long>((s % 3600) / 60);
  const auto secs = static_cast<long long>(s % 60);
  char text[48];
  if (s < 3600)
    std::snprintf(text, sizeof text, "%02lld:%02lld.%d", minutes, secs, tenths);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%d", static_cast<long long>(s / 3600), minutes, secs,
                  tenths);
  return text;
}

std::string accessibilityTimeValue(double seconds) {
  const std::int64_t s = wholeSeconds(seconds);
  std::string text;
  // Zero hours or minutes are left out, but the seconds always appear: 3605 gives "1 hour, 5
  // seconds", and 60 gives "1 minute, 0 seconds".
  if (s >= 3600) text += counted(s / 3600, "hour") + ", ";
  if (s % 3600 >= 60) text += counted((s % 3600) / 60, "minute") + ", ";
  return text + counted(s % 60, "second");
}

std::string compactTime(double seconds) {
  const std::int64_t s = wholeSeconds(seconds);
  char text[40];
  // Minutes are s / 60 with no hour split, so 3725 gives "62:05".
  std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(s / 60),
                static_cast<long long>(s % 60));
  return text;
}

std::string lengthText(double seconds) {
  // Only this function clamps negative values to 0 before formatting.
  const auto s = static_cast<long long>(std::max<std::int64_t>(wholeSeconds(seconds), 0));
  char text[40];
  if (s < 3600)
    std::snprintf(text, sizeof text, "%02lld:%02lld", s / 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
  return text;
}

std::string levelsAccessibilityValue(float left, float right) {
  // Percentages truncate rather than round: 0.459 gives 45.
  auto percent = [](float v) { return std::to_string(static_cast<int>(std::trunc(v * 100.0f))); };
  return "Left " + percent(left) + "%, Right " + percent(right) + "%";
}

}  // namespace Tonwick::TimeTexts

/*
 * Turns theme colours into the "#aarrggbb" text QML takes, and picks meter and microphone colours
 * from levels by strict thresholds. Each picker returns one of the shared constants, except for
 * the half-transparent copy of green used as the level tint.
 */
#include "Tonwick/Theme/Theme.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Tonwick::Theme {

std::string Rgba::hex() const {
  // Each channel is clamped to 0..1, then scaled and rounded: 0.5 gives 127.5, which rounds to 128
  // and is written as 80.
  auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  char text[10];
  std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", byte(alpha), byte(red), byte(green), byte(blue));
  return text;
}

std::optional<Rgba> levelTint(float left, float right) {
  const float mean = (left + right) * 0.5f;
  if (mean > 0.9f) return levelRed;
  if (mean > 0.7f) return levelOrange;
  if (mean > 0.1f) {
    Rgba green = levelGreen;
    green.alpha = 0.5;
    return green;
  }
  return std::nullopt;
}

Rgba segmentColor(int index, int total) {
  // A row with no cells puts every index at position 0, so the cell is green. Index 6 of 7 lies at
  // about 0.857, which is past 0.85, so it is red.
  const double position = total > 0 ? static_cast<double>(index) / total : 0.0;
  if (position > 0.85) return levelRed;
  if (position > 0.7) return levelOrange;
  return levelGreen;
}

bool segmentLit(int index, int total, double level) {
  // A row with no cells has nothing lit at any level.
  if (total <= 0) return false;
  return static_cast<double>(index) / total < level;
}

Rgba micLevelColor(float level) {
  if (level > 0.9f) return levelRed;
  if (level > 0.7f) return levelOrange;
  return levelGreen;
}

double micLevelFraction(float level) {
  if (!(level > 0)) return 0;  // also NaN
  return level > 1 ? 1.0 : level;
}

}  // namespace Tonwick::Theme

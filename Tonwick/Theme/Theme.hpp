#pragma once
// The application's look as values: colour tokens, the level colours and tints, and the meter cells.
// The QML theme reads these through the view bridge, so every threshold lives here once and is tested
// without a window.

#include <cstdint>
#include <optional>
#include <string>

namespace Tonwick::Theme {

struct Rgba {
  double red = 0, green = 0, blue = 0, alpha = 1;
  // "#aarrggbb", the form QML colour properties accept.
  std::string hex() const;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba recordRed{0.95, 0.23, 0.23, 1};
inline constexpr Rgba levelGreen{0.2, 0.85, 0.4, 1};
inline constexpr Rgba levelOrange{1.0, 0.6, 0.0, 1};
inline constexpr Rgba levelRed{1.0, 0.2, 0.2, 1};
// The accent colour marking selections and header symbols.
inline constexpr Rgba accent{0.36, 0.42, 0.95, 1};

// Opacity of the tint layer laid over a glass card's translucent material.
inline constexpr double glassTintOpacity = 0.15;

// The level-meter card's tint from the mean of both channels: red above 0.9, orange above 0.7, half
// transparent green above 0.1, else none (strict comparisons).
std::optional<Rgba> levelTint(float left, float right);

// A meter cell at `index` of `total`: red past 85 % of the row, orange past 70 %, else green.
Rgba segmentColor(int index, int total);
// Lit when its position lies strictly below the level.
bool segmentLit(int index, int total, double level);

// The microphone's one bar: red above 0.9, orange above 0.7, else green; its filled fraction is the
// level clamped to 0..1 (a level that is not a number fills nothing).
Rgba micLevelColor(float level);
double micLevelFraction(float level);

}  // namespace Tonwick::Theme

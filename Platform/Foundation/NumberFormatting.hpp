#pragma once
#include <string>

namespace foundation {

// Shortest text that reads back as the same double, always with a fraction for finite values:
// 48000 -> "48000.0", 0.1 -> "0.1", 1e21 -> "1e+21". Non-finite values give "nan", "inf", "-inf".
std::string formatDouble(double value);
// The same for a float (shortest text that reads back as the same float).
std::string formatFloat(float value);

}  // namespace foundation

/*
 * Formats floating values as the shortest round-trip text from std::to_chars, with special words
 * for non-finite values.
 */
#include "Platform/Foundation/NumberFormatting.hpp"

#include <charconv>
#include <cmath>

namespace foundation {

namespace {
template <typename T>
std::string shortest(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // to_chars writes 48000 as "48000", which becomes "48000.0"; "1e+21" already has an exponent and
  // is kept as it is.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}
}  // namespace

std::string formatDouble(double value) {
  return shortest(value);
}
std::string formatFloat(float value) {
  return shortest(value);
}

}  // namespace foundation

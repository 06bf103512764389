/*
 * Converts log levels to the text the log prints and back; parsing tries each level's own text, so
 * both directions stay in step.
 */
#include "Tonwick/Services/Diagnostics/LogLevel.hpp"

namespace Tonwick {

std::string_view rawValue(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "INFO";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::debug:
      return "DEBUG";
  }
  // Only reached by a value outside the four enumerators.
  return "INFO";
}

std::optional<LogLevel> logLevelFromRawValue(std::string_view text) {
  for (LogLevel level : {LogLevel::info, LogLevel::warn, LogLevel::error, LogLevel::debug})
    if (rawValue(level) == text) return level;
  return std::nullopt;
}

}  // namespace Tonwick

#pragma once
// Severity of a session-log entry; the raw values are what the log prints and exports.

#include <optional>
#include <string_view>

namespace Tonwick {

enum class LogLevel { info, warn, error, debug };

std::string_view rawValue(LogLevel level);
// Exactly "INFO", "WARN", "ERROR" or "DEBUG"; anything else (lower case too) gives no level.
std::optional<LogLevel> logLevelFromRawValue(std::string_view text);

}  // namespace Tonwick

#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

using SystemTime = std::chrono::system_clock::time_point;

// Formats a moment in local time with a date pattern of the fields
// yyyy, yy, MM, dd, HH, mm, ss, SSS (milliseconds); other characters are copied,
// text in single quotes is literal. "yyyy-MM-dd HH-mm-ss" -> "2026-12-12 13-45-07".
std::string formatLocalDate(SystemTime time, std::string_view pattern);
// The same in UTC.
std::string formatUtcDate(SystemTime time, std::string_view pattern);

// ISO-8601 in UTC: "2026-12-12T13:45:07Z", or with milliseconds "2026-12-12T13:45:07.250Z".
std::string formatIso8601(SystemTime time, bool withFractionalSeconds = false);
// Reads "YYYY-MM-DDTHH:MM:SS[.fff](Z|±HH:MM)"; nullopt when malformed.
std::optional<SystemTime> parseIso8601(std::string_view text);

// Seconds since 1970 as a double, and back.
double secondsSince1970(SystemTime time);
SystemTime timeFromSecondsSince1970(double seconds);

}  // namespace foundation

/*
 * Renders times as text through a small pattern language and reads and writes the ISO-8601 form,
 * all through one pattern formatter. The public formatters differ only in the pattern they pass
 * and whether the moment is broken down in UTC or local time. The ISO parser works alone: it
 * checks the fixed-width date and time, then an optional fraction and a zone, and builds the
 * moment from calendar days so that impossible dates are refused.
 */
#include "Platform/Foundation/DateFormatting.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace foundation {

namespace {

std::string format(SystemTime time, std::string_view pattern, bool utc) {
  auto since = time.time_since_epoch();
  // Floor, not truncation, keeps the milliseconds at zero or above before 1970: -0.25 s gives secs
  // -1 and millis 750.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);

  std::string out;
  char buf[16];
  auto put = [&](int value, int width) {
    std::snprintf(buf, sizeof buf, "%0*d", width, value);
    out += buf;
  };
  // Longer tokens are tried first, so "yyyy" is never read as two "yy"; uppercase SSS and
  // lowercase ss are separate fields.
  for (std::size_t i = 0; i < pattern.size();) {
    auto starts = [&](std::string_view token) { return pattern.substr(i, token.size()) == token; };
    if (pattern[i] == '\'') {
      // A quote that is never closed makes the rest of the pattern literal, and "''" adds nothing.
      std::size_t close = pattern.find('\'', i + 1);
      if (close == std::string_view::npos) close = pattern.size();
      out += pattern.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (starts("yyyy")) {
      put(tm.tm_year + 1900, 4);
      i += 4;
    } else if (starts("yy")) {
      put((tm.tm_year + 1900) % 100, 2);
      i += 2;
    } else if (starts("MM")) {
      put(tm.tm_mon + 1, 2);
      i += 2;
    } else if (starts("dd")) {
      put(tm.tm_mday, 2);
      i += 2;
    } else if (starts("HH")) {
      put(tm.tm_hour, 2);
      i += 2;
    } else if (starts("mm")) {
      put(tm.tm_min, 2);
      i += 2;
    } else if (starts("ss")) {
      put(tm.tm_sec, 2);
      i += 2;
    } else if (starts("SSS")) {
      put(millis, 3);
      i += 3;
    } else {
      out += pattern[i];
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string formatLocalDate(SystemTime time, std::string_view pattern) {
  return format(time, pattern, false);
}
std::string formatUtcDate(SystemTime time, std::string_view pattern) {
  return format(time, pattern, true);
}

std::string formatIso8601(SystemTime time, bool withFractionalSeconds) {
  return format(time, withFractionalSeconds ? "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" : "yyyy-MM-dd'T'HH:mm:ss'Z'",
                true);
}

std::optional<SystemTime> parseIso8601(std::string_view text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  std::string str(text);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  // Seconds up to 60 admit a leap second, which the sum below carries into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t i = 19;
  long long millis = 0;
  if (i < str.size() && str[i] == '.') {
    ++i;
    int digits = 0;
    while (i < str.size() && std::isdigit(static_cast<unsigned char>(str[i]))) {
      // Only the first three fraction digits count: ".12345" gives 123, and ".5" is scaled by the
      // loop below to 500.
      if (digits < 3) millis = millis * 10 + (str[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 3; ++k) millis *= 10;
  }
  long offsetSeconds = 0;
  if (i < str.size() && str[i] == 'Z') {
    ++i;
  } else if (i < str.size() && (str[i] == '+' || str[i] == '-')) {
    int oh, om, n = 0;
    if (std::sscanf(str.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &n) != 2 || n != 5) return std::nullopt;
    // The offset is subtracted to reach UTC: "13:45:07+02:00" becomes 11:45:07Z.
    offsetSeconds = (oh * 3600L + om * 60L) * (str[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != str.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // ok() refuses days the month lacks, such as February 30, which the range check above lets
  // through.
  if (!ymd.ok()) return std::nullopt;
  auto days = std::chrono::sys_days{ymd};
  SystemTime result = std::chrono::time_point_cast<SystemTime::duration>(
      days + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s} +
      std::chrono::milliseconds{millis} - std::chrono::seconds{offsetSeconds});
  return result;
}

double secondsSince1970(SystemTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

SystemTime timeFromSecondsSince1970(double seconds) {
  // Whole and fractional seconds apart: a double cannot hold nanoseconds since 1970 exactly.
  double whole = std::floor(seconds);
  auto nanos = std::llround((seconds - whole) * 1e9);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(static_cast<long long>(whole)) + std::chrono::nanoseconds(nanos)));
}

}  // namespace foundation

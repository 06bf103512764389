#pragma once
// The one logger of the engine: every component holds its own, made with a category naming it. A message
// goes to the process log (the foundation sink) under the logger's subsystem and category; warnings,
// errors and faults are in addition written at once, as one line, to standard error:
//   [14:03:07.250] [WARN] [Sonarch.DownloadUtils] message

#include <mutex>
#include <optional>
#include <string>

#include "Platform/Foundation/Logging.hpp"

namespace Sonarch {

class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // The level of a raw value, or nullopt outside 0...5.
  static std::optional<Level> levelFromRawValue(int rawValue);
  // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
  static const char* label(Level level);
  // The process log's level a message of this level is recorded at (warning is recorded as an error).
  static foundation::LogLevel systemLogLevel(Level level);
  // Whether the level is mirrored to standard error.
  static bool mirrorsToStandardError(Level level) { return level >= Level::warning; }

  // The subsystem given to loggers made by AppLogger(category): "com.holmwerk" unless changed. Read once,
  // when a logger is made.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  void debug(const std::string& message) const { log(Level::debug, message); }
  void info(const std::string& message) const { log(Level::info, message); }
  void notice(const std::string& message) const { log(Level::notice, message); }
  void warning(const std::string& message) const { log(Level::warning, message); }
  void error(const std::string& message) const { log(Level::error, message); }
  void fault(const std::string& message) const { log(Level::fault, message); }

  const std::string& subsystem() const { return osLogger_.subsystem(); }
  const std::string& category() const { return osLogger_.category(); }

  // The standard-error line of a message (with its line feed), as written.
  static std::string consoleLine(Level level, const std::string& category, const std::string& message);

 private:
  void log(Level level, const std::string& message) const;
  static void logToConsoleSynchronously(Level level, const std::string& category, const std::string& message);

  foundation::Logger osLogger_;
};

// Console output one line at a time; nothing in the engine uses it, it is offered to hosts.
class LogConsole {
 public:
  LogConsole() = default;
  void write(AppLogger::Level level, const std::string& category, const std::string& message);

 private:
  std::mutex mutex_;
};

}  // namespace Sonarch

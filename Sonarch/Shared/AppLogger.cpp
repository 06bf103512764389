/*
 * Implements the engine logger. Each message goes to a foundation::Logger built from a subsystem
 * and category, and warnings and above are also formatted and written straight to standard error.
 * The default subsystem is a function-local string guarded by its own mutex and read when a logger
 * is constructed, so a later change affects only loggers made afterwards. LogConsole offers a
 * separate, mutex-serialised write through stdio.
 */
#include "Sonarch/Shared/AppLogger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Platform/Foundation/DateFormatting.hpp"

namespace Sonarch {
namespace {

// Function-local statics are built on first use, so they exist whenever first asked, whatever the
// order of static initialisation across files.
std::mutex& subsystemMutex() {
  static std::mutex m;
  return m;
}
std::string& subsystemSlot() {
  static std::string value = "com.holmwerk";
  return value;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
  // 0...5 map to the enumerators in declaration order.
  if (rawValue < 0 || rawValue > 5) return std::nullopt;
  return static_cast<Level>(rawValue);
}

const char* AppLogger::label(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::notice:
      return "NOTICE";
    case Level::warning:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::fault:
      return "FAULT";
  }
  // A value outside the enumerators gets an empty label.
  return "";
}

foundation::LogLevel AppLogger::systemLogLevel(Level level) {
  switch (level) {
    case Level::debug:
      return foundation::LogLevel::debug;
    case Level::info:
      return foundation::LogLevel::info;
    case Level::notice:
      return foundation::LogLevel::notice;
    case Level::warning:
    case Level::error:
      // Warning and error share the sink's error level; only the standard-error line tells them
      // apart.
      return foundation::LogLevel::error;
    case Level::fault:
      return foundation::LogLevel::fault;
  }
  return foundation::LogLevel::info;
}

std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(subsystemMutex());
  return subsystemSlot();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(subsystemMutex());
  subsystemSlot() = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : osLogger_(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::move(subsystem), std::move(category)) {}

void AppLogger::log(Level level, const std::string& message) const {
  // The sink decides what it keeps; every level is handed to it.
  osLogger_.log(systemLogLevel(level), message);
  if (mirrorsToStandardError(level)) logToConsoleSynchronously(level, category(), message);
}

std::string AppLogger::consoleLine(Level level, const std::string& category, const std::string& message) {
  // Local wall-clock time with milliseconds.
  const std::string time = foundation::formatLocalDate(std::chrono::system_clock::now(), "HH:mm:ss.SSS");
  return "[" + time + "] [" + label(level) + "] [Sonarch." + category + "] " + message + "\n";
}

void AppLogger::logToConsoleSynchronously(Level level, const std::string& category,
                                          const std::string& message) {
  const std::string line = consoleLine(level, category, message);
  // One write call, so concurrent lines never interleave (short writes are continued).
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    // An interrupted write is retried from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    // Any other failure, or a write of zero bytes, is reported on standard output and the rest of
    // the line is dropped.
    if (n <= 0) {
      std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
      std::fflush(stdout);
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

void LogConsole::write(AppLogger::Level level, const std::string& category, const std::string& message) {
  std::lock_guard lock(mutex_);
  const std::string line = AppLogger::consoleLine(level, category, message);
  // Serialised only by this console's own lock; it does not coordinate with AppLogger's direct
  // writes.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace Sonarch

#pragma once
// Process-wide logging: loggers (subsystem + category) write records into one sink.
// stderr by default; tests install a CapturingLogSink.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

enum class LogLevel { debug = 0, info = 1, notice = 2, error = 3, fault = 4 };

std::string_view logLevelName(LogLevel level);

struct LogRecord {
  std::chrono::system_clock::time_point time;
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::info;
  std::string message;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// Writes "<time> [subsystem:category] <level>: message" to standard error.
class StderrLogSink final : public LogSink {
 public:
  explicit StderrLogSink(LogLevel minimum = LogLevel::info) : minimum_(minimum) {}
  void write(const LogRecord& record) override;

 private:
  LogLevel minimum_;
  std::mutex mutex_;
};

// Keeps every record in memory (tests).
class CapturingLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // True when some record's message contains the text (optionally at the given level).
  bool contains(std::string_view text) const;
  bool contains(std::string_view text, LogLevel level) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Installs the process-wide sink and returns the previous one; nullptr restores stderr.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> currentLogSink();

// Installs a sink for the lifetime of the object (tests).
class ScopedLogSink {
 public:
  explicit ScopedLogSink(std::shared_ptr<LogSink> sink) : previous_(setLogSink(std::move(sink))) {}
  ~ScopedLogSink() { setLogSink(previous_); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  std::shared_ptr<LogSink> previous_;
};

class SignpostInterval;

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void log(LogLevel level, std::string message) const;
  void debug(std::string message) const { log(LogLevel::debug, std::move(message)); }
  void info(std::string message) const { log(LogLevel::info, std::move(message)); }
  void notice(std::string message) const { log(LogLevel::notice, std::move(message)); }
  void error(std::string message) const { log(LogLevel::error, std::move(message)); }
  void fault(std::string message) const { log(LogLevel::fault, std::move(message)); }

  // A named interval, logged at debug level with its duration when it ends.
  SignpostInterval beginInterval(std::string name) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

class SignpostInterval {
 public:
  SignpostInterval(const Logger& logger, std::string name);
  ~SignpostInterval();
  SignpostInterval(SignpostInterval&& other) noexcept;
  SignpostInterval& operator=(SignpostInterval&&) = delete;
  SignpostInterval(const SignpostInterval&) = delete;
  SignpostInterval& operator=(const SignpostInterval&) = delete;

  // Ends the interval now (idempotent); returns its duration in seconds.
  double end();

 private:
  const Logger* logger_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  bool ended_ = false;
};

}  // namespace foundation

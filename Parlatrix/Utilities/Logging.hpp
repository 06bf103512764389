#pragma once
// The engine's one logger. Lines pass a level test, then go to the host's callback when one is
// installed, else to the process log sink under the engine's subsystem and the category "Parlatrix".
// Also: per-channel signpost intervals, the memory-usage line and the timing-report number format.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Foundation/Logging.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"

namespace Parlatrix {

// Plain textual description of a log item: texts unchanged, integers in decimal, floating values in
// their shortest round-trip form ("2.0"), booleans "true"/"false".
template <typename T>
std::string describeLogItem(const T& item) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return item ? "true" : "false";
  } else if constexpr (std::is_same_v<D, float>) {
    return foundation::formatFloat(item);
  } else if constexpr (std::is_floating_point_v<D>) {
    return foundation::formatDouble(static_cast<double>(item));
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(item);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(item));
  } else if constexpr (requires(const D& d) { d.description(); }) {
    return std::string(item.description());
  } else if constexpr (requires(const D& d) { d.what(); }) {
    return std::string(item.what());
  } else {
    static_assert(sizeof(D) == 0, "no textual description for this log item");
  }
}

// A signpost emitter bound to one logger. Events go to the log sink at debug level.
class Signposter {
 public:
  explicit Signposter(foundation::Logger logger) : logger_(std::move(logger)) {}

  // The open state of one interval; ending it twice is reported in the end event.
  class IntervalState {
   public:
    std::uint64_t identifier() const { return identifier_; }

   private:
    friend class Signposter;
    std::uint64_t identifier_ = 0;
    std::shared_ptr<std::atomic<bool>> ended_;
  };

  IntervalState beginInterval(std::string_view name) const;
  void endInterval(std::string_view name, const IntervalState& state) const;

  static void setEnabled(bool enabled);
  static bool isEnabled();
  const foundation::Logger& logger() const { return logger_; }

 private:
  foundation::Logger logger_;
};

class Logging {
 public:
  enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };
  static std::optional<LogLevel> logLevelFromRawValue(int raw);

  // Which system-log entry type a line is written with.
  enum class LogType { debug, info, error };

  using LoggingCallback = std::function<void(const std::string& line)>;

  static Logging& shared();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  LogLevel logLevel() const { return level_.load(std::memory_order_relaxed); }
  void setLogLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  // An empty function removes the callback.
  void setLoggingCallback(LoggingCallback callback);
  bool hasLoggingCallback() const;

  const foundation::Logger& logger() const { return logger_; }

  // True when a line of this level passes the current level test.
  static bool isEnabled(LogLevel level) {
    return static_cast<int>(shared().logLevel()) <= static_cast<int>(level);
  }

  // Joins the items' descriptions with one space and routes the line; no level test of its own.
  void log(const std::vector<std::string>& items, std::string_view separator, LogType type) const;

  template <typename... Items>
  static void debug(const Items&... items) {
    emit(LogLevel::debug, LogType::debug, items...);
  }
  template <typename... Items>
  static void info(const Items&... items) {
    emit(LogLevel::info, LogType::info, items...);
  }
  template <typename... Items>
  static void error(const Items&... items) {
    emit(LogLevel::error, LogType::error, items...);
  }

  static void logCurrentMemoryUsage(std::string_view message);
  // Resident memory of the process in whole mebibytes, 0 when it cannot be read.
  static std::uint64_t getMemoryUsage();
  // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" for a stage time in seconds, its runs and the full
  // pipeline duration in milliseconds.
  static std::string formatTimeWithPercentage(double time, double runs, double fullPipelineDuration);

  static Signposter::IntervalState beginSignpost(std::string_view name, const Signposter& signposter);
  static void endSignpost(std::string_view name, const Signposter::IntervalState& state,
                          const Signposter& signposter);

  // The three tracing channels; their subsystem is always the engine's own.
  struct Channel {
    const foundation::Logger& logger;
    const Signposter& signposter;
  };
  static Channel audioEncoding();
  static Channel featureExtractor();
  static Channel transcribeTask();

  static constexpr std::string_view engineSubsystem = "com.corvane.parlatrix";

 private:
  Logging();

  template <typename... Items>
  static void emit(LogLevel level, LogType type, const Items&... items) {
    if (!isEnabled(level)) return;
    shared().log(std::vector<std::string>{describeLogItem(items)...}, " ", type);
  }

  std::atomic<LogLevel> level_{LogLevel::none};
  mutable std::mutex callbackMutex_;
  std::shared_ptr<const LoggingCallback> callback_;
  foundation::Logger logger_;
};

// Free-function forms.
void logCurrentMemoryUsage(std::string_view message);
std::uint64_t getMemoryUsage();

}  // namespace Parlatrix

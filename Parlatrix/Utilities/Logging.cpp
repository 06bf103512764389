/*
 * Process-wide logging and signposts. A single shared instance holds the level, an optional host
 * callback and a system logger; each line is joined from its items, then either handed to the
 * callback or written to the logger with the entry type the caller chose. Signpost intervals take
 * a unique id from a global counter and share an "ended" flag among copies of their state, so a
 * second end is reported in the log line. The three channel accessors each build one logger and
 * signposter pair on first call and hand out references to it. The memory figure is read from
 * /proc/self/statm.
 */
#include "Parlatrix/Utilities/Logging.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace Parlatrix {

namespace {
// Shared by every Signposter; turning it off silences begin and end events, but ids keep
// advancing.
std::atomic<bool> signpostsEnabled{true};
// Starts at 1, so beginInterval never issues 0, the identifier of a default-constructed
// IntervalState.
std::atomic<std::uint64_t> nextSignpostId{1};
}  // namespace

void Signposter::setEnabled(bool enabled) {
  signpostsEnabled.store(enabled);
}
bool Signposter::isEnabled() {
  return signpostsEnabled.load();
}

Signposter::IntervalState Signposter::beginInterval(std::string_view name) const {
  IntervalState state;
  state.identifier_ = nextSignpostId.fetch_add(1);
  // The flag is shared by every copy of this state, so ending any copy marks all of them ended.
  state.ended_ = std::make_shared<std::atomic<bool>>(false);
  if (isEnabled())
    logger_.debug("signpost begin " + std::string(name) + " id " + std::to_string(state.identifier_));
  return state;
}

void Signposter::endInterval(std::string_view name, const IntervalState& state) const {
  if (!isEnabled()) return;
  // exchange returns the old value, so the first end sees false and later ends see true. A state
  // without a flag counts as already ended. While signposts are disabled the early return leaves
  // the flag unset.
  bool alreadyEnded = state.ended_ ? state.ended_->exchange(true) : true;
  std::string line = "signpost end " + std::string(name) + " id " + std::to_string(state.identifier_);
  if (alreadyEnded) line += " [Error] Interval already ended";
  logger_.debug(std::move(line));
}

Logging::Logging() : logger_(std::string(engineSubsystem), "Parlatrix") {}

Logging& Logging::shared() {
  static Logging instance;
  return instance;
}

std::optional<Logging::LogLevel> Logging::logLevelFromRawValue(int raw) {
  // Only 1 to 4 name a level; 0 or 5, for example, give nullopt.
  if (raw < 1 || raw > 4) return std::nullopt;
  return static_cast<LogLevel>(raw);
}

void Logging::setLoggingCallback(LoggingCallback callback) {
  std::shared_ptr<const LoggingCallback> next;
  // An empty function leaves next null, so hasLoggingCallback then reports false. Holding the
  // callback in a shared_ptr lets log copy it under the lock and call it after releasing the lock,
  // even if it is replaced at the same time.
  if (callback) next = std::make_shared<const LoggingCallback>(std::move(callback));
  std::lock_guard lock(callbackMutex_);
  callback_ = std::move(next);
}

bool Logging::hasLoggingCallback() const {
  std::lock_guard lock(callbackMutex_);
  return callback_ != nullptr;
}

void Logging::log(const std::vector<std::string>& items, std::string_view separator, LogType type) const {
  std::string line;
  // The separator goes only between items: {"a", "b"} with " " gives "a b", and an empty list
  // gives an empty line.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) line += separator;
    line += items[i];
  }
  std::shared_ptr<const LoggingCallback> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = callback_;
  }
  // The host's callback replaces the system log; it runs outside our lock so it may log itself.
  if (callback) {
    (*callback)(line);
    return;
  }
  switch (type) {
    case LogType::debug:
      logger_.debug(std::move(line));
      break;
    case LogType::info:
      logger_.info(std::move(line));
      break;
    case LogType::error:
      logger_.error(std::move(line));
      break;
  }
}

std::uint64_t Logging::getMemoryUsage() {
  // Second field of statm: resident pages.
  std::ifstream statm("/proc/self/statm");
  unsigned long long sizePages = 0, residentPages = 0;
  // statm holds page counts; the first field is the total size and the second the resident size. A
  // failed read gives 0.
  if (!(statm >> sizePages >> residentPages)) return 0;
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return 0;
  // Bytes shifted right by 20 give whole mebibytes, truncated: 3000 pages of 4096 bytes is
  // 12,288,000 bytes, which gives 11.
  return (static_cast<std::uint64_t>(residentPages) * static_cast<std::uint64_t>(pageSize)) >> 20;
}

void Logging::logCurrentMemoryUsage(std::string_view message) {
  // The level test is made here because log itself has none.
  if (!isEnabled(LogLevel::debug)) return;
  std::string line = std::string(message) + " - Memory usage: " + std::to_string(getMemoryUsage()) + " MB";
  shared().log({line}, " ", LogType::debug);
}

std::string Logging::formatTimeWithPercentage(double time, double runs, double fullPipelineDuration) {
  // Seconds become milliseconds: time 1.5, runs 3 and a full duration of 3000 give 1500.00 ms,
  // 500.00 ms/run and 50.00%. perRun is 0 when runs is not positive.
  double t = time * 1000.0;
  double perRun = runs > 0 ? t / runs : 0.0;
  double percentage = t / fullPipelineDuration * 100.0;
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", t, runs, perRun,
                percentage);
  return buffer;
}

Signposter::IntervalState Logging::beginSignpost(std::string_view name, const Signposter& signposter) {
  return signposter.beginInterval(name);
}

void Logging::endSignpost(std::string_view name, const Signposter::IntervalState& state,
                          const Signposter& signposter) {
  signposter.endInterval(name, state);
}

namespace {
struct ChannelStatics {
  explicit ChannelStatics(const char* category)
      : logger(std::string(Logging::engineSubsystem), category), signposter(logger) {}
  foundation::Logger logger;
  Signposter signposter;
};
}  // namespace

Logging::Channel Logging::audioEncoding() {
  // A function-local static is built once, on the first call, and lives until the program exits,
  // so the returned references stay valid.
  static const ChannelStatics statics("AudioEncoding");
  return {statics.logger, statics.signposter};
}

Logging::Channel Logging::featureExtractor() {
  static const ChannelStatics statics("FeatureExtractor");
  return {statics.logger, statics.signposter};
}

Logging::Channel Logging::transcribeTask() {
  static const ChannelStatics statics("TranscribeTask");
  return {statics.logger, statics.signposter};
}

void logCurrentMemoryUsage(std::string_view message) {
  Logging::logCurrentMemoryUsage(message);
}
std::uint64_t getMemoryUsage() {
  return Logging::getMemoryUsage();
}

}  // namespace Parlatrix

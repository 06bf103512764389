/*
 * Implements the logging path. A Logger stamps each message with the wall-clock time, its
 * subsystem and its category, then hands the LogRecord to the one process-wide sink, which is kept
 * in a mutex-guarded static slot. The stderr sink filters by a minimum level and writes one
 * formatted line per record. The capturing sink stores records for later queries. SignpostInterval
 * logs a debug line when it begins and, only once, an end line with its steady-clock duration.
 */
#include "Platform/Foundation/Logging.hpp"

#include <cstdio>

#include "Platform/Foundation/DateFormatting.hpp"

namespace foundation {

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  // Reached only for a value outside the five enumerators, such as an integer cast to LogLevel.
  return "unknown";
}

void StderrLogSink::write(const LogRecord& record) {
  // Compares in enumerator order, so the default minimum of info drops debug records, signpost
  // lines included.
  if (record.level < minimum_) return;
  std::string line = formatLocalDate(record.time, "yyyy-MM-dd HH:mm:ss.SSS");
  line += " [" + record.subsystem + ":" + record.category + "] ";
  line += logLevelName(record.level);
  line += ": " + record.message + "\n";
  // The line is built before locking so only the write is serialised, and lines from several
  // threads through this sink do not interleave.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void CapturingLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> CapturingLogSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool CapturingLogSink::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

bool CapturingLogSink::contains(std::string_view text, LogLevel level) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  return false;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<LogSink>& sinkSlot() {
  // Made on first use, so records logged before any setLogSink call go to stderr.
  static std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
  return sink;
}
}  // namespace

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  if (!sink) sink = std::make_shared<StderrLogSink>();
  std::lock_guard lock(sinkMutex());
  // The old sink is handed back so a caller such as ScopedLogSink can reinstall it later.
  auto previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

std::shared_ptr<LogSink> currentLogSink() {
  std::lock_guard lock(sinkMutex());
  // Returns a copy of the pointer, so a sink replaced during a write stays alive until that write
  // returns.
  return sinkSlot();
}

void Logger::log(LogLevel level, std::string message) const {
  LogRecord record{std::chrono::system_clock::now(), subsystem_, category_, level, std::move(message)};
  currentLogSink()->write(record);
}

SignpostInterval Logger::beginInterval(std::string name) const {
  return SignpostInterval(*this, std::move(name));
}

SignpostInterval::SignpostInterval(const Logger& logger, std::string name)
    : logger_(&logger), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {
  logger_->debug("begin " + name_);
}

SignpostInterval::SignpostInterval(SignpostInterval&& other) noexcept
    : logger_(other.logger_), name_(std::move(other.name_)), start_(other.start_), ended_(other.ended_) {
  // Marking the source as ended keeps its destructor from logging a second end line.
  other.ended_ = true;
}

SignpostInterval::~SignpostInterval() {
  end();
}

double SignpostInterval::end() {
  // The duration is measured on every call, so a later call returns a longer time but logs
  // nothing; 0.0025 s is logged as "2.500000 ms".
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (!ended_) {
    ended_ = true;
    logger_->debug("end " + name_ + " (" + std::to_string(seconds * 1000.0) + " ms)");
  }
  return seconds;
}

}  // namespace foundation

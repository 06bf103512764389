/*
 * Routes the engine's log records into the session logger: install() wraps whatever sink is
 * current, and write() keeps the engine's records while passing all others on.
 */
#include "Tonwick/Services/Diagnostics/EngineLogSink.hpp"

#include "Sonarch/Shared/AppLogger.hpp"

namespace Tonwick {

EngineLogSink::EngineLogSink(std::shared_ptr<foundation::LogSink> next, SessionLogger& log)
    : next_(std::move(next)), log_(log), subsystem_(Sonarch::AppLogger::defaultSubsystem()) {}

void EngineLogSink::write(const foundation::LogRecord& record) {
  // Records of other subsystems pass on unchanged; with no earlier sink they are dropped.
  if (record.subsystem != subsystem_) {
    if (next_) next_->write(record);
    return;
  }
  // notice joins info and fault joins error, so the session log receives only these two levels.
  LogLevel level = LogLevel::info;
  switch (record.level) {
    case foundation::LogLevel::debug:
      return;
    case foundation::LogLevel::info:
    case foundation::LogLevel::notice:
      level = LogLevel::info;
      break;
    case foundation::LogLevel::error:  // the engine records its warnings at this level too
    case foundation::LogLevel::fault:
      level = LogLevel::error;
      break;
  }
  log_.log(level, "Sonarch." + record.category, record.message);
}

void EngineLogSink::install() {
  // The sink current at install time becomes next_; installing twice chains two sinks, and the
  // outer one logs engine records without forwarding them, so each is logged once.
  auto sink = std::make_shared<EngineLogSink>(foundation::currentLogSink(), SessionLogger::shared());
  foundation::setLogSink(std::move(sink));
}

}  // namespace Tonwick

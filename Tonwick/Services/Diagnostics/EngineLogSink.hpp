#pragma once
// The audio-ML engine's log in the application's: every record of the engine's subsystem at info level and
// above becomes one entry of the session log (category "Sonarch.<component>"); debug records are dropped.
// Records of any other subsystem go on to the sink installed before. The engine still writes its warnings,
// errors and faults to standard error itself, once each.

#include <memory>
#include <string>

#include "Platform/Foundation/Logging.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"

namespace Tonwick {

class EngineLogSink final : public foundation::LogSink {
 public:
  EngineLogSink(std::shared_ptr<foundation::LogSink> next, SessionLogger& log);
  void write(const foundation::LogRecord& record) override;

  // Puts a sink for the process's session log in front of the current sink.
  static void install();

 private:
  std::shared_ptr<foundation::LogSink> next_;
  SessionLogger& log_;
  std::string subsystem_;
};

}  // namespace Tonwick

#pragma once
// One timed entry of the session log.

#include <chrono>
#include <string>

#include "Tonwick/Services/Diagnostics/LogLevel.hpp"

namespace Tonwick {

struct LogEntry {
  std::chrono::system_clock::time_point timestamp;
  std::string category;
  LogLevel level = LogLevel::info;
  std::string message;

  bool operator==(const LogEntry&) const = default;
};

}  // namespace Tonwick

#pragma once
// The speech engine's log lines, captured through its host callback while the object lives; the level is
// set for that time and logging is quiet again afterwards.
//
//   testsupport::CapturedLogLines captured(Parlatrix::Logging::LogLevel::info);
//   ...; EXPECT_EQ(captured.lines, (std::vector<std::string>{"Window 3"}));

#include <string>
#include <vector>

#include "Parlatrix/Utilities/Logging.hpp"

namespace testsupport {

struct CapturedLogLines {
  std::vector<std::string> lines;

  explicit CapturedLogLines(Parlatrix::Logging::LogLevel level) {
    Parlatrix::Logging::shared().setLogLevel(level);
    Parlatrix::Logging::shared().setLoggingCallback(
        [this](const std::string& line) { lines.push_back(line); });
  }
  ~CapturedLogLines() {
    Parlatrix::Logging::shared().setLoggingCallback({});
    Parlatrix::Logging::shared().setLogLevel(Parlatrix::Logging::LogLevel::none);
  }
  CapturedLogLines(const CapturedLogLines&) = delete;
  CapturedLogLines& operator=(const CapturedLogLines&) = delete;
};

}  // namespace testsupport

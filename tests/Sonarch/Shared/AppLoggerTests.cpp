/*
 * Tests that the logger sends each message to the platform log with its subsystem, category and
 * mapped level. Warnings and worse are also written to standard error as a timestamped, tagged
 * line, while lower levels are not. logOne captures both outputs of one call so each case can
 * check them together.
 */
#include <gtest/gtest.h>

#include <regex>

#include "Sonarch/Shared/AppLogger.hpp"

using namespace Sonarch;
using Level = AppLogger::Level;

namespace {

struct Captured {
  std::string standardError;
  std::vector<foundation::LogRecord> records;
};

// The capturing sink stays installed until this function returns, after the records have been
// copied into the result, so each call sees only its own record.
Captured logOne(const AppLogger& logger, Level level, const std::string& message) {
  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(sink);
  testing::internal::CaptureStderr();
  switch (level) {
    case Level::debug:
      logger.debug(message);
      break;
    case Level::info:
      logger.info(message);
      break;
    case Level::notice:
      logger.notice(message);
      break;
    case Level::warning:
      logger.warning(message);
      break;
    case Level::error:
      logger.error(message);
      break;
    case Level::fault:
      logger.fault(message);
      break;
  }
  return {testing::internal::GetCapturedStderr(), sink->records()};
}

}  // namespace

TEST(AppLoggerTest, EachLevelGoesToTheLogAndOnlyWarningsAndWorseToStandardError) {
  struct Case {
    Level level;
    foundation::LogLevel recorded;
    const char* label;  // nullptr: nothing on standard error
  };
  // A warning is recorded at the platform's error level yet labelled WARN on standard error.
  // Debug, info and notice never reach standard error.
  const Case cases[] = {
      {Level::debug, foundation::LogLevel::debug, nullptr},
      {Level::info, foundation::LogLevel::info, nullptr},
      {Level::notice, foundation::LogLevel::notice, nullptr},
      {Level::warning, foundation::LogLevel::error, "WARN"},
      {Level::error, foundation::LogLevel::error, "ERROR"},
      {Level::fault, foundation::LogLevel::fault, "FAULT"},
  };
  const AppLogger logger("DownloadUtils");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    const auto out = logOne(logger, c.level, "hello");
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0].subsystem, "com.holmwerk");
    EXPECT_EQ(out.records[0].category, "DownloadUtils");
    EXPECT_EQ(out.records[0].level, c.recorded);
    EXPECT_EQ(out.records[0].message, "hello");
    if (c.label == nullptr) {
      EXPECT_EQ(out.standardError, "");
    } else {
      // The prefix is a bracketed time of the form [HH:MM:SS.mmm] followed by a space, 15
      // characters in all, which is the offset the next test cuts at.
      const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[)" + std::string(c.label) +
                            R"(\] \[Sonarch\.DownloadUtils\] hello\n)");
      EXPECT_TRUE(std::regex_match(out.standardError, line)) << out.standardError;
    }
  }
}

TEST(AppLoggerTest, StandardErrorLinesKeepTheMessageAsItIs) {
  const AppLogger logger("Audio");
  // Empty text, brackets with a newline, and printf-style markers must come through verbatim, with
  // no escaping, trimming or format expansion.
  for (const std::string& message : {std::string(), std::string("a [b]\nc] ["), std::string("50%s %d")}) {
    const auto out = logOne(logger, Level::error, message);
    ASSERT_GE(out.standardError.size(), 15u);
    EXPECT_EQ(out.standardError.substr(15), "[ERROR] [Sonarch.Audio] " + message + "\n");
  }
}

TEST(AppLoggerTest, DefaultSubsystemIsReadWhenALoggerIsMade) {
  // The subsystem is read when a logger is constructed, so changing the default afterwards leaves
  // this logger's subsystem unchanged.
  const AppLogger before("Before");
  AppLogger::setDefaultSubsystem("org.example.host");
  const AppLogger after("After");
  // Restoring the default keeps later tests, which expect the usual subsystem, unaffected; "after"
  // keeps the value it read when it was made.
  AppLogger::setDefaultSubsystem("com.holmwerk");
  EXPECT_EQ(before.subsystem(), "com.holmwerk");
  EXPECT_EQ(after.subsystem(), "org.example.host");
  // An explicit first argument overrides the default subsystem.
  EXPECT_EQ(AppLogger("x", "Explicit").subsystem(), "x");
  const auto out = logOne(after, Level::warning, "m");
  // The standard error tag is built from the category alone, whatever the subsystem.
  EXPECT_NE(out.standardError.find("[Sonarch.After] m"), std::string::npos);
  EXPECT_EQ(out.records.at(0).subsystem, "org.example.host");
}

TEST(AppLoggerTest, LevelsFromRawValues) {
  // Raw values 0 to 5 map to the six levels in declaration order; values outside that range give
  // an empty optional.
  for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
  EXPECT_FALSE(AppLogger::levelFromRawValue(6));
  EXPECT_FALSE(AppLogger::levelFromRawValue(-1));
}

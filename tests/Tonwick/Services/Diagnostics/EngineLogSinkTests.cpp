// The audio-ML engine's messages in the application's log: one entry each, and on standard error only the
// engine's own line for warnings and worse.

#include <gtest/gtest.h>

#include "Sonarch/Shared/AppLogger.hpp"
#include "Tonwick/Services/Diagnostics/EngineLogSink.hpp"

using Tonwick::LogLevel;

TEST(EngineLogSink, EachEngineMessageIsOneEntryOfTheSessionLog) {
  Tonwick::SessionLogger log;
  auto next = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(std::make_shared<Tonwick::EngineLogSink>(next, log));
  const Sonarch::AppLogger engine("DownloadUtils");
  struct Case {
    const char* message;
    void (Sonarch::AppLogger::*write)(const std::string&) const;
    std::optional<LogLevel> entry;  // none: not in the session log
    int standardErrorLines;
  };
  const Case cases[] = {
      {"detail", &Sonarch::AppLogger::debug, std::nullopt, 0},
      {"loaded", &Sonarch::AppLogger::info, LogLevel::info, 0},
      {"noted", &Sonarch::AppLogger::notice, LogLevel::info, 0},
      {"retrying", &Sonarch::AppLogger::warning, LogLevel::error, 1},
      {"failed", &Sonarch::AppLogger::error, LogLevel::error, 1},
      {"broken", &Sonarch::AppLogger::fault, LogLevel::error, 1},
  };
  for (const auto& c : cases) {
    const auto before = log.entries().size();
    testing::internal::CaptureStderr();
    (engine.*c.write)(c.message);
    const auto standardError = testing::internal::GetCapturedStderr();
    const auto entries = log.entries();
    ASSERT_EQ(entries.size() - before, c.entry ? 1u : 0u) << c.message;
    if (c.entry) {
      EXPECT_EQ(entries.back().category, "Sonarch.DownloadUtils");
      EXPECT_EQ(entries.back().level, *c.entry) << c.message;
      EXPECT_EQ(entries.back().message, c.message);
    }
    EXPECT_EQ(std::count(standardError.begin(), standardError.end(), '\n'), c.standardErrorLines)
        << c.message << ": " << standardError;
    if (c.standardErrorLines > 0) {
      EXPECT_NE(standardError.find(c.message), std::string::npos);
    }
  }
  EXPECT_TRUE(next->records().empty()) << "engine records are not passed on";

  // Other subsystems' records go on to the sink installed before, and not into the session log.
  const auto before = log.entries().size();
  foundation::Logger("org.example", "Other").info("elsewhere");
  EXPECT_EQ(log.entries().size(), before);
  ASSERT_EQ(next->records().size(), 1u);
  EXPECT_EQ(next->records()[0].message, "elsewhere");
}

/*
 * Tests SessionLogger: the strict parsing of level names, the exported log's header and entry
 * layout, how entries from threads and the console echo line up, saving the export to files, and
 * reading kernel text values. Tests that save files use a fixture that points HOME and
 * XDG_CONFIG_HOME into a temporary directory, so default folders resolve there. Console output is
 * checked by capturing stdout around the calls that log.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Platform/Foundation/DateFormatting.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "tests/support/ScopedEnvironment.hpp"

namespace fs = std::filesystem;
using Tonwick::LogLevel;
using Tonwick::SessionLogger;

namespace {

// getline drops the final newline without adding an empty element, so "x\n\n" splits into {"x",
// ""}; this is why the export's closing rule and blank line show up as exactly two trailing lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The 44-character '=' rule that frames the export's title and header block.
const std::string kRule(44, '=');

}  // namespace

TEST(LogLevel, AcceptsExactlyTheFourRawValues) {
  struct Case {
    const char* text;
    std::optional<LogLevel> level;
  } cases[] = {{"INFO", LogLevel::info},   {"WARN", LogLevel::warn}, {"ERROR", LogLevel::error},
               {"DEBUG", LogLevel::debug}, {"info", std::nullopt},   {"Warn", std::nullopt},
               {"WARNING", std::nullopt},  {"", std::nullopt},       {"INFO ", std::nullopt}};
  // Matching is case-sensitive and does no trimming, so "INFO " with a trailing space and "Warn"
  // are both rejected.
  for (const auto& c : cases) EXPECT_EQ(Tonwick::logLevelFromRawValue(c.text), c.level) << c.text;
  // Every level survives a round trip through its raw value.
  for (auto level : {LogLevel::info, LogLevel::warn, LogLevel::error, LogLevel::debug})
    EXPECT_EQ(Tonwick::logLevelFromRawValue(Tonwick::rawValue(level)), level);
}

TEST(SessionLogger, ExportBeforeAnySessionUsesTheExportMoment) {
  SessionLogger logger;
  const auto before = std::chrono::system_clock::now();
  const std::string text = logger.exportLog();

  auto l = lines(text);
  // Twelve lines with no entries: rule, title, rule, six "name: value" lines, the entry count, the
  // closing rule and the blank line after it.
  ASSERT_EQ(l.size(), 12u);
  EXPECT_EQ(l[0], kRule);
  EXPECT_EQ(l[1], "Tonwick Diagnostic Log");
  EXPECT_EQ(l[2], kRule);
  EXPECT_EQ(l[3].rfind("Machine: ", 0), 0u);
  EXPECT_EQ(l[4].rfind("Chip: ", 0), 0u);
  EXPECT_EQ(l[5].rfind("System: ", 0), 0u);
  EXPECT_TRUE(std::regex_match(l[6], std::regex("RAM: [0-9]+ GB")));
  EXPECT_EQ(l[7].rfind("App Version: ", 0), 0u);
  ASSERT_TRUE(
      std::regex_match(l[8], std::regex("Session Start: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  // 15 is the length of "Session Start: ", so the substring is the bare ISO 8601 stamp.
  auto start = foundation::parseIso8601(l[8].substr(15));
  ASSERT_TRUE(start);
  // The stamp has whole-second precision, so it may differ from the export moment by up to about a
  // second.
  EXPECT_LE(std::chrono::abs(*start - before), std::chrono::seconds(2));
  EXPECT_EQ(l[9], "Total Entries: 0");
  EXPECT_EQ(l[10], kRule);
  EXPECT_EQ(l[11], "");
  // The text ends with the rule followed by an empty line.
  EXPECT_EQ(text.substr(text.size() - kRule.size() - 2), kRule + "\n\n");
  // The export takes nothing into the log.
  EXPECT_FALSE(logger.sessionStart());
  EXPECT_FALSE(logger.systemInfo());
  EXPECT_FALSE(logger.hasEntries());
}

TEST(SessionLogger, NewSessionDiscardsEarlierEntriesAndExportsInOrder) {
  SessionLogger logger;
  int changes = 0;
  // Counts emissions of hasEntriesChanged so the test can tell whether the log ever looked empty.
  QObject::connect(&logger, &SessionLogger::hasEntriesChanged, [&] { ++changes; });

  logger.log(LogLevel::warn, "Recording", "from an earlier recording");
  // The first entry switches hasEntries from false to true: one emission.
  EXPECT_EQ(changes, 1);
  testing::internal::CaptureStdout();
  // startSession drops the earlier entry and at once logs its own "Session started", so hasEntries
  // stays true and nothing is emitted.
  logger.startSession();
  logger.log(LogLevel::error, "Recording", "Capture failed: gone");
  logger.log(LogLevel::debug, "Resampler", "x y");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(changes, 1);  // the log never became empty to an observer

  EXPECT_EQ(printed,
            "[Tonwick/Session] [INFO] Session started\n"
            "[Tonwick/Recording] [ERROR] Capture failed: gone\n"
            "[Tonwick/Resampler] [DEBUG] x y\n");
  auto entries = logger.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].category, "Session");
  EXPECT_EQ(entries[0].message, "Session started");
  ASSERT_TRUE(logger.sessionStart());
  ASSERT_TRUE(logger.systemInfo());
  EXPECT_FALSE(logger.systemInfo()->machineModel.empty());
  EXPECT_FALSE(logger.systemInfo()->appVersion.empty());

  auto l = lines(logger.exportLog());
  // The 12 header lines with 3 entries give 15 lines; entries begin at l[12].
  ASSERT_EQ(l.size(), 15u);
  EXPECT_EQ(l[8], "Session Start: " + foundation::formatIso8601(*logger.sessionStart()));
  EXPECT_EQ(l[9], "Total Entries: 3");
  const std::regex entryLine(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[([A-Z]+)\] \[([A-Za-z]+)\] (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l[12], m, entryLine));
  EXPECT_EQ(m[1], "INFO");
  EXPECT_EQ(m[2], "Session");
  EXPECT_EQ(m[3], "Session started");
  // Characters 1 to 12 are the time inside the brackets, for example "14:03:07.125", formatted in
  // local time.
  EXPECT_EQ(l[12].substr(1, 12), foundation::formatLocalDate(entries[0].timestamp, "HH:mm:ss.SSS"));
  ASSERT_TRUE(std::regex_match(l[13], m, entryLine));
  EXPECT_EQ(m[1], "ERROR");
  EXPECT_EQ(m[3], "Capture failed: gone");
  ASSERT_TRUE(std::regex_match(l[14], m, entryLine));
  EXPECT_EQ(m[2], "Resampler");
}

TEST(SessionLogger, EntriesFromManyThreadsAreWholeAndKeepEachThreadsOrder) {
  SessionLogger logger;
  logger.startSession();
  constexpr int kThreads = 4, kEach = 300;
  testing::internal::CaptureStdout();
  {
    // Each jthread joins when the block closes, so all 1200 entries are logged before stdout is
    // read back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kEach; ++i)
          logger.log(LogLevel::info, "T" + std::to_string(t), std::to_string(i));
      });
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  auto entries = logger.entries();
  // One "Session started" entry plus 4 × 300 thread entries.
  ASSERT_EQ(entries.size(), 1u + kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // The categories are "T0" to "T3", so index 1 holds the thread's digit. This only works for
    // fewer than ten threads.
    int t = entries[i].category[1] - '0';
    EXPECT_EQ(entries[i].message, std::to_string(next[t]++));
  }
  // The console shows the same entries, line for line, in the log's order.
  auto out = lines(printed);
  // "Session started" was logged before the capture began, so the console has one line fewer and
  // out[i] pairs with entries[i + 1].
  ASSERT_EQ(out.size(), entries.size() - 1);
  for (std::size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], "[Tonwick/" + entries[i + 1].category + "] [INFO] " + entries[i + 1].message);
}

class SessionLoggerFiles : public testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir.path().string());
    env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  }
  void TearDown() override { env.restore(); }
  foundation::TemporaryDirectory dir;
  testsupport::ScopedEnvironment env;
};

TEST_F(SessionLoggerFiles, SavesNamedAfterTheSessionAndReplacesWithinIt) {
  SessionLogger logger;
  logger.startSession();
  const fs::path folder = dir.path() / "out" / "nested";
  // The missing "out/nested" folders are created by the save.
  const fs::path first = logger.saveLogFile(folder);
  EXPECT_EQ(first.parent_path(), folder);
  EXPECT_EQ(first.filename().string(),
            "Tonwick Diagnostic - " +
                foundation::formatLocalDate(*logger.sessionStart(), "yyyy-MM-dd HH-mm-ss") + ".log");
  EXPECT_EQ(foundation::readFile(first), logger.exportLog());

  // The wait is more than a second, so a name built from the save time would change at second
  // resolution.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the save time moves on; the name must not
  logger.log(LogLevel::info, "Recording", "later");
  const fs::path second = logger.saveLogFile(folder);
  EXPECT_EQ(second, first);
  EXPECT_NE(foundation::readFile(second).find("[Recording] later"), std::string::npos);
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1);  // no temporary left beside it
}

TEST_F(SessionLoggerFiles, WithoutAFolderSavesIntoDownloadsRecordings) {
  SessionLogger logger;
  // With no folder given, the save lands in Downloads/Tonwick Recordings under HOME; it works with
  // no session and reports zero entries.
  const fs::path file = logger.saveLogFile();
  EXPECT_EQ(file.parent_path(), dir.path() / "Downloads" / "Tonwick Recordings");
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_NE(foundation::readFile(file).find("Total Entries: 0\n"), std::string::npos);
}

TEST_F(SessionLoggerFiles, AFolderThatCannotBeMadeThrows) {
  SessionLogger logger;
  const fs::path blocker = dir.path() / "plainfile";
  // A regular file sits where a parent folder must go, so the folder can't be created.
  std::ofstream(blocker) << "x";
  EXPECT_ANY_THROW(logger.saveLogFile(blocker / "sub"));
}

TEST_F(SessionLoggerFiles, KernelTextValues) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {"Precision 5570\n", "Precision 5570"},
      {std::string("Raspberry Pi 4\0", 15), "Raspberry Pi 4"},
      {std::string("Board\0junk", 10), "Board"},
      {"no terminator", "no terminator"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  const fs::path file = dir.path() / "value";
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    // The expected values show the text cut at the first NUL or newline, invalid UTF-8 bytes
    // replaced by the replacement character, and an empty result given as nullopt.
    EXPECT_EQ(SessionLogger::SystemInfo::readKernelText(file), c.text) << c.bytes;
  }
  // A missing file also gives nullopt rather than throwing.
  EXPECT_EQ(SessionLogger::SystemInfo::readKernelText(dir.path() / "missing"), std::nullopt);
}

/*
 * Checks SystemInfo against the running Linux host and against fixed inputs. The summary line is
 * compared with uname, and the chip name is derived from given cpuinfo text and an optional board
 * model. Byte counts must be written in binary units, the process's resident memory must be
 * readable, and a SystemInfoReporter must log the host line once however many threads call it
 * first.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <thread>

#include "Sonarch/Shared/SystemInfo.hpp"

using namespace Sonarch;

TEST(SystemInfoTest, SummaryNamesLinuxItsReleaseAndTheRealArchitecture) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const auto summary = SystemInfo::summary();
  // rfind at position 0 matches only a prefix, so the summary must begin with "Linux " and the
  // kernel release.
  EXPECT_EQ(summary.rfind("Linux " + std::string(u.release), 0), 0u) << summary;
  // Searching with both neighbours pins the machine name between ", arch=" and ", chip=".
  const auto arch = summary.find(", arch=" + std::string(u.machine) + ", chip=");
  const auto cores = summary.find(", cores=");
  const auto mem = summary.find(", mem=");
  ASSERT_NE(arch, std::string::npos) << summary;
  EXPECT_LT(arch, cores);
  EXPECT_LT(cores, mem);
}

TEST(SystemInfoTest, ChipFallsBackToTheBoardModelThenToUnknown) {
  struct Case {
    std::string cpuinfo;
    std::optional<std::string> board;
    std::string chip;
  };
  const Case cases[] = {
      {"processor\t: 0\nmodel name\t: AMD EPYC 7B13\nflags\t: fpu\n", "Board", "AMD EPYC 7B13"},
      {"processor\t: 0\nBogoMIPS\t: 48.00\n", "Raspberry Pi 4 Model B Rev 1.4",
       "Raspberry Pi 4 Model B Rev 1.4"},
      {"processor\t: 0\n", std::nullopt, "UnknownChip"},
      {"", std::string(), "UnknownChip"},
  };
  // A "model name" line wins over the board; without one the board model is used, and a missing or
  // empty board gives "UnknownChip".
  for (const auto& c : cases) EXPECT_EQ(SystemInfo::chipName(c.cpuinfo, c.board), c.chip);
}

TEST(SystemInfoTest, MemoryTextUsesBinaryUnits) {
  EXPECT_EQ(SystemInfo::memoryText(16ull << 30), "16 GB");
  // 23.5 × 2^30 bytes keeps one decimal, while the whole 16 × 2^30 shows none.
  EXPECT_EQ(SystemInfo::memoryText((23ull << 30) + (1ull << 29)), "23.5 GB");
  EXPECT_EQ(SystemInfo::memoryText(512ull << 20), "512 MB");
  EXPECT_EQ(SystemInfo::memoryText(100), "100 bytes");
}

TEST(SystemInfoTest, ResidentMemoryComesFromTheProcess) {
  const auto current = SystemInfo::currentResidentMemoryBytes();
  const auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(current && peak);
  EXPECT_GT(*current, 0u);
  EXPECT_GE(*peak, *current);
}

TEST(SystemInfoTest, ConcurrentFirstCallsLogTheHostLineOnce) {
  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(sink);
  SystemInfoReporter reporter;
  const AppLogger logger("DownloadUtils");
  std::vector<std::thread> threads;
  // Eight threads race on the first call; the extra call after the joins checks that a later call
  // adds no line either.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { reporter.logIfNeeded(logger); });
  for (auto& t : threads) t.join();
  reporter.logIfNeeded(logger);
  int lines = 0;
  for (const auto& r : sink->records()) {
    if (r.message.rfind("Host environment: Linux ", 0) == 0) {
      ++lines;
      EXPECT_EQ(r.level, foundation::LogLevel::info);
    }
  }
  EXPECT_EQ(lines, 1);
}

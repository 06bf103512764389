#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Channel.hpp"
#include "Platform/Foundation/DateFormatting.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/Foundation/SystemInfo.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Foundation/WorkerThreads.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/ScopedEnvironment.hpp"

using namespace foundation;
namespace fs = std::filesystem;

TEST(NumberFormatting, ShortestRoundTripAlwaysWithFraction) {
  struct Case {
    double value;
    const char* text;
  };
  for (auto c :
       {Case{48000, "48000.0"}, Case{0.1, "0.1"}, Case{-2, "-2.0"}, Case{0, "0.0"}, Case{1e21, "1e+21"},
        Case{0.30000000000000004, "0.30000000000000004"}, Case{44100.5, "44100.5"}}) {
    EXPECT_EQ(formatDouble(c.value), c.text);
    EXPECT_EQ(std::strtod(formatDouble(c.value).c_str(), nullptr), c.value);
  }
  EXPECT_EQ(formatFloat(0.1f), "0.1");
  EXPECT_EQ(formatFloat(16000.0f), "16000.0");
}

TEST(Uuid, VersionFourUpperCaseAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = makeUuid();
    ASSERT_TRUE(isUuid(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_FALSE(isUuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5"));
}

TEST(DateFormatting, PatternsAndIso8601) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = timeFromSecondsSince1970(1797083107.25);  // 2026-12-12 13:45:07.250 UTC
  EXPECT_EQ(formatLocalDate(t, "yyyy-MM-dd HH-mm-ss"), "2026-12-12 13-45-07");
  EXPECT_EQ(formatLocalDate(t, "HH:mm:ss.SSS"), "13:45:07.250");
  EXPECT_EQ(formatIso8601(t), "2026-12-12T13:45:07Z");
  EXPECT_EQ(formatIso8601(t, true), "2026-12-12T13:45:07.250Z");
  auto parsed = parseIso8601("2026-12-12T14:45:07.250+01:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);
  for (auto bad : {"", "2026-12-12", "2026-13-01T00:00:00Z", "2026-12-12T13:45:07", "2026-02-30T00:00:00Z",
                   "2026-12-12T13:45:07Zjunk"})
    EXPECT_FALSE(parseIso8601(bad)) << bad;
}

TEST(Json, OrderedKeysAndStrictDecoding) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = 2;
  EXPECT_EQ(dumpJson(j), R"({"zeta":1,"alpha":2})");
  auto parsed = parseJson(R"({"a": 1, "b": "x", "n": null})");
  EXPECT_EQ(requireValue<int>(parsed, "a"), 1);
  EXPECT_THROW(requireValue<int>(parsed, "b"), JsonError);
  EXPECT_THROW(requireValue<int>(parsed, "missing"), JsonError);
  EXPECT_FALSE(optionalValue<int>(parsed, "n"));
  EXPECT_FALSE(optionalValue<int>(parsed, "missing"));
  EXPECT_THROW(parseJson("{\"a\":"), JsonError);
}

TEST(Logging, CapturingSinkAndSignposts) {
  auto sink = std::make_shared<CapturingLogSink>();
  ScopedLogSink scoped(sink);
  Logger logger("com.tonwick.test", "Tests");
  logger.error("disk is full");
  { auto interval = logger.beginInterval("decode"); }
  auto records = sink->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].subsystem, "com.tonwick.test");
  EXPECT_EQ(records[0].category, "Tests");
  EXPECT_TRUE(sink->contains("disk is full", LogLevel::error));
  EXPECT_TRUE(sink->contains("end decode"));
}

TEST(FileSystem, AtomicWriteReplacesAndSetsPrivateMode) {
  TemporaryDirectory dir;
  auto file = dir.path() / "state.json";
  writeFileAtomically(file, std::string_view("first"));
  writeFileAtomically(file, std::string_view("second"), FileMode::privateToUser);
  EXPECT_EQ(readFile(file), "second");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);  // no temp left
  EXPECT_THROW(writeFileAtomically(dir.path() / "missing" / "x", std::string_view("x")), FileError);
}

TEST(FileSystem, AtomicWritesFollowTheCreationMaskWithoutChangingIt) {
  TemporaryDirectory dir;
  const mode_t previous = ::umask(027);
  writeFileAtomically(dir.path() / "shared.txt", std::string_view("x"));
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Files that other threads create meanwhile always get the mask: it is never lifted, even for a moment.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) writeFileAtomically(dir.path() / "often.txt", std::string_view("y"));
    writing = false;
  });
  int created = 0, unmasked = 0;
  while (writing) {
    const auto path = dir.path() / ("other" + std::to_string(created++ % 16));
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat other {};
    ASSERT_EQ(stat(path.c_str(), &other), 0);
    unmasked += (other.st_mode & 0777) != 0640;
    ::unlink(path.c_str());
  }
  writer.join();
  ::umask(previous);
  EXPECT_EQ(unmasked, 0) << "of " << created << " files";
}

TEST(FileSystem, StandardFoldersFollowXdg) {
  TemporaryDirectory home;
  testsupport::ScopedEnvironment env("HOME", home.path().string());
  env.set("XDG_DATA_HOME", nullptr);
  env.set("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  EXPECT_EQ(applicationSupportDirectory(), home.path() / ".local" / "share");
  EXPECT_EQ(downloadsDirectory(), home.path() / "Downloads");
  fs::create_directories(home.path() / "cfg");
  writeFileAtomically(home.path() / "cfg" / "user-dirs.dirs",
                      std::string_view("# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n"
                                       "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"));
  EXPECT_EQ(downloadsDirectory(), home.path() / "Telechargements");
  EXPECT_EQ(documentsDirectory(), fs::path("/srv/docs"));
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(applicationSupportDirectory(), fs::path("/data"));
}

TEST(Concurrency, CancellationChannelAndSerialQueue) {
  CancellationToken token;
  int calls = 0;
  token.onCancel([&] { ++calls; });
  EXPECT_NO_THROW(token.checkCancellation());
  token.cancel();
  token.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(token.checkCancellation(), CancellationError);

  Channel<int> channel(2);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) channel.send(i);
    channel.finish(std::make_exception_ptr(std::runtime_error("boom")));
  });
  int sum = 0;
  EXPECT_THROW(
      {
        while (auto v = channel.receive()) sum += *v;
      },
      std::runtime_error);
  producer.join();
  EXPECT_EQ(sum, 4950);

  SerialQueue queue("com.tonwick.test");
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) queue.async([&, i] { order.push_back(i); });
  EXPECT_EQ(queue.sync([&] { return static_cast<int>(order.size()); }), 50);
  EXPECT_EQ(queue.sync([&] { return queue.sync([] { return 7; }); }), 7);  // re-entrant sync
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

namespace {

// A static with a destructor, made before the queue below: when the program ends it is gone, and whatever
// still looks at it then finds it marked so.
struct Watched {
  std::atomic<bool> gone{false};
  std::atomic<bool> seen{false};  // the worker has looked at it and ended its work
  ~Watched() {
    gone = true;
    // A worker that still runs now (the exit did not wait for it) sees the mark at once.
    for (int i = 0; i < 30000 && !seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};
Watched& watched() {
  static Watched w;
  return w;
}
std::atomic<int> workerStage{0};       // 1: the queue has let go of its worker, which runs its last work
std::atomic<bool> programEnds{false};  // the first exit hook has run

}  // namespace

// Run in a child process by the test after it: the last owner of a queue lets go of it in the queue's own
// work, one more piece of work is still queued, and the program returns from main while that work runs.
TEST(SerialQueueExit, DISABLED_ReleasedByItsOwnWorkAsTheProgramEnds) {
  watched();
  auto* owner = new std::unique_ptr<SerialQueue>(std::make_unique<SerialQueue>("com.tonwick.left"));
  std::atomic<bool> bothQueued{false};
  SerialQueue& queue = **owner;
  queue.async([owner, &bothQueued] {
    while (!bothQueued) std::this_thread::yield();
    delete owner;  // the queue is destroyed on its own worker
  });
  queue.async([] {
    workerStage = 1;
    for (int i = 0; i < 60000 && !programEnds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The program's statics go while this runs, unless the exit waits for it.
    for (int i = 0; i < 2000 && !watched().gone; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (watched().gone) {
      std::fputs("the queue's worker ran on after the program's statics were destroyed\n", stderr);
      std::_Exit(71);
    }
    std::puts("the queue's worker ended while the program's statics lived");
    std::fflush(stdout);
    watched().seen = true;
  });
  bothQueued = true;
  for (int i = 0; i < 30000 && workerStage != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(workerStage.load(), 1);
  // Registered after the queue let go of its worker: the first hook to run when the program ends.
  std::atexit([] { programEnds = true; });
}

TEST(SerialQueueExit, AWorkerLeftByItsQueueEndsBeforeTheProgramsStatics) {
  const TemporaryDirectory dir("left-worker");
  const auto output = dir.path() / "output";
  testsupport::ChildProcess child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=SerialQueueExit.DISABLED_ReleasedByItsOwnWorkAsTheProgramEnds"},
      {}, false, output);
  const auto status = child.waitFor(testsupport::sanitizerScaled(std::chrono::seconds(120)));
  ASSERT_TRUE(status.has_value()) << "the child program did not end";
  const std::string text = readFile(output);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << text;
  EXPECT_NE(text.find("the queue's worker ended while the program's statics lived"), std::string::npos)
      << text;
}

// Under scripts/sanitize.sh a child's sanitizer reports go where the script finds them: every sanitizer of
// the child is told to write into the script's folder of reports, after what the caller set.
TEST(ChildProcessReports, AChildWritesItsSanitizerReportsIntoTheScriptsFolder) {
  const TemporaryDirectory dir("child-reports");
  const auto output = dir.path() / "output";
  testsupport::ScopedEnvironment reports("TONWICK_SANITIZER_REPORTS", (dir.path() / "reports").string());
  testsupport::ScopedEnvironment inherited("UBSAN_OPTIONS", "print_stacktrace=1");
  testsupport::ChildProcess child(
      {"sh", "-c", "printf '%s\\n' \"$TSAN_OPTIONS\" \"$ASAN_OPTIONS\" \"$UBSAN_OPTIONS\""},
      {"ASAN_OPTIONS=halt_on_error=1"}, false, output);
  const auto status = child.waitFor(testsupport::sanitizerScaled(std::chrono::seconds(30)));
  ASSERT_TRUE(status.has_value());
  const std::string logPath = "log_path=" + (dir.path() / "reports" / "sh").string();
  std::vector<std::string> lines;
  std::istringstream text(readFile(output));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << readFile(output);
  EXPECT_TRUE(lines[0].ends_with(logPath)) << lines[0];
  EXPECT_EQ(lines[1], "halt_on_error=1 " + logPath);
  EXPECT_EQ(lines[2], "print_stacktrace=1 " + logPath);
}

// A child forked to run a test's own code (no program started) writes its reports there too: what its
// runtime prints (here a stack trace) goes into <folder>/<program>.<pid>, not into the test's output.
TEST(ChildProcessReports, AForkedChildWritesItsSanitizerReportsIntoTheScriptsFolder) {
  const TemporaryDirectory dir("forked-reports");
  const fs::path folder = dir.path() / "reports";
  fs::create_directories(folder);
  testsupport::ScopedEnvironment reports("TONWICK_SANITIZER_REPORTS", folder.string());
  const pid_t pid = testsupport::forkChild();
  if (pid == 0) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    __sanitizer_print_stack_trace();
#endif
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string expected =
      fs::read_symlink("/proc/self/exe").filename().string() + "." + std::to_string(pid);
  EXPECT_EQ(files, std::vector<std::string>{expected});
#else
  EXPECT_TRUE(files.empty());  // nothing reports without a sanitizer
#endif
}

TEST(SystemInfo, ReadsTheMachine) {
  EXPECT_GE(SystemInfo::activeProcessorCount(), 1);
  EXPECT_GT(SystemInfo::physicalMemoryBytes(), 0u);
  EXPECT_GT(SystemInfo::processResidentBytes(), 0u);
  auto os = SystemInfo::parseOsRelease(
      "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(os.name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os.id, "debian");
  EXPECT_EQ(os.versionId, "12");
  EXPECT_FALSE(SystemInfo::operatingSystem().kernel.empty());
}

// A work that ends its owner at once: the owner's end waits for the thread to be recorded, and that thread
// (which cannot wait for itself) is handed to the program, so no thread is left unjoined and nothing is
// written into the owner once it is gone. Under a sanitizer a use after free shows at the first miss; many
// runs make one likely.
TEST(WorkerThreads, AWorkThatEndsItsOwnerAtOnceLeavesNothingBehind) {
  for (int run = 0; run < 2000; ++run) {
    auto* owner = new WorkerThreads;
    std::atomic<bool> ended{false};
    owner->start([owner, &ended] {
      delete owner;
      ended = true;
    });
    while (!ended) std::this_thread::yield();
  }
}

// The transcript file beside a recording, on real files: what it may replace is only what it wrote itself,
// byte for byte, whatever the file's times say and whether or not it can be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>

#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Managers/RecordingTranscript.hpp"
#include "tests/Tonwick/Managers/InPlaceEdit.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FailingReads.hpp"
#include "tests/support/RefusedCalls.hpp"

namespace fs = std::filesystem;
using Tonwick::RecordingTranscript;

namespace {

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Runs `work` in a child process under the refusals; what it threw (or the refusal that did not take
// hold), or "" when it went through.
std::string inChildRefusing(const testsupport::RefusedCalls& refused, const std::function<void()>& work) {
  int channel[2];
  if (::pipe(channel) != 0) return std::string("no pipe: ") + std::strerror(errno);
  const pid_t pid = testsupport::forkChild();
  if (pid == 0) {
    ::close(channel[0]);
    std::string failure;
    if (!testsupport::refuseCalls(refused)) {
      failure = "the seccomp filter was refused";
    } else if (::fchmod(channel[1], 0600) == 0 || errno != refused.modeOwnerAndTimes) {
      failure = "fchmod is not refused as it should be";
    } else {
      try {
        work();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    const ssize_t sent = ::write(channel[1], failure.data(), failure.size());
    ::_exit(sent == ssize_t(failure.size()) ? 0 : 1);
  }
  ::close(channel[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, std::size_t(n));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    said += " (the child ended with status " + std::to_string(status) + ")";
  return said;
}

}  // namespace

// A drive that refuses to set a file's mode, owner or times (a FAT image mounted through FUSE answers
// ENOSYS, some network shares EPERM), with nameless files or without them and hard links: setting the mode
// is a courtesy, and the transcript is written whole, first under its name and then over its own text.
TEST(RecordingTranscript, IsWrittenWholeOnADriveThatRefusesToSetModesOwnersOrTimes) {
  const std::string first = "# Trascrizione: Notes\n\n[00:00] window 1\n";
  const std::string second = first + "[00:10] window 2\n";
  const struct {
    const char* name;
    testsupport::RefusedCalls refused;
  } cases[] = {
      {"ENOSYS", {.modeOwnerAndTimes = ENOSYS}},
      {"EPERM", {.modeOwnerAndTimes = EPERM}},
      {"ENOSYS, without nameless files or hard links",
       {.namelessFiles = true, .hardLinks = true, .modeOwnerAndTimes = ENOSYS}},
      {"EPERM, without nameless files or hard links",
       {.namelessFiles = true, .hardLinks = true, .modeOwnerAndTimes = EPERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::TemporaryDirectory dir("tonwick-transcript");
    const fs::path audio = dir.path() / "Notes.flac", md = dir.path() / "Notes.md";
    const std::string failure = inChildRefusing(c.refused, [&] {
      RecordingTranscript transcript(audio);
      if (transcript.write(first).file != md) throw std::runtime_error("the first text went elsewhere");
      if (transcript.write(second).file != md) throw std::runtime_error("the second text went elsewhere");
    });
    EXPECT_EQ(failure, "") << "the transcript was not written";
    EXPECT_EQ(fs::exists(md) ? foundation::readFile(md) : "(none)", second);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"Notes.md"})
        << "the folder should hold the transcript and nothing else";
  }
}

// The transcript kept so far, then what happened to its file before the next write: only a file still
// holding exactly what was written is replaced; anything else stays as it is, and the next text goes to a
// free name beside it.
TEST(RecordingTranscript, OnlyItsOwnBytesAreReplaced) {
  const std::string first = "# Trascrizione: Notes\n\n[00:00] window 1\n";
  const struct {
    const char* name;
    bool edited;
    bool readsRefused;
    bool ours;  // the file is still exactly what was written
  } cases[] = {
      {"nobody touched it", false, false, true},
      {"the same length edited in place, its times set back", true, false, false},
      {"it cannot be read", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::TemporaryDirectory dir("tonwick-transcript");
    const fs::path audio = dir.path() / "Notes.flac", md = dir.path() / "Notes.md";
    RecordingTranscript transcript(audio);
    ASSERT_EQ(transcript.write(first).file, md);

    std::string mine = first;
    mine.replace(2, 12, "My own notes");  // "Trascrizione" has as many letters
    ASSERT_EQ(mine.size(), first.size());
    if (c.edited) testsupport::editInPlaceKeepingTimes(md, mine);
    const std::string onDisk = c.edited ? mine : first;
    std::optional<testsupport::FailingReads> refused;
    if (c.readsRefused) {
      refused.emplace(md);
      refused->failAfter(0);
    }

    const std::string second = first + "[00:01] window 2\n";
    const auto written = transcript.write(second);
    refused.reset();

    if (c.ours) {
      EXPECT_EQ(written.file, md);
      EXPECT_TRUE(written.passedOver.empty());
      EXPECT_EQ(foundation::readFile(md), second);
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"Notes.md"});
    } else {
      EXPECT_EQ(written.file, dir.path() / "Notes (transcript).md");
      EXPECT_EQ(written.passedOver, std::vector<fs::path>{md});
      EXPECT_TRUE(fs::exists(md)) << "a file that was not shown to be the transcript was removed";
      if (fs::exists(md)) {
        EXPECT_EQ(foundation::readFile(md), onDisk)
            << "a file that was not shown to be the transcript was replaced";
      }
      EXPECT_EQ(foundation::readFile(written.file), second);
      EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"Notes.md", "Notes (transcript).md"}));
    }
  }
}

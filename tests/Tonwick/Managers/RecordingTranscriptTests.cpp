// The transcript file beside a recording, on real files: what it may replace is only what it wrote itself,
// byte for byte, whatever the file's times say and whether or not it can be read.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Managers/RecordingTranscript.hpp"
#include "tests/Tonwick/Managers/InPlaceEdit.hpp"
#include "tests/support/FailingReads.hpp"

namespace fs = std::filesystem;
using Tonwick::RecordingTranscript;

namespace {

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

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

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Audio/UnfinishedFile.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "ToneSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FailingReads.hpp"
#include "tests/support/RefusedCalls.hpp"

using namespace audio;
namespace fs = std::filesystem;

namespace {

constexpr double kRate = 48000;

// Writes `seconds` of the tone in a child process that is then killed, as a recording is that a crash,
// a kill or a power cut ends: the file is never finished and its marker stays.
// `inChild` runs first in the child (false: it failed, the child ends at once).
void recordAndKill(const fs::path& path, const AudioFileSpec& spec, double seconds,
                   const std::function<bool()>& inChild = {}) {
  const pid_t pid = testsupport::forkChild();
  if (pid == 0) {
    if (inChild && !inChild()) ::_exit(5);
    try {
      auto* sink = new AudioFileSink(path, spec);
      const auto total = std::int64_t(seconds * spec.sampleRate);
      for (std::int64_t at = 0; at < total; at += 4800)
        sink->write(tonetest::makeTone(spec.sampleRate, spec.channelCount,
                                       std::uint32_t(std::min<std::int64_t>(4800, total - at)), at));
    } catch (...) {
      ::_exit(3);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed: " << status;
}

void recordWhole(const fs::path& path, const AudioFileSpec& spec, double seconds) {
  AudioFileSink sink(path, spec);
  const auto total = std::int64_t(seconds * spec.sampleRate);
  for (std::int64_t at = 0; at < total; at += 4800)
    sink.write(tonetest::makeTone(spec.sampleRate, spec.channelCount,
                                  std::uint32_t(std::min<std::int64_t>(4800, total - at)), at));
  ASSERT_EQ(sink.close(), 0);
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void append(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char(v >> (8 * i));
  return s;
}

std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char(v >> (24 - 8 * i));
  return s;
}

// The markers left in a folder.
std::vector<fs::path> markersIn(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.' && name.ends_with(".unfinished")) found.push_back(entry.path());
  }
  return found;
}

const FinishedFile* resultFor(const std::vector<FinishedFile>& results, const fs::path& file) {
  for (const auto& r : results)
    if (r.file == file) return &r;
  return nullptr;
}

}  // namespace

// A killed recording whose reads fail partway (a failing drive, a network folder gone) is never cut
// where the reads stopped: nothing of it changes, its marker stays, the reason is given, and the next
// start finishes it to its true length.
TEST(UnfinishedFile, AReadThatFailsChangesNothingAndTheNextStartFinishesTheFile) {
  foundation::TemporaryDirectory dir;
  constexpr double seconds = 11.9;
  const struct {
    const char* name;
    AudioFileSpec spec;
    int allowedReads;  // reads that succeed before the drive fails
  } cases[] = {
      {"music.flac", {AudioFileType::flac, kRate, 2, SampleEncoding::int16, {}}, 20},
      {"wide.flac", {AudioFileType::flac, kRate, 2, SampleEncoding::int32, {}}, 20},
      {"lossy.m4a", {AudioFileType::m4a, kRate, 2, SampleEncoding::float32, 256000}, 8},
      {"pcm.wav", {AudioFileType::wav, kRate, 2, SampleEncoding::int16, {}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / (std::string("f-") + c.name);
    fs::create_directories(folder);
    const fs::path path = folder / c.name;
    recordAndKill(path, c.spec, seconds);
    ASSERT_EQ(markersIn(folder).size(), 1u);
    const std::string before = contents(path);

    std::vector<FinishedFile> results;
    {
      testsupport::FailingReads failing(path);
      failing.failAfter(c.allowedReads);
      results = finishUnfinishedFiles(folder);
      EXPECT_GT(failing.reads(), c.allowedReads) << "the reads never failed";
    }
    const FinishedFile* result = resultFor(results, path);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->repaired);
    EXPECT_NE(result->problem.find("read"), std::string::npos) << result->problem;
    EXPECT_TRUE(contents(path) == before)
        << "changed from " << before.size() << " to " << fs::file_size(path) << " bytes";
    EXPECT_EQ(markersIn(folder).size(), 1u) << "the marker is gone: the file is never tried again";

    // The drive works again: the next start finishes the file to its true length.
    results = finishUnfinishedFiles(folder);
    result = resultFor(results, path);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->problem.empty()) << result->problem;
    EXPECT_GE(result->seconds, seconds - 1.5);
    EXPECT_TRUE(markersIn(folder).empty());
    AudioFileReader reader(path);
    const auto audio = reader.readAll();
    EXPECT_GE(double(audio.frameLength()), (seconds - 1.5) * kRate);
  }
}

// What a tag editor or another program put after the audio is not the audio's torn end: a file whose
// layout the repair does not know as its own is left exactly as it is, and only a torn end is cut.
TEST(UnfinishedFile, ALayoutTheRepairDoesNotKnowIsLeftAsItIs) {
  foundation::TemporaryDirectory dir;
  const AudioFileSpec wav{AudioFileType::wav, kRate, 2, SampleEncoding::int16, {}};
  const AudioFileSpec flac{AudioFileType::flac, kRate, 2, SampleEncoding::int16, {}};
  const AudioFileSpec m4a{AudioFileType::m4a, kRate, 2, SampleEncoding::float32, 256000};
  const std::string id3v1 = "TAG" + std::string("Morning meeting") + std::string(125 - 15, ' ');
  const std::string id3v2 = std::string("ID3\x04\0\0\0\0\0\x20", 10) + std::string(32, '\0');
  const std::string udta = be32(8 + 12) + "udta" + be32(12) + "free" + "tags";
  // A tag editor's LIST (INFO) and "id3 " chunks after the WAV's audio, the RIFF size set to hold them.
  const std::string info = "INFO" + std::string("INAM") + le32(8) + "Meeting!";
  const std::string chunks =
      "LIST" + le32(std::uint32_t(info.size())) + info + "id3 " + le32(id3v2.size()) + id3v2;
  const struct {
    const char* name;
    AudioFileSpec spec;
    bool killed;       // left by a killed writer (else finished, then tagged)
    std::string tail;  // what the other program added at the end
    bool riffSize;     // it set the RIFF size to hold it
  } cases[] = {
      {"tagged.wav", wav, false, chunks, true},      {"id3.m4a", m4a, false, id3v2, false},
      {"id3v1.m4a", m4a, false, id3v1, false},       {"udta.m4a", m4a, false, udta, false},
      {"killed-id3v1.m4a", m4a, true, id3v1, false}, {"killed-id3v1.flac", flac, true, id3v1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / (std::string("f-") + c.name);
    fs::create_directories(folder);
    const fs::path path = folder / c.name;
    if (c.killed) {
      recordAndKill(path, c.spec, 3.4);
    } else {
      recordWhole(path, c.spec, 3.4);
      std::ofstream(UnfinishedMarker::markerPath(path));  // left by a writer that was killed as it closed
    }
    append(path, c.tail);
    if (c.riffSize) {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4);
      f << le32(std::uint32_t(fs::file_size(path) - 8));
    }
    const std::string before = contents(path);
    const auto results = finishUnfinishedFiles(folder);
    const FinishedFile* result = resultFor(results, path);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->repaired);
    EXPECT_TRUE(contents(path) == before)
        << "changed from " << before.size() << " to " << fs::file_size(path) << " bytes";
  }
}

// The marker's lock is respected: a writer whose marker another holds (a start-up finishing it, another
// instance) never removes it, and a file name too long for ".<name>.unfinished" still gets one that
// leads back to it.
TEST(UnfinishedFile, AMarkerIsRemovedOnlyByItsHolderAndEveryFileGetsOne) {
  foundation::TemporaryDirectory dir;
  const AudioFileSpec spec{AudioFileType::flac, kRate, 2, SampleEncoding::int16, {}};

  const fs::path held = dir.path() / "held" / "Notes.flac";
  fs::create_directories(held.parent_path());
  const fs::path marker = UnfinishedMarker::markerPath(held);
  std::ofstream(marker).close();
  const int holder = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  {
    AudioFileSink sink(held, spec);
    sink.write(tonetest::makeTone(kRate, 2, 4800));
    EXPECT_EQ(sink.close(), 0);
  }
  EXPECT_TRUE(fs::exists(marker)) << "the writer removed a marker it did not hold";
  ::close(holder);

  const std::string longName =
      std::string(246, 'n') + ".flac";  // 251 bytes: the file fits, ".<name>.unfinished" does not
  const fs::path folder = dir.path() / "long";
  fs::create_directories(folder);
  const fs::path path = folder / longName;
  recordAndKill(path, spec, 3.4);
  ASSERT_EQ(markersIn(folder).size(), 1u) << "a killed recording with a long name left no marker";
  const auto results = finishUnfinishedFiles(folder);
  const FinishedFile* result = resultFor(results, path);
  ASSERT_TRUE(result) << "the marker does not lead back to its file";
  EXPECT_TRUE(result->repaired);
  EXPECT_GE(result->seconds, 3.4 - 1.5);
  EXPECT_EQ(AudioFileReader(path).length(), std::int64_t(AudioFileReader(path).readAll().frameLength()));
  EXPECT_TRUE(markersIn(folder).empty());
}

// A FLAC recording's end torn at any byte: a frame cut short (down to the one byte 0xFF its sync code
// begins with, as a disk that fills one byte into a frame leaves it) or zeros are cut, and the length of
// what remains goes into the header; anything else after the last frame is left exactly as it is.
TEST(UnfinishedFile, ATornFlacEndIsCutDownToItsLastWholeFrame) {
  foundation::TemporaryDirectory dir;
  const AudioFileSpec spec{AudioFileType::flac, kRate, 2, SampleEncoding::int16, {}};
  const fs::path killed = dir.path() / "killed" / "Notes.flac";
  fs::create_directories(killed.parent_path());
  recordAndKill(killed, spec, 2.4);
  const auto whole = fs::file_size(killed);
  const struct {
    const char* name;
    std::string tail;
    bool torn;
  } cases[] = {
      {"one byte of a frame", "\xff", true},
      {"a sync code", "\xff\xf8", true},
      {"a sync code of varying block sizes", "\xff\xf9\x18", true},
      {"a frame header cut short", std::string("\xff\xf8\x69\x18\x00\x00", 6), true},
      {"zeros", std::string(5, '\0'), true},
      {"one byte that begins no frame", "A", false},
      {"0xff before what is no sync code", "\xff\x41", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    fs::create_directories(folder);
    const fs::path path = folder / killed.filename();
    fs::copy_file(killed, path);
    fs::copy_file(UnfinishedMarker::markerPath(killed), UnfinishedMarker::markerPath(path));
    append(path, c.tail);
    const std::string before = contents(path);

    const auto results = finishUnfinishedFiles(folder);
    const FinishedFile* result = resultFor(results, path);
    ASSERT_TRUE(result);
    EXPECT_TRUE(markersIn(folder).empty());
    if (c.torn) {
      EXPECT_TRUE(result->repaired) << result->problem;
      EXPECT_EQ(fs::file_size(path), whole);
      AudioFileReader reader(path);
      const auto audio = reader.readAll();
      EXPECT_GE(double(audio.frameLength()), (2.4 - 1.2) * kRate);
      EXPECT_EQ(reader.length(), std::int64_t(audio.frameLength()));
      EXPECT_NEAR(result->seconds, double(audio.frameLength()) / kRate, 0.001);
    } else {
      EXPECT_FALSE(result->repaired);
      EXPECT_TRUE(contents(path) == before)
          << "changed from " << before.size() << " to " << fs::file_size(path) << " bytes";
    }
  }
}

// A read refused anywhere in the repair of a torn FLAC (16, 24 and 32 bits), the read that reaches the
// torn end among them, ends the repair: it changes nothing and keeps the marker ("not yet"). Each
// repair runs in a child process, so a repair that never ends is seen as such.
TEST(UnfinishedFile, ARefusedReadAnywhereInATornFlacEndsItsRepairAndChangesNothing) {
  foundation::TemporaryDirectory dir;
  const struct {
    const char* name;
    SampleEncoding encoding;
  } cases[] = {{"16.flac", SampleEncoding::int16},
               {"24.flac", SampleEncoding::int24},
               {"32.flac", SampleEncoding::int32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path torn = dir.path() / (std::string("torn-") + c.name);
    recordAndKill(torn, {AudioFileType::flac, kRate, 2, c.encoding, {}}, 2.4);
    fs::resize_file(torn, fs::file_size(torn) - 7);  // cut inside its last frame
    const std::string before = contents(torn);
    const fs::path path = dir.path() / c.name;
    bool finished = false;
    int refusedRead = 0;
    for (; !finished && refusedRead < 400; ++refusedRead) {
      SCOPED_TRACE("read " + std::to_string(refusedRead + 1) + " refused");
      fs::copy_file(torn, path, fs::copy_options::overwrite_existing);
      int status = 0;
      {
        testsupport::FailingReads failing(path);
        failing.failAfter(refusedRead);
        const pid_t pid = testsupport::forkChild();
        if (pid == 0) {
          ::alarm(120);  // a repair of so small a file still busy by then never ends
          ::_exit(int(finishUnfinishedFile(path).outcome));
        }
        ::waitpid(pid, &status, 0);
      }
      ASSERT_TRUE(WIFEXITED(status)) << "the repair never ended (signal " << WTERMSIG(status) << ")";
      const auto outcome = FinishedFile::Outcome(WEXITSTATUS(status));
      if (outcome == FinishedFile::Outcome::notYet) {
        EXPECT_TRUE(contents(path) == before)
            << "changed from " << before.size() << " to " << fs::file_size(path) << " bytes";
      } else {
        // The refused reads came after the repair's own (its length read back).
        EXPECT_EQ(outcome, FinishedFile::Outcome::repaired);
        EXPECT_LT(fs::file_size(path), before.size());
        finished = true;
      }
    }
    EXPECT_TRUE(finished) << "no repair got through";
    EXPECT_GT(refusedRead, 3) << "the decoding's reads were never refused";
  }
}

// On a drive without nameless files, or without hard links either (FAT and exFAT sticks and cards, many
// network shares), every recording still gets its marker: a killed one is finished at the next start,
// and a whole one leaves none behind.
TEST(UnfinishedFile, AMarkerIsMadeOnADriveWithoutNamelessFilesOrHardLinks) {
  foundation::TemporaryDirectory dir;
  const AudioFileSpec spec{AudioFileType::flac, kRate, 2, SampleEncoding::int16, {}};
  const struct {
    const char* name;
    testsupport::RefusedCalls refused;
  } cases[] = {
      {"no nameless files", {.namelessFiles = true}},
      {"neither nameless files nor hard links", {.namelessFiles = true, .hardLinks = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    fs::create_directories(folder);
    const fs::path killed = folder / "Killed.flac", whole = folder / "Whole.flac";
    recordAndKill(killed, spec, 3.4, [&] {
      if (!testsupport::refuseCalls(c.refused)) return false;
      const int nameless = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
      if (nameless >= 0 || errno != EOPNOTSUPP) return false;  // the drive is not as it should be
      recordWhole(whole, spec, 1.0);
      return !::testing::Test::HasFailure();
    });
    ASSERT_EQ(markersIn(folder), std::vector{UnfinishedMarker::markerPath(killed)})
        << "the killed recording has no marker: it is never finished";
    const auto results = finishUnfinishedFiles(folder);
    const FinishedFile* result = resultFor(results, killed);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->repaired);
    EXPECT_GE(result->seconds, 3.4 - 1.5);
    EXPECT_TRUE(markersIn(folder).empty());
    EXPECT_EQ(AudioFileReader(whole).length(), std::int64_t(kRate));
  }
}

// A marker whose file no longer exists (removed, or moved away while no Tonwick ran) leads to no
// recording: the start removes it and touches no file, so that a file that later takes that name is never
// finished as if it were the recording. A name that leads to something other than a plain file keeps its
// marker, and that thing stays as it is.
TEST(UnfinishedFile, TheMarkerOfAFileThatIsGoneIsRemovedAndNoFileIsTouched) {
  foundation::TemporaryDirectory dir;
  const AudioFileSpec spec{AudioFileType::flac, kRate, 2, SampleEncoding::int16, {}};
  enum class Gone { movedAway, removed, aLinkToNothing };
  const struct {
    const char* name;
    std::string file;
    Gone gone;
  } cases[] = {
      {"moved away", "Notes.flac", Gone::movedAway},
      {"removed, its long name held in its marker", std::string(246, 'n') + ".flac", Gone::removed},
      {"a link to nothing in its place", "Linked.flac", Gone::aLinkToNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    fs::create_directories(folder);
    const fs::path path = folder / c.file, moved = folder / "Elsewhere.flac";
    recordAndKill(path, spec, 2.4);
    const std::vector<fs::path> markers = markersIn(folder);
    ASSERT_EQ(markers.size(), 1u);
    fs::rename(path, moved);  // a killed recording's file, now under a name without a marker
    if (c.gone == Gone::removed) fs::remove(moved);
    if (c.gone == Gone::aLinkToNothing) fs::create_symlink(folder / "nothing.flac", path);
    const std::string before = c.gone == Gone::removed ? std::string() : contents(moved);

    const auto results = finishUnfinishedFiles(folder);
    EXPECT_TRUE(results.empty()) << results.front().file;
    if (c.gone == Gone::aLinkToNothing) {
      EXPECT_EQ(markersIn(folder), markers);
      EXPECT_TRUE(fs::is_symlink(path));
    } else {
      EXPECT_TRUE(markersIn(folder).empty()) << "the marker of a file that is gone stays";
    }
    if (c.gone != Gone::removed) {
      EXPECT_TRUE(contents(moved) == before)
          << "changed from " << before.size() << " to " << fs::file_size(moved) << " bytes";
    }
    std::set<std::string> names, expected;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    if (c.gone != Gone::removed) expected.insert(moved.filename().string());
    if (c.gone == Gone::aLinkToNothing)
      expected = {moved.filename().string(), c.file, markers[0].filename().string()};
    EXPECT_EQ(names, expected);
  }
}

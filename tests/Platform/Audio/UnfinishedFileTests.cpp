#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Audio/UnfinishedFile.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "ToneSupport.hpp"
#include "tests/support/FailingReads.hpp"

using namespace audio;
namespace fs = std::filesystem;

namespace {

constexpr double kRate = 48000;

// Writes `seconds` of the tone in a child process that is then killed, as a recording is that a crash,
// a kill or a power cut ends: the file is never finished and its marker stays.
void recordAndKill(const fs::path& path, const AudioFileSpec& spec, double seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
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

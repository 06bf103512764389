#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/UnfinishedFile.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Models/QualityPreset.hpp"
#include "Tonwick/Services/Audio/AudioFileWriter.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "tests/Platform/Audio/ToneSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FailingReads.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/SmallDisk.hpp"

using namespace Tonwick;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

AudioFormatConfig config(AudioFileFormat format, SampleRate rate, BitDepth depth, ChannelConfig channels,
                         std::optional<std::int64_t> bitRate = std::nullopt) {
  return AudioFormatConfig{format, rate, depth, channels, bitRate};
}

void writeTone(AudioFileWriter& writer, std::uint32_t frames, std::uint32_t chunk = 4096) {
  const auto format = writer.formatConfig().processingFormat();
  for (std::uint32_t at = 0; at < frames; at += chunk) {
    writer.write(
        tonetest::makeTone(format.sampleRate(), format.channelCount(), std::min(chunk, frames - at), at));
  }
}

// Every channel holds its tone (440 Hz times the channel number) at amplitude 0.5. Lossy files are judged
// away from their first and last encoder frames, where the codec's onset and padding live.
void expectTone(const audio::PCMBuffer& audio, double minimumPurity, double amplitudeTolerance) {
  const bool lossy = minimumPurity < 0.9999;
  const std::uint32_t head = lossy ? 4096 : 0, tail = lossy ? 1024 : 0;
  ASSERT_GT(audio.frameLength(), head + tail);
  for (std::uint32_t c = 0; c < audio.channelCount(); ++c) {
    const auto fit = tonetest::fitTone(audio.floatChannelData(c) + head, audio.frameLength() - head - tail,
                                       440.0 * (c + 1), audio.sampleRate());
    EXPECT_NEAR(fit.amplitude, 0.5, amplitudeTolerance) << "channel " << c;
    EXPECT_GE(fit.purity, minimumPurity) << "channel " << c;
  }
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string expectedCodec(const AudioFormatConfig& c) {
  if (c.fileFormat == AudioFileFormat::aac) return "aac";
  if (c.fileFormat == AudioFileFormat::flac) return "flac";
  return c.bitDepth == BitDepth::bit16   ? "pcm_s16le"
         : c.bitDepth == BitDepth::bit24 ? "pcm_s24le"
                                         : "pcm_f32le";
}

}  // namespace

// Every combination the configuration allows, written and read back with FFmpeg (and libsndfile where it
// can read the file).
TEST(AudioFileWriter, EveryAllowedFormatIsWrittenAndReadsBackAsTheTone) {
  foundation::TemporaryDirectory dir;
  for (auto format : allAudioFileFormats) {
    for (auto rate : allSampleRates) {
      for (auto depth : allBitDepths) {
        if (format == AudioFileFormat::aac && depth != BitDepth::bit16) continue;  // AAC has no bit depth
        for (auto channels : allChannelConfigs) {
          const auto cfg =
              config(format, rate, depth, channels,
                     format == AudioFileFormat::aac ? std::optional<std::int64_t>(256000) : std::nullopt);
          SCOPED_TRACE(foundation::dumpJson(cfg.toJson()));
          const auto path =
              dir.path() /
              (std::to_string(int(rawValue(rate))) + "-" + std::to_string(rawValue(depth)) + "-" +
               std::to_string(rawValue(channels)) + "." + std::string(fileExtension(format)));
          // AAC gets a longer tone: its rate control settles over the first frames.
          const auto frames = std::uint32_t(rawValue(rate) * (format == AudioFileFormat::aac ? 1.0 : 0.25));
          {
            AudioFileWriter writer(path, cfg);
            CaptureStdout();
            if (format == AudioFileFormat::aac && rate == SampleRate::rate192000) {
              try {
                writer.open();
                ADD_FAILURE() << "AAC at 192 kHz opened";
              } catch (const FileWriterError& e) {
                EXPECT_EQ(e.errorCase(), FileWriterError::Case::unsupportedFormat);
                EXPECT_STREQ(e.what(), "Unsupported audio format");
              }
              GetCapturedStdout();
              EXPECT_FALSE(writer.isOpen());
              EXPECT_FALSE(std::filesystem::exists(path));
              continue;
            }
            writer.open();
            writeTone(writer, frames);
            writer.close();
            GetCapturedStdout();
            EXPECT_EQ(writer.samplesWritten(), frames);
          }
          audio::AudioFileReader reader(path);
          EXPECT_EQ(reader.processingFormat(),
                    audio::Format::standard(rawValue(rate), channelCount(channels)));
          EXPECT_EQ(reader.codecName(), expectedCodec(cfg));
          const auto audio = reader.readAll();
          if (format == AudioFileFormat::aac) {
            // The container records the encoder's priming and padding; the reader trims both.
            EXPECT_EQ(audio.frameLength(), frames);
            expectTone(audio, 0.99, 0.03);
          } else {
            EXPECT_EQ(reader.bitsPerSample(), rawValue(depth));
            EXPECT_EQ(reader.length(), frames);
            EXPECT_EQ(audio.frameLength(), frames);
            expectTone(audio, 0.999999, 1e-4);
            if (!(format == AudioFileFormat::flac && depth == BitDepth::bit32)) {
              SF_INFO info{};
              SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
              ASSERT_NE(f, nullptr);
              sf_close(f);
              const int subtype = depth == BitDepth::bit16   ? SF_FORMAT_PCM_16
                                  : depth == BitDepth::bit24 ? SF_FORMAT_PCM_24
                                                             : SF_FORMAT_FLOAT;
              EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, subtype);
              EXPECT_EQ(info.frames, frames);
            }
          }
        }
      }
    }
  }
}

// Opening and closing twice do nothing the second time, a missing folder is created, and a writer whose
// file never came to be closes without leaving one behind.
TEST(AudioFileWriter, RepeatedOpenAndCloseAreHarmlessAndTheFolderIsCreated) {
  foundation::TemporaryDirectory dir;
  for (auto preset : {QualityPreset::music, QualityPreset::podcast}) {
    const auto path = dir.path() / ("new folder " + std::string(rawValue(preset))) /
                      ("Take." + std::string(fileExtension(formatConfig(preset).fileFormat)));
    AudioFileWriter writer(path, formatConfig(preset));
    CaptureStdout();
    writer.open();
    writer.open();
    EXPECT_TRUE(writer.isOpen());
    writeTone(writer, 8192);
    EXPECT_EQ(writer.samplesWritten(), 8192);
    writer.close();
    const auto size = std::filesystem::file_size(path);
    writer.close();
    GetCapturedStdout();
    EXPECT_FALSE(writer.isOpen());
    EXPECT_EQ(std::filesystem::file_size(path), size) << path;
    EXPECT_NEAR(double(audio::AudioFileReader(path).length()), 8192, 2048) << path;
  }

  AudioFileWriter never(dir.path() / "never.wav", formatConfig(QualityPreset::professional));
  CaptureStdout();
  never.close();
  GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.wav"));

  // Destroying a writer after its explicit close runs the close again: its closing report comes twice.
  CaptureStdout();
  {
    AudioFileWriter again(dir.path() / "again.flac", formatConfig(QualityPreset::music));
    again.open();
    writeTone(again, 8192);
    again.close();
  }
  const std::string out = GetCapturedStdout();
  const std::string saved = "[Tonwick] File saved successfully: again.flac\n";
  const auto first = out.find(saved);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(saved, first + saved.size()), std::string::npos) << out;
}

TEST(AudioFileWriter, ProgressLineOnlyOnExactMultiplesOf100000) {
  foundation::TemporaryDirectory dir;
  AudioFileWriter writer(dir.path() / "p.wav", config(AudioFileFormat::wav, SampleRate::rate44100,
                                                      BitDepth::bit16, ChannelConfig::mono));
  CaptureStdout();
  writer.open();
  const auto buffer = tonetest::makeTone(44100, 1, 1024);
  for (int i = 0; i < 3125; ++i) writer.write(buffer);  // 3,200,000 frames: the first multiple of both
  writer.close();
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("[Tonwick] Progress: 3200000 samples written\n"), std::string::npos);
  EXPECT_EQ(out.find("Progress:"), out.rfind("Progress:"));  // printed once
}

TEST(AudioFileWriter, ProgressLineCountsEveryBufferEmptyOnesToo) {
  // The rule looks at the running total after each buffer, whatever its length: an empty buffer that
  // leaves the total on a multiple of 100000 (0 included) prints the line again.
  foundation::TemporaryDirectory dir;
  AudioFileWriter writer(dir.path() / "e.wav", config(AudioFileFormat::wav, SampleRate::rate48000,
                                                      BitDepth::bit16, ChannelConfig::mono));
  const auto empty = tonetest::makeTone(48000, 1, 0);
  CaptureStdout();
  writer.open();
  writer.write(empty);
  writer.write(tonetest::makeTone(48000, 1, 50000));
  writer.write(empty);
  writer.write(tonetest::makeTone(48000, 1, 50000));
  writer.write(empty);
  writer.close();
  const std::string out = GetCapturedStdout();
  std::vector<std::string> progress;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Progress:") != std::string::npos) progress.push_back(line);
  EXPECT_EQ(progress, (std::vector<std::string>{"[Tonwick] Progress: 0 samples written",
                                                "[Tonwick] Progress: 100000 samples written",
                                                "[Tonwick] Progress: 100000 samples written"}));
  EXPECT_EQ(writer.samplesWritten(), 100000);
}

TEST(AudioFileWriter, RefusesBuffersOfAnotherFormatAndWritesWithoutAnOpenFile) {
  foundation::TemporaryDirectory dir;
  AudioFileWriter writer(dir.path() / "r.wav", config(AudioFileFormat::wav, SampleRate::rate48000,
                                                      BitDepth::bit24, ChannelConfig::stereo));
  CaptureStdout();
  EXPECT_THROW(
      try { writer.write(tonetest::makeTone(48000, 2, 64)); } catch (const FileWriterError& e) {
        EXPECT_EQ(e.errorCase(), FileWriterError::Case::fileNotOpen);
        EXPECT_STREQ(e.what(), "File is not open for writing");
        throw;
      },
      FileWriterError);
  writer.open();
  writeTone(writer, 1000);
  for (const auto& wrong : {tonetest::makeTone(44100, 2, 64), tonetest::makeTone(48000, 1, 64),
                            tonetest::makeTone(96000, 2, 64)}) {
    try {
      writer.write(wrong);
      ADD_FAILURE() << wrong.format().description();
    } catch (const FileWriterError& e) {
      EXPECT_EQ(e.errorCase(), FileWriterError::Case::invalidBuffer);
      EXPECT_STREQ(e.what(), "Invalid audio buffer");
    }
  }
  EXPECT_EQ(writer.samplesWritten(), 1000);
  writer.close();
  GetCapturedStdout();
  EXPECT_EQ(audio::AudioFileReader(dir.path() / "r.wav").length(), 1000);
}

TEST(AudioFileWriter, ReplacesAnExistingFileAndFinishesOnDestruction) {
  foundation::TemporaryDirectory dir;
  for (auto preset : {QualityPreset::compressed, QualityPreset::professional, QualityPreset::music}) {
    const auto path = dir.path() / ("old." + std::string(fileExtension(formatConfig(preset).fileFormat)));
    std::ofstream(path) << std::string(100000, 'x');
    CaptureStdout();
    {
      AudioFileWriter writer(path, formatConfig(preset));
      writer.open();
      writeTone(writer, 22050);
    }  // no close(): destruction finishes the file
    GetCapturedStdout();
    audio::AudioFileReader reader(path);
    const auto audio = reader.readAll();
    EXPECT_NEAR(double(audio.frameLength()), 22050, 1024) << rawValue(preset);
    expectTone(audio, 0.99, 0.03);
  }
}

TEST(AudioFileWriter, FoldersThatCannotBeCreatedOrWrittenFailTheOpen) {
  foundation::TemporaryDirectory dir;
  std::ofstream(dir.path() / "file") << "x";
  // A folder that cannot be made fails with the file system's own error, on both paths.
  const std::vector<std::pair<std::filesystem::path, int>> folders = {
      {dir.path() / "file" / "sub" / "a.wav", ENOTDIR},
      {dir.path() / "file" / "a.m4a", ENOTDIR},
      {"/proc/tonwick-cannot-exist/a.flac", 0}};  // 0: whatever mkdir reports there
  for (const auto& [path, code] : folders) {
    AudioFileWriter writer(path, formatConfig(path.extension() == ".m4a"    ? QualityPreset::podcast
                                              : path.extension() == ".flac" ? QualityPreset::music
                                                                            : QualityPreset::professional));
    int expected = code;
    if (expected == 0) {
      errno = 0;
      EXPECT_NE(::mkdir(path.parent_path().c_str(), 0755), 0);
      expected = errno;
    }
    CaptureStdout();
    try {
      writer.open();
      ADD_FAILURE() << path;
    } catch (const std::filesystem::filesystem_error& e) {
      EXPECT_EQ(e.code().value(), expected) << path << ": " << e.what();
      EXPECT_EQ(e.path1(), path.parent_path());
    }
    EXPECT_EQ(GetCapturedStdout().find("Created directory"), std::string::npos) << path;
    EXPECT_FALSE(writer.isOpen());
  }

  // A folder that takes no files: the file cannot be created.
  if (::geteuid() == 0) return;  // permissions do not bind root
  std::filesystem::create_directory(dir.path() / "locked");
  std::filesystem::permissions(dir.path() / "locked",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  AudioFileWriter writer(dir.path() / "locked" / "a.wav", formatConfig(QualityPreset::professional));
  CaptureStdout();
  try {
    writer.open();
    ADD_FAILURE() << "opened in a read-only folder";
  } catch (const FileWriterError& e) {
    EXPECT_EQ(e.errorCase(), FileWriterError::Case::fileCreationFailed);
    EXPECT_NE(e.status(), 0);
    EXPECT_EQ(std::string(e.what()),
              "Failed to create audio file (error " + std::to_string(e.status()) + ")");
  }
  GetCapturedStdout();
  EXPECT_FALSE(writer.isOpen());
}

namespace {

// The helper program, its output read through a pipe; its sanitizer reports go where scripts/sanitize.sh
// finds them.
struct Child {
  std::unique_ptr<testsupport::ChildProcess> process;
  FILE* out = nullptr;
  pid_t pid() const { return process->pid(); }
  // Waits for the helper's end (it is killed when still running after two minutes); its status.
  int wait() {
    const auto status = process->waitFor(testsupport::sanitizerScaled(std::chrono::seconds(120)));
    return status ? *status : process->terminate(SIGKILL);
  }
};

Child spawnHelper(const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  argv.front() = WRITER_HELPER;
  auto process = std::make_unique<testsupport::ChildProcess>(argv, std::vector<std::string>{},
                                                             testsupport::ChildProcess::PipedOutput{});
  FILE* out = ::fdopen(process->outputFd(), "r");
  if (!out) throw std::runtime_error("fdopen");
  return {std::move(process), out};
}

// Lines the child printed that start with the prefix (its console lines are mixed in).
std::string readLineStartingWith(FILE* in, const std::string& prefix) {
  char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    if (std::string(line).rfind(prefix, 0) == 0) return line;
  }
  return {};
}

}  // namespace

TEST(AudioFileWriter, ASignalledProcessLeavesCompleteFiles) {
  foundation::TemporaryDirectory dir;
  const struct {
    std::string format, bits;
    int signal;
  } cases[] = {
      {"wav", "24", SIGTERM}, {"flac", "16", SIGINT}, {"flac", "32", SIGTERM}, {"m4a", "16", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + c.bits);
    const auto path = dir.path() / ("sig" + c.bits + "." + c.format);
    Child child = spawnHelper({"helper", "signal", c.format, c.bits, path.string()});
    ASSERT_EQ(readLineStartingWith(child.out, "ready"), "ready\n");
    ::kill(child.pid(), c.signal);
    const int status = child.wait();
    std::fclose(child.out);
    // The process still ends by the signal, as it would have without the hook.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signal);

    audio::AudioFileReader reader(path);
    const auto audio = reader.readAll();
    EXPECT_GE(audio.frameLength(), 48000u - 1024);
    if (c.format != "m4a") {
      EXPECT_EQ(reader.length(), std::int64_t(audio.frameLength()));
    }
    expectTone(audio, 0.99, 0.03);
  }
}

// A process ended by exit() (as when the display goes away) and by a signal (a logout) at about the same
// time, in either order: its exit work runs once, whole; the process ends by either, with its file whole.
TEST(AudioFileWriter, ExitAndASignalTogetherRunTheExitWorkOnce) {
  foundation::TemporaryDirectory dir;
  const struct {
    std::string first;  // exit: the signal comes that long after exit(); signal: exit() after the work began
    int delayMs;
  } cases[] = {{"exit", 0},   {"exit", 50},   {"exit", 100},   {"exit", 200},
               {"signal", 0}, {"signal", 50}, {"signal", 100}, {"signal", 200}};
  for (const auto& c : cases) {
    const std::string name = c.first + std::to_string(c.delayMs);
    SCOPED_TRACE(name);
    const auto path = dir.path() / (name + ".flac"), record = dir.path() / (name + ".runs");
    Child child = spawnHelper(
        {"helper", "exitwork", c.first, path.string(), record.string(), std::to_string(c.delayMs)});
    if (c.first == "exit") {
      ASSERT_EQ(readLineStartingWith(child.out, "exiting"), "exiting\n");
      std::this_thread::sleep_for(testsupport::sanitizerScaled(std::chrono::milliseconds(c.delayMs)));
    } else {
      ASSERT_EQ(readLineStartingWith(child.out, "ready"), "ready\n");
    }
    ::kill(child.pid(), SIGTERM);
    const int status = child.wait();
    std::fclose(child.out);
    // Ended by exit(3) or by the signal, not by a fault (a sanitizer's report ends it with its own status).
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 3) ||
                (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
        << "status " << status;
    EXPECT_EQ(contents(record), "begun\nended\n");
    EXPECT_EQ(audio::AudioFileReader(path).length(), 48000);
  }
}

namespace {

// Frames of the 48 kHz stereo tone the helper writes.
constexpr double kHelperRate = 48000;

// SIGKILL (or a crash, or a power cut) leaves no chance to finish the file. The helper writes 6.9 s and
// is killed while it waits: every format must play to within about a second of that as it is left.
struct Killed {
  std::string format;
  std::filesystem::path path;
};

Killed recordAndKill(const std::filesystem::path& dir, const std::string& format, double seconds) {
  const auto path = dir / ("killed." + format);
  Child child = spawnHelper({"helper", "hold", format, "16", path.string(), std::to_string(seconds)});
  const std::string ready = readLineStartingWith(child.out, "ready");
  ::kill(child.pid(), SIGKILL);
  child.wait();
  std::fclose(child.out);
  EXPECT_EQ(ready, "ready\n");
  return {format, path};
}

}  // namespace

TEST(AudioFileWriter, AKilledProcessLeavesEveryFormatPlayableToAboutTheKill) {
  foundation::TemporaryDirectory dir;
  constexpr double written = 6.9;
  for (const std::string format : {"wav", "flac", "m4a"}) {
    SCOPED_TRACE(format);
    const Killed killed = recordAndKill(dir.path(), format, written);
    // Marked as unfinished for the next start.
    EXPECT_TRUE(std::filesystem::exists(audio::UnfinishedMarker::markerPath(killed.path)));
    std::unique_ptr<audio::AudioFileReader> reader;
    ASSERT_NO_THROW(reader = std::make_unique<audio::AudioFileReader>(killed.path));
    const auto audio = reader->readAll();
    EXPECT_GE(double(audio.frameLength()), (written - 1.2) * kHelperRate);
    EXPECT_LE(double(audio.frameLength()), written * kHelperRate + 2048);
    expectTone(audio, 0.99, 0.03);
    if (format == "wav") {
      // The other real reader agrees: the header's sizes are at most a second behind.
      SF_INFO info{};
      SNDFILE* f = sf_open(killed.path.c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr);
      sf_close(f);
      EXPECT_GE(double(info.frames), (written - 1.2) * kHelperRate);
    }
  }
}

// The next start finishes what a killed writer left: the WAV header's sizes, the FLAC stream's length,
// the last MPEG-4 fragment cut short. It says so in the session log, and finishes each file once.
TEST(AudioFileWriter, TheNextStartFinishesWhatAKilledWriterLeftAndSaysSo) {
  foundation::TemporaryDirectory dir;
  constexpr double written = 3.4;
  std::vector<Killed> files;
  for (const std::string format : {"wav", "flac", "m4a"})
    files.push_back(recordAndKill(dir.path(), format, written));
  // Cut mid-frame, mid-fragment, as a kill in the middle of a write leaves them.
  for (const Killed& k : files) std::filesystem::resize_file(k.path, std::filesystem::file_size(k.path) - 7);
  // A whole file whose marker was left behind, and a file a writer of this process still writes.
  const auto whole = dir.path() / "whole.wav";
  {
    AudioFileWriter writer(whole, formatConfig(QualityPreset::professional));
    writer.open();
    writeTone(writer, 48000);
  }
  { std::ofstream(audio::UnfinishedMarker::markerPath(whole)); }
  AudioFileWriter open(dir.path() / "open.flac", formatConfig(QualityPreset::music));
  open.open();
  writeTone(open, 4800);

  SessionLogger::shared().startSession();
  CaptureStdout();
  auto found = AudioFileWriter::finishUnfinishedRecordings(dir.path());
  GetCapturedStdout();
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> expected = {files[0].path, files[1].path, files[2].path, whole};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  const std::string log = SessionLogger::shared().exportLog();
  for (const Killed& k : files) {
    SCOPED_TRACE(k.format);
    EXPECT_NE(log.find("Finished the recording \"" + k.path.filename().string() +
                       "\", left unfinished when Tonwick stopped: 00:0"),
              std::string::npos)
        << log;
    EXPECT_FALSE(std::filesystem::exists(audio::UnfinishedMarker::markerPath(k.path)));
    audio::AudioFileReader reader(k.path);
    const auto audio = reader.readAll();
    // Less the cut: a frame of WAV or FLAC, the last fragment (a second) of MPEG-4.
    EXPECT_GE(double(audio.frameLength()), (written - (k.format == "m4a" ? 2.2 : 1.2)) * kHelperRate);
    expectTone(audio, 0.99, 0.03);
    if (k.format != "m4a") {
      // The header now tells the true length, to the frame.
      EXPECT_EQ(reader.length(), std::int64_t(audio.frameLength()));
      SF_INFO info{};
      SNDFILE* f = sf_open(k.path.c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr);
      sf_close(f);
      EXPECT_EQ(info.frames, std::int64_t(audio.frameLength()));
    } else {
      // Only whole fragments are left: the index they carry is the audio there is.
      EXPECT_NEAR(double(reader.length()), double(audio.frameLength()), 2048);
    }
  }
  EXPECT_NE(log.find("The recording \"whole.wav\", left open when Tonwick stopped, is whole: 00:00"),
            std::string::npos)
      << log;
  EXPECT_EQ(audio::AudioFileReader(whole).length(), 48000);
  // The file still being written is left alone, and so is its marker.
  EXPECT_EQ(log.find("open.flac"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(audio::UnfinishedMarker::markerPath(open.outputPath())));
  CaptureStdout();
  EXPECT_TRUE(AudioFileWriter::finishUnfinishedRecordings(dir.path()).empty());  // once only
  open.close();
  GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(audio::UnfinishedMarker::markerPath(open.outputPath())));
}

TEST(AudioFileWriter, AFullDiskIsAWriteErrorAndLeavesAPlayableFile) {
  foundation::TemporaryDirectory dir;
  for (const std::string format : {"wav", "flac", "m4a"}) {
    SCOPED_TRACE(format);
    const auto path = dir.path() / ("full." + format);
    Child child = spawnHelper({"helper", "diskfull", format, "16", path.string(), "300000"});
    const std::string line = readLineStartingWith(child.out, "error ");
    const std::string closed = readLineStartingWith(child.out, "closed ");
    const int status = child.wait();
    std::fclose(child.out);
    ASSERT_TRUE(WIFEXITED(status)) << line;
    EXPECT_EQ(WEXITSTATUS(status), 0) << line;
    int errorCase = -1, errorStatus = -1;
    long long samples = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "error %d %d %lld", &errorCase, &errorStatus, &samples), 3) << line;
    EXPECT_EQ(errorCase, int(FileWriterError::Case::writeFailed));
    EXPECT_EQ(errorStatus, EFBIG);  // a size limit; a full disk says ENOSPC the same way
    EXPECT_GT(samples, 0);
    int closeStatus = -1;
    ASSERT_EQ(std::sscanf(closed.c_str(), "closed %d", &closeStatus), 1) << closed;
    // The end of an MPEG-4 file (its last fragment) no longer fits: the close says so.
    if (format == "m4a") {
      EXPECT_EQ(closeStatus, EFBIG);
    }
    // What fitted plays, up to about a second before the disk was full.
    audio::AudioFileReader reader(path);
    const auto audio = reader.readAll();
    EXPECT_GE(double(audio.frameLength()), double(samples) - 1.2 * kHelperRate);
    EXPECT_LE(std::int64_t(audio.frameLength()), samples + 4800);
    expectTone(audio, 0.99, 0.03);
  }
}

// A disk that fills while FLAC (the default music preset) or WAV is written: the close cannot write the
// file's end, so it is not counted as finished; what reached the disk is finished at once, as a killed
// recording is at the next start, and ends with its true length in its header. When that finishing
// cannot read the file, it changes nothing and keeps the marker for the next start.
TEST(AudioFileWriter, AFileFilledToAFullDiskEndsWithItsTrueLength) {
  foundation::TemporaryDirectory dir;
  const struct {
    const char* name;
    AudioFormatConfig format;
    bool unfinished;                // the close cannot write the end (the header's length)
    bool readsFailAtClose;          // the drive fails as the close finishes the file
    bool opensFailAtClose = false;  // the file is finished, then cannot be opened to read its length back
  } cases[] = {
      {"music.flac", formatConfig(QualityPreset::music), true, false},
      {"music-unreadable.flac", formatConfig(QualityPreset::music), true, true},
      {"music-length-unreadable.flac", formatConfig(QualityPreset::music), true, false, true},
      {"wide.flac",
       config(AudioFileFormat::flac, SampleRate::rate48000, BitDepth::bit32, ChannelConfig::stereo), true,
       false},
      {"professional.wav", formatConfig(QualityPreset::professional), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir.path() / (std::string("small-") + c.name);
    testsupport::SmallDisk disk(folder, 640 * 1024);
    const auto path = folder / c.name;
    AudioFileWriter writer(path, c.format);
    CaptureStdout();
    writer.open();
    int status = 0;
    try {
      writeTone(writer, 48000 * 60, 4800);
    } catch (const FileWriterError& e) {
      status = e.status();
    }
    EXPECT_EQ(status, ENOSPC);
    {
      std::unique_ptr<testsupport::FailingReads> failing;
      if (c.readsFailAtClose) {
        failing = std::make_unique<testsupport::FailingReads>(path);
        failing->failAfter(3);
      } else if (c.opensFailAtClose) {
        failing = std::make_unique<testsupport::FailingReads>(path, FAN_OPEN_PERM);
        failing->failAfter(1);  // the finishing's own
      }
      const auto size = std::filesystem::file_size(path);
      writer.close();
      if (c.readsFailAtClose) {
        EXPECT_EQ(std::filesystem::file_size(path), size) << "cut where the reads failed";
        EXPECT_TRUE(std::filesystem::exists(audio::UnfinishedMarker::markerPath(path)));
      }
      if (c.readsFailAtClose || c.opensFailAtClose) {
        EXPECT_GT(writer.keptSeconds(), 0.5) << "the kept audio is taken as none";
        EXPECT_LE(writer.keptSeconds(), double(writer.samplesWritten()) / 48000);
      }
      if (c.opensFailAtClose) {
        EXPECT_GT(failing->reads(), 1) << "its length was never read back";
      }
    }
    GetCapturedStdout();
    if (c.unfinished) {
      EXPECT_EQ(writer.closeFailure(), ENOSPC);
    }
    if (c.readsFailAtClose) {
      SessionLogger::shared().startSession();
      CaptureStdout();
      EXPECT_EQ(AudioFileWriter::finishUnfinishedRecordings(folder), std::vector{path});
      GetCapturedStdout();
    }
    EXPECT_FALSE(std::filesystem::exists(audio::UnfinishedMarker::markerPath(path)));
    audio::AudioFileReader reader(path);
    const auto audio = reader.readAll();
    EXPECT_GT(audio.frameLength(), 48000u / 2);
    EXPECT_EQ(reader.length(), std::int64_t(audio.frameLength()));
    if (c.unfinished && !c.readsFailAtClose && !c.opensFailAtClose) {
      EXPECT_NEAR(writer.keptSeconds(), double(audio.frameLength()) / 48000, 0.001);
    }
    expectTone(audio, 0.99, 0.03);
  }
}

namespace {

// Records the helper's tone in a child whose files may grow to `limit` bytes, as a disk that fills at
// that byte: the status of the close, and the seconds the writer says are kept.
std::pair<int, double> recordToAFullDisk(const std::filesystem::path& path, const std::string& bits,
                                         std::uintmax_t limit) {
  Child child = spawnHelper({"helper", "diskfull", "flac", bits, path.string(), std::to_string(limit)});
  const std::string error = readLineStartingWith(child.out, "error ");
  const std::string closed = readLineStartingWith(child.out, "closed ");
  const int status = child.wait();
  std::fclose(child.out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << error;
  int closeStatus = -1;
  double kept = -1;
  EXPECT_EQ(std::sscanf(closed.c_str(), "closed %d %lf", &closeStatus, &kept), 2) << closed;
  return {closeStatus, kept};
}

}  // namespace

// A disk that fills exactly one byte into a FLAC frame (the file size limit stands for the disk here: a
// real one fills by the page) leaves the 0xff a frame begins with. That byte is the torn end: it is cut,
// the header gets the true length, and the writer says the audio before it is kept (never none).
TEST(AudioFileWriter, AFlacWhoseDiskFillsOneByteIntoAFrameKeepsItsAudio) {
  foundation::TemporaryDirectory dir;
  for (const std::string bits : {"16", "24", "32"}) {
    SCOPED_TRACE(bits);
    // Where a frame begins: a disk that fills anywhere keeps the audio up to the frame it tore.
    const auto first = dir.path() / ("anywhere-" + bits + ".flac");
    constexpr std::uintmax_t anywhere = 200000;
    EXPECT_EQ(recordToAFullDisk(first, bits, anywhere).first, EFBIG);
    const auto frameStart = std::filesystem::file_size(first);
    ASSERT_LT(frameStart + 1, anywhere);
    const std::int64_t frames = audio::AudioFileReader(first).readAll().frameLength();
    ASSERT_GT(frames, 48000 / 2);

    // The same audio on a disk that fills one byte into that frame.
    const auto path = dir.path() / ("one-byte-" + bits + ".flac");
    const auto [status, kept] = recordToAFullDisk(path, bits, frameStart + 1);
    EXPECT_EQ(status, EFBIG);
    EXPECT_EQ(std::filesystem::file_size(path), frameStart) << "the torn byte is left";
    EXPECT_FALSE(std::filesystem::exists(audio::UnfinishedMarker::markerPath(path)));
    audio::AudioFileReader reader(path);
    const auto audio = reader.readAll();
    EXPECT_EQ(std::int64_t(audio.frameLength()), frames);
    EXPECT_EQ(reader.length(), frames);
    EXPECT_NEAR(kept, double(frames) / kHelperRate, 0.001);
    expectTone(audio, 0.99, 0.03);
  }
}

// A recording that cannot be finished now (its folder went read-only) is never said to be whole: the
// log says it could not be finished yet and why, the file is left as it is, and the next start tries
// again.
TEST(AudioFileWriter, ARecordingThatCannotBeFinishedNowIsNotSaidToBeWhole) {
  foundation::TemporaryDirectory dir;
  const auto folder = dir.path() / "drive";
  testsupport::SmallDisk disk(folder, 4 * 1024 * 1024);
  std::vector<std::filesystem::path> files;
  for (const std::string format : {"flac", "wav"}) {
    const Killed killed = recordAndKill(dir.path(), format, 3.4);
    files.push_back(folder / killed.path.filename());
    std::filesystem::copy_file(killed.path, files.back());
    std::filesystem::copy_file(audio::UnfinishedMarker::markerPath(killed.path),
                               audio::UnfinishedMarker::markerPath(files.back()));
  }
  disk.readOnly();
  const std::string before[] = {contents(files[0]), contents(files[1])};

  SessionLogger::shared().startSession();
  CaptureStdout();
  auto found = AudioFileWriter::finishUnfinishedRecordings(folder);
  GetCapturedStdout();
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, files);
  const std::string log = SessionLogger::shared().exportLog();
  EXPECT_EQ(log.find("is whole"), std::string::npos) << log;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_NE(log.find("The recording \"" + files[i].filename().string() +
                       "\", left unfinished when Tonwick stopped, could not be finished yet: "),
              std::string::npos)
        << log;
    EXPECT_TRUE(contents(files[i]) == before[i]);
    EXPECT_TRUE(std::filesystem::exists(audio::UnfinishedMarker::markerPath(files[i])));
  }
  EXPECT_NE(log.find(std::strerror(EROFS)), std::string::npos) << log;
}

// The recording's file is renamed while it records and another file takes its name (here one that looks
// unfinished itself); then the disk fills. What the close finishes at once is only the file this writer
// wrote: the other file is not repaired as if it were the recording, and no marker is left that would
// have the next start do so. The recording still plays under its new name.
TEST(AudioFileWriter, AFileThatTookTheRecordingsNameIsNeverFinishedAsIfItWereIt) {
  foundation::TemporaryDirectory dir;
  const Killed other = recordAndKill(dir.path(), "flac", 2.4);
  std::filesystem::resize_file(other.path, std::filesystem::file_size(other.path) - 7);
  const std::string others = contents(other.path);
  const auto folder = dir.path() / "drive";
  testsupport::SmallDisk disk(folder, 1024 * 1024);
  const auto filler = folder / "filler.bin";  // room for the other file once the disk is full
  std::ofstream(filler, std::ios::binary) << std::string(others.size() + 64 * 1024, 'x');
  const auto path = folder / "Notes.flac", moved = folder / "Moved.flac";
  AudioFileWriter writer(path, formatConfig(QualityPreset::music));
  CaptureStdout();
  writer.open();
  int status = 0;
  try {
    writeTone(writer, 48000 * 60, 4800);
  } catch (const FileWriterError& e) {
    status = e.status();
  }
  std::filesystem::rename(path, moved);
  std::filesystem::remove(filler);
  std::filesystem::copy_file(other.path, path);
  writer.close();
  GetCapturedStdout();
  EXPECT_EQ(status, ENOSPC);
  EXPECT_EQ(writer.closeFailure(), ENOSPC);
  EXPECT_TRUE(contents(path) == others) << "the other file changed from " << others.size() << " to "
                                        << std::filesystem::file_size(path) << " bytes";
  EXPECT_FALSE(std::filesystem::exists(audio::UnfinishedMarker::markerPath(path)))
      << "a marker is left for a file this writer did not write";
  const auto audio = audio::AudioFileReader(moved).readAll();
  EXPECT_GT(audio.frameLength(), 48000u / 2);
  expectTone(audio, 0.99, 0.03);
}

namespace {

// What a FLAC decoder finds in a file: the length its header declares, the samples its frames hold, and
// how often it met something that is no whole frame (a torn end).
struct FlacContents {
  std::uint64_t declared = 0, decoded = 0;
  int errors = 0;
  bool ended = false;  // it was decoded to its end
};
FlacContents decodeFlac(const std::filesystem::path& file) {
  FlacContents found;
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  const auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[],
                        void* user) {
    static_cast<FlacContents*>(user)->decoded += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  const auto metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* user) {
    if (block->type == FLAC__METADATA_TYPE_STREAMINFO)
      static_cast<FlacContents*>(user)->declared = block->data.stream_info.total_samples;
  };
  const auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* user) {
    ++static_cast<FlacContents*>(user)->errors;
  };
  if (FLAC__stream_decoder_init_file(decoder, file.c_str(), write, metadata, error, &found) ==
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    FLAC__stream_decoder_process_until_end_of_stream(decoder);
    found.ended = FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM;
    FLAC__stream_decoder_finish(decoder);
  }
  FLAC__stream_decoder_delete(decoder);
  return found;
}

// True when an MPEG-4 file is a chain of whole top-level boxes up to its last byte (no torn fragment).
bool wholeBoxes(const std::filesystem::path& file) {
  const std::string bytes = contents(file);
  const auto be = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
    return v;
  };
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = be(at, 4);
    if (size == 1) size = at + 16 <= bytes.size() ? be(at + 8, 8) : 0;
    if (size < 8 || size > bytes.size() - at) return false;
    at += std::size_t(size);
  }
  return at == bytes.size();
}

std::vector<std::filesystem::path> markersIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().ends_with(".unfinished")) found.push_back(entry.path());
  return found;
}

}  // namespace

// A recording renamed while it is written (2 s after its start), and then its disk fills: the close
// finishes the file it wrote where that is now, under its new name. A FLAC gets its length and ends with
// its last whole frame, an M4A ends with its last whole fragment. No marker is left (one beside the first
// name would lead the next start to whatever file takes that name), nothing is put at the first name, and
// the log promises no finishing that will not happen: when the drive refuses the reads of that finishing,
// the file is left as it is, and the log says so.
TEST(AudioFileWriter, ARecordingRenamedAndThenFilledToAFullDiskIsFinishedUnderItsNewName) {
  foundation::TemporaryDirectory dir;
  const struct {
    const char* name;
    AudioFormatConfig format;
    bool readsFailAtClose = false;
  } cases[] = {
      {"music.flac", formatConfig(QualityPreset::music)},
      {"compressed.m4a", formatConfig(QualityPreset::compressed)},
      {"unreadable.flac", formatConfig(QualityPreset::music), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir.path() / (std::string("small-") + c.name);
    testsupport::SmallDisk disk(folder, 640 * 1024);
    const auto path = folder / c.name, renamed = folder / (std::string("Renamed ") + c.name);
    const auto rate = std::uint32_t(rawValue(c.format.sampleRate));
    AudioFileWriter writer(path, c.format);
    CaptureStdout();
    writer.open();
    writeTone(writer, 2 * rate, 4800);
    std::filesystem::rename(path, renamed);
    int status = 0;
    try {
      writeTone(writer, 600 * rate, 4800);
    } catch (const FileWriterError& e) {
      status = e.status();
    }
    const std::string before = contents(renamed);
    {
      std::unique_ptr<testsupport::FailingReads> failing;
      if (c.readsFailAtClose) {
        failing = std::make_unique<testsupport::FailingReads>(renamed);
        failing->failAfter(3);
      }
      writer.close();
    }
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(status, ENOSPC);
    EXPECT_EQ(writer.closeFailure(), ENOSPC);
    EXPECT_EQ(log.find("next start"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(markersIn(folder), std::vector<std::filesystem::path>{}) << log;
    if (c.readsFailAtClose) {
      EXPECT_NE(log.find("could not be finished yet: it could not be read: "), std::string::npos) << log;
      EXPECT_NE(log.find("; it is left as it is"), std::string::npos) << log;
      EXPECT_TRUE(contents(renamed) == before) << "changed where the reads failed";
      continue;
    }

    audio::AudioFileReader reader(renamed);
    const auto audio = reader.readAll();
    EXPECT_GT(audio.frameLength(), 2 * rate);
    EXPECT_NEAR(writer.keptSeconds(), double(audio.frameLength()) / rate, 0.05);
    if (c.format.fileFormat == AudioFileFormat::flac) {
      const FlacContents flac = decodeFlac(renamed);
      EXPECT_TRUE(flac.ended);
      EXPECT_EQ(flac.errors, 0) << "its end is torn";
      EXPECT_EQ(flac.declared, flac.decoded) << "its header does not hold its length";
      EXPECT_EQ(flac.decoded, audio.frameLength());
    } else {
      EXPECT_TRUE(wholeBoxes(renamed)) << "its last fragment is torn";
      EXPECT_NEAR(double(reader.length()), double(audio.frameLength()), 2048);
    }
    expectTone(audio, 0.99, 0.03);
  }
}

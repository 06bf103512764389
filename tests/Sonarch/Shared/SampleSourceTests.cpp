#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <numeric>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Sonarch/Shared/AudioConverter.hpp"
#include "Sonarch/Shared/StreamingAudioSampleSource.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> rawFiles(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("sonarch-streaming-")) out.push_back(e.path());
  return out;
}

// Files this process writes stop growing at `bytes` (a write past it fails instead of raising SIGXFSZ).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, signal_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*signal_)(int) = SIG_DFL;
};

class SampleSourceTest : public ::testing::Test {
 protected:
  foundation::TemporaryDirectory tmp{"sonarch-tmp"};
  testsupport::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  foundation::TemporaryDirectory audioDir{"sonarch-audio"};
  std::shared_ptr<foundation::CapturingLogSink> sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scopedSink{sink};
  StreamingAudioSourceFactory factory;
};

}  // namespace

TEST_F(SampleSourceTest, BothSourcesClipTheSameWay) {
  std::vector<float> samples(100);
  std::iota(samples.begin(), samples.end(), 0.0f);
  const auto raw = tmp.path() / "samples.raw";
  foundation::writeFileAtomically(raw, std::span(reinterpret_cast<const char*>(samples.data()), 400));
  const ArrayAudioSampleSource array(samples);
  const DiskBackedAudioSampleSource disk(raw);
  const ArrayAudioSampleSource empty(std::vector<float>{});
  struct Case {
    std::int64_t offset, count;
    std::vector<std::pair<int, float>> written;  // destination position, value; all else stays -1
  };
  const Case cases[] = {
      {0, 3, {{0, 0}, {1, 1}, {2, 2}}},
      {-5, 10, {{5, 0}, {6, 1}, {7, 2}, {8, 3}, {9, 4}}},
      {97, 10, {{0, 97}, {1, 98}, {2, 99}}},
      {100, 10, {}},
      {5, 0, {}},
      {-20, 10, {}},
      {99, 1, {{0, 99}}},
  };
  for (const auto& c : cases) {
    for (const StreamingAudioSampleSource* source : {static_cast<const StreamingAudioSampleSource*>(&array),
                                                     static_cast<const StreamingAudioSampleSource*>(&disk)}) {
      EXPECT_EQ(source->sampleCount(), 100);
      std::vector<float> destination(12, -1.0f);
      source->copySamples(destination.data(), c.offset, c.count);
      std::vector<float> expected(12, -1.0f);
      for (const auto& [position, value] : c.written) expected[static_cast<std::size_t>(position)] = value;
      EXPECT_EQ(destination, expected) << "offset " << c.offset << " count " << c.count;
    }
  }
  std::vector<float> destination(4, -1.0f);
  empty.copySamples(destination.data(), 0, 4);
  EXPECT_EQ(destination, std::vector<float>(4, -1.0f));
}

TEST_F(SampleSourceTest, AFileBecomesAPrivateMappedSourceEqualToItsConversion) {
  const auto path = audioDir.path() / "stereo.wav";
  sonarchtest::writeFloatWav(path, 48000, 2, sonarchtest::toneFrames(48000, 2, 48000 * 2 + 123, 440.0, 0.4));
  auto [source, loadDuration] = factory.makeDiskBackedSource(path, 16000);
  EXPECT_GE(loadDuration, 0.0);
  const auto expected = AudioConverter().resampleAudioFile(path);
  ASSERT_EQ(source.sampleCount(), static_cast<std::int64_t>(expected.size()));
  std::vector<float> all(expected.size());
  source.copySamples(all.data(), 0, source.sampleCount());
  EXPECT_EQ(all, expected);

  const auto name = source.fileURL().filename().string();
  EXPECT_EQ(source.fileURL().parent_path(), tmp.path());
  ASSERT_TRUE(name.starts_with("sonarch-streaming-") && name.ends_with(".raw")) << name;
  EXPECT_TRUE(foundation::isUuid(name.substr(18, 36)));
  struct stat info {};
  ASSERT_EQ(::stat(source.fileURL().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(sink->contains("Streaming conversion 48000.0Hz\u00D72ch \u2192 16000.0Hz\u00D71ch",
                             foundation::LogLevel::debug));
  EXPECT_TRUE(sink->contains("Streaming audio total samples=" + std::to_string(expected.size())));

  auto second = factory.makeDiskBackedSource(path, 16000);
  EXPECT_NE(second.source.fileURL(), source.fileURL());
  const auto copy = source;  // copies share the file
  copy.cleanup();
  EXPECT_FALSE(fs::exists(source.fileURL()));
  std::vector<float> still(3);
  source.copySamples(still.data(), 10, 3);  // the mapping stays readable
  EXPECT_EQ(still[0], expected[10]);
  second.source.cleanup();
  second.source.cleanup();  // already gone: ignored
  EXPECT_TRUE(rawFiles(tmp.path()).empty());
}

TEST_F(SampleSourceTest, TargetRateMonoAndEmptyFilesStillPassTheConverter) {
  const auto mono = audioDir.path() / "mono.wav";
  sonarchtest::writeFloatWav(mono, 16000, 1, sonarchtest::toneFrames(16000, 1, 40000, 300.0, 0.3));
  auto result = factory.makeDiskBackedSource(mono, 16000);
  EXPECT_EQ(result.source.sampleCount(), 40000);
  result.source.cleanup();

  const auto empty = audioDir.path() / "empty.wav";
  sonarchtest::writeFloatWav(empty, 44100, 2, {});
  auto none = factory.makeDiskBackedSource(empty, 16000);
  EXPECT_EQ(none.source.sampleCount(), 0);
  EXPECT_EQ(fs::file_size(none.source.fileURL()), 0u);
  EXPECT_TRUE(sink->contains("Streaming audio total samples=0"));
  none.source.cleanup();
}

TEST_F(SampleSourceTest, FailuresLeaveNoTemporaryFile) {
  foundation::writeFileAtomically(audioDir.path() / "noise.wav", std::string_view("RIFF not audio at all"));
  for (const auto& path : {audioDir.path() / "missing.wav", audioDir.path() / "noise.wav"}) {
    try {
      factory.makeDiskBackedSource(path, 16000);
      FAIL() << path;
    } catch (const StreamingAudioError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Processing failed: ", 0), 0u);
    }
  }
  EXPECT_TRUE(sink->contains("Streaming audio source creation failed: ", foundation::LogLevel::error));
  const auto tone = audioDir.path() / "tone.wav";
  sonarchtest::writeFloatWav(tone, 44100, 1, sonarchtest::toneFrames(44100, 1, 1000, 300.0, 0.3));
  EXPECT_THROW(factory.makeDiskBackedSource(tone, 0), StreamingAudioError);
  EXPECT_TRUE(rawFiles(tmp.path()).empty());
  // A failure once the temporary file exists and holds samples: its writing stops at the file-size limit.
  const auto longTone = audioDir.path() / "long.wav";
  sonarchtest::writeFloatWav(longTone, 16000, 1, sonarchtest::toneFrames(16000, 1, 32000, 300.0, 0.3));
  {
    const ScopedFileSizeLimit limit(4096);
    try {
      factory.makeDiskBackedSource(longTone, 16000);
      ADD_FAILURE() << "the write past the limit did not fail";
    } catch (const StreamingAudioError& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to write the temporary audio buffer"), std::string::npos)
          << e.what();
    }
  }
  EXPECT_TRUE(
      sink->contains("Streaming conversion failed before file mapping: ", foundation::LogLevel::error));
  EXPECT_TRUE(rawFiles(tmp.path()).empty());
  // A read that fails midway, once the temporary file holds samples (a disk gone away): the failure is
  // named, logged, and the file removed.
  const auto tone441 = audioDir.path() / "tone441.wav";
  sonarchtest::writeFloatWav(tone441, 44100, 2, sonarchtest::toneFrames(44100, 2, 441000, 300.0, 0.3));
  int reads = 0;
  std::uintmax_t bytesAtFailure = 0;
  const StreamingAudioSourceFactory failing([&](audio::AudioFileReader& reader, audio::PCMBuffer& buffer) {
    if (++reads == 8) {
      const auto files = rawFiles(tmp.path());
      if (files.size() == 1) bytesAtFailure = fs::file_size(files.front());
      throw std::runtime_error("input/output error");
    }
    return reader.read(buffer);
  });
  try {
    failing.makeDiskBackedSource(tone441, 16000);
    ADD_FAILURE() << "the failed read was not reported";
  } catch (const StreamingAudioError& e) {
    EXPECT_EQ(std::string(e.what()), "Processing failed: Failed while reading audio: input/output error");
  }
  EXPECT_EQ(reads, 8);
  EXPECT_GT(bytesAtFailure, 0u) << "the read failed before any sample was written";
  EXPECT_TRUE(
      sink->contains("Streaming conversion failed before file mapping: Processing failed: Failed while "
                     "reading audio: input/output error",
                     foundation::LogLevel::error));
  EXPECT_TRUE(rawFiles(tmp.path()).empty());
  EXPECT_EQ(StreamingAudioError::failedToAllocateBuffer("Output", 5462).what(),
            std::string("Processing failed: Failed to allocate output buffer (5462 frames)"));
}

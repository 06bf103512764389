#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/Foundation/SystemInfo.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/ASR/AsrManager.hpp"
#include "Sonarch/ASR/ChunkProcessor.hpp"
#include "Sonarch/ASR/ProgressEmitter.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"
#include "tests/support/Prerequisites.hpp"
#include "tests/support/SanitizerMemory.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;
using Token = ChunkProcessor::TimedToken;
using Tokens = ChunkProcessor::TokenList;

namespace {

std::vector<double> drain(const ProgressEmitter::Stream& stream) {
  std::vector<double> values;
  while (auto value = stream->receive()) values.push_back(*value);
  return values;
}

const fs::path generatedSet = fs::path(TONWICK_BINARY_DIR) / "modelgen/tdt-small/parakeet-tdt-0.6b-v2-coreml";

std::vector<float> speechLike(std::size_t samples) {
  const auto path = fs::path(TONWICK_BINARY_DIR) / "modelgen/nemo-mel/speech.f32";
  const auto speech = sonarchtest::readFloatFile(path);
  if (speech.empty()) {
    ADD_FAILURE() << "missing " << path << ": build the modelgen_nemo_mel target (espeak-ng, sox)";
    return std::vector<float>(samples);
  }
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = speech[i % speech.size()];
  return out;
}

}  // namespace

TEST(ProgressEmitterTest, Sessions) {
  ProgressEmitter emitter;
  auto first = emitter.currentStream();
  EXPECT_EQ(emitter.currentStream(), first);
  emitter.report(0.5);
  emitter.report(1.7);
  emitter.report(-0.2);
  emitter.finishSession();
  EXPECT_EQ(drain(first), (std::vector<double>{0.0, 0.5, 1.0, 0.0, 1.0}));

  auto second = emitter.currentStream();
  EXPECT_NE(second, first);
  emitter.failSession(std::make_exception_ptr(std::runtime_error("broken")));
  EXPECT_EQ(second->receive(), 0.0);
  EXPECT_THROW(second->receive(), std::runtime_error);
  auto third = emitter.currentStream();
  EXPECT_NE(third, second);
  EXPECT_FALSE(third->isFinished());
}

// A consumer that cancels its stream ends the session: the next stream is prepared without any call to the
// emitter, and reports go to it. An emitter that finishes while idle only prepares a session.
TEST(ProgressEmitterTest, ACancelledStreamEndsItsSession) {
  ProgressEmitter emitter;
  auto first = emitter.currentStream();
  emitter.report(0.25);
  std::thread consumer([&] {
    EXPECT_EQ(first->receive(), 0.0);
    first->cancel();
    EXPECT_FALSE(first->receive());  // the buffered 0.25 is dropped
  });
  consumer.join();
  EXPECT_TRUE(first->isCancelled());
  auto second = emitter.currentStream();
  ASSERT_NE(second, first);
  emitter.report(0.5);
  emitter.finishSession();
  EXPECT_EQ(drain(second), (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_FALSE(first->send(0.75));

  // A stream cancelled after its emitter is gone touches nothing.
  std::shared_ptr<foundation::Channel<double>> orphan;
  {
    ProgressEmitter gone;
    orphan = gone.currentStream();
  }
  orphan->cancel();
  EXPECT_FALSE(orphan->receive());

  ProgressEmitter idle;
  idle.finishSession();
  auto prepared = idle.currentStream();
  EXPECT_EQ(prepared->receive(), 0.0);
  EXPECT_FALSE(prepared->isFinished());
}

TEST(ChunkProcessorTest, WindowGeometry) {
  const ArrayAudioSampleSource source(std::vector<float>{});
  const ChunkProcessor processor(source, 0);
  EXPECT_EQ(processor.chunkSamples(), 238080);
  EXPECT_EQ(processor.overlapSamples(), 32000);
  EXPECT_EQ(processor.strideSamples(), 206080);
}

TEST(ChunkProcessorTest, MergeRules) {
  const ArrayAudioSampleSource source(std::vector<float>{});
  const ChunkProcessor processor(source, 0);
  const struct {
    const char* name;
    Tokens left;
    Tokens right;
    Tokens merged;
  } cases[] = {
      {"touching lists are joined", {{1, 0, 1}, {2, 9, 1}}, {{3, 10, 1}}, {{1, 0, 1}, {2, 9, 1}, {3, 10, 1}}},
      {"no common tokens: the midpoint decides",
       {{1, 0, 1}, {2, 10, 1}},
       {{3, 8, 1}, {4, 12, 1}},
       {{1, 0, 1}, {4, 12, 1}}},
      {"both starting at the midpoint are kept",
       {{1, 0, 1}, {2, 10, 1}},
       {{3, 9, 1}, {4, 10, 1}},
       {{1, 0, 1}, {2, 10, 1}, {4, 10, 1}}},
      {"contiguous run",
       {{1, 0, 1}, {5, 20, 1}, {6, 21, 1}, {7, 22, 1}},
       {{5, 20, 2}, {6, 21, 2}, {7, 22, 2}, {8, 30, 2}},
       {{1, 0, 1}, {5, 20, 1}, {6, 21, 1}, {7, 22, 1}, {8, 30, 2}}},
      {"a longer right gap wins",
       {{5, 20, 1}, {9, 21, 1}, {9, 22, 1}, {6, 30, 1}},
       {{5, 20, 2}, {8, 21, 2}, {8, 22, 2}, {8, 23, 2}, {6, 30, 2}, {7, 40, 2}},
       {{5, 20, 1}, {8, 21, 2}, {8, 22, 2}, {8, 23, 2}, {6, 30, 1}, {7, 40, 2}}},
      {"an equal left gap is kept",
       {{5, 20, 1}, {9, 21, 1}, {9, 22, 1}, {6, 30, 1}},
       {{5, 20, 2}, {8, 21, 2}, {8, 22, 2}, {6, 30, 2}, {7, 40, 2}},
       {{5, 20, 1}, {9, 21, 1}, {9, 22, 1}, {6, 30, 1}, {7, 40, 2}}},
      {"a repeated token pairs with the occurrence at the same time, not a later one",
       {{1, 8, 1}, {2, 10, 1}, {3, 12, 1}, {4, 14, 1}, {5, 16, 1}, {6, 20, 1}, {9, 22, 1}},
       {{6, 20, 2}, {9, 22, 2}, {9, 25, 2}, {9, 28, 2}, {8, 30, 2}},
       {{1, 8, 1},
        {2, 10, 1},
        {3, 12, 1},
        {4, 14, 1},
        {5, 16, 1},
        {6, 20, 1},
        {9, 22, 1},
        {9, 25, 2},
        {9, 28, 2},
        {8, 30, 2}}},
      {"tokens too far apart in time do not match",
       {{5, 20, 1}, {6, 21, 1}},
       {{5, 10, 2}, {6, 11, 2}, {7, 40, 2}},
       {{5, 20, 1}, {6, 21, 1}, {7, 40, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processor.mergeChunks(c.left, c.right), c.merged);
  }
}

class LongAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(generatedSet))
        << "build the modelgen_tdt_small target (python3-torch, python3-onnx)";
    fs::copy(generatedSet, dir.path() / generatedSet.filename(), fs::copy_options::recursive);
    manager.initialize(AsrModels::load(dir.path() / generatedSet.filename(), ml::ComputeUnits::cpuOnly,
                                       AsrModelVersion::v2));
  }
  foundation::TemporaryDirectory dir{"sonarch-long"};
  AsrManager manager;
};

TEST_F(LongAudioTest, ProgressOfChunks) {
  const struct {
    std::size_t samples;
    std::vector<double> progress;
  } cases[] = {
      {240000, {}},
      {240001, {0.0, 238080.0 / 240001.0, 1.0}},
      {480000, {0.0, 238080.0 / 480000.0, 444160.0 / 480000.0, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto stream = manager.transcriptionProgressStream();
    const auto result = manager.transcribe(speechLike(c.samples));
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000.0);
    if (c.progress.empty()) {
      EXPECT_EQ(manager.transcriptionProgressStream(), stream);  // no session ran
    } else {
      const auto values = drain(stream);
      ASSERT_EQ(values.size(), c.progress.size());
      for (std::size_t i = 0; i < values.size(); ++i) EXPECT_DOUBLE_EQ(values[i], c.progress[i]);
    }
  }
}

TEST_F(LongAudioTest, FileThroughTheDiskBackedSourceEqualsMemory) {
  // 40 s: over the 30 s threshold, three windows.
  const auto audio = speechLike(640000);
  const auto file = dir.path() / "long.wav";
  sonarchtest::writeFloatWav(file, 16000, 1, audio);
  const auto scratch = dir.path() / "scratch";
  fs::create_directory(scratch);
  testsupport::ScopedEnv tmp{"TMPDIR", scratch.c_str()};

  const auto fromMemory = manager.transcribe(audio);
  const auto fromFile = manager.transcribe(file);
  EXPECT_EQ(fromFile.text, fromMemory.text);
  EXPECT_EQ(fromFile.tokenTimings, fromMemory.tokenTimings);
  EXPECT_DOUBLE_EQ(fromFile.duration, 40.0);
  EXPECT_TRUE(fs::is_empty(scratch)) << "the temporary sample file is removed";

  // Too short for the recognizer: refused, and nothing left behind.
  const auto shortFile = dir.path() / "short.wav";
  sonarchtest::writeFloatWav(shortFile, 16000, 1, std::vector<float>(8000, 0.1f));
  EXPECT_THROW(manager.transcribeStreaming(shortFile), ASRError);
  EXPECT_TRUE(fs::is_empty(scratch));
  EXPECT_THROW(manager.transcribe(dir.path() / "missing.wav"), std::exception);
}

namespace {

// Samples from memory, until a read reaches past `failAt`: then the read fails as a vanished file would.
class FailingSource final : public StreamingAudioSampleSource {
 public:
  FailingSource(std::vector<float> samples, std::int64_t failAt)
      : inner_(std::move(samples)), failAt_(failAt) {}
  std::int64_t sampleCount() const override { return inner_.sampleCount(); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    if (offset + count > failAt_) throw std::runtime_error("the sample file went away");
    inner_.copySamples(destination, offset, count);
  }

 private:
  ArrayAudioSampleSource inner_;
  std::int64_t failAt_;
};

struct ProcessedRun {
  ASRResult result;
  std::vector<double> progress;
  PredictionTimes times;
};

ProcessedRun processWindows(AsrManager& manager, const StreamingAudioSampleSource& source, bool pipelined) {
  ChunkProcessor processor(source, source.sampleCount());
  processor.setPipelined(pipelined);
  ProcessedRun run;
  manager.resetPredictionTimes();
  run.result = processor.process(manager, std::chrono::steady_clock::now(),
                                 [&run](double value) { run.progress.push_back(value); });
  run.times = manager.predictionTimes();
  return run;
}

}  // namespace

// No samples at all: no window is run, the text is empty with the lowest confidence, and no progress.
TEST_F(LongAudioTest, NoSamplesRunNoWindow) {
  const ArrayAudioSampleSource empty(std::vector<float>{});
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "serial");
    const auto run = processWindows(manager, empty, pipelined);
    EXPECT_EQ(run.result.text, "");
    EXPECT_FLOAT_EQ(run.result.confidence, 0.1f);
    EXPECT_DOUBLE_EQ(run.result.duration, 0.0);
    EXPECT_TRUE(run.progress.empty());
    EXPECT_EQ(run.times.decoderCalls, 0);
    EXPECT_DOUBLE_EQ(run.times.preprocessor + run.times.encoder, 0.0);
  }
}

// The file road follows the estimate of the converted length: exactly the threshold (480000 samples) is
// converted whole, one sample more goes through the disk-backed source; with streaming off a long file is
// converted whole too. Either road gives the text of the same samples in memory.
TEST_F(LongAudioTest, TheFileRoadFollowsTheEstimate) {
  const auto audio = speechLike(480001);
  const auto scratch = dir.path() / "scratch";
  fs::create_directory(scratch);
  testsupport::ScopedEnv tmp{"TMPDIR", scratch.c_str()};
  const auto models =
      AsrModels::load(dir.path() / generatedSet.filename(), ml::ComputeUnits::cpuOnly, AsrModelVersion::v2);
  const struct {
    std::size_t samples;
    bool streamingEnabled;
    bool diskBacked;
  } cases[] = {{480000, true, false}, {480001, true, true}, {480001, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + (c.streamingEnabled ? ", streaming" : ", streaming off"));
    const std::vector<float> samples(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(c.samples));
    const auto file = dir.path() / ("road-" + std::to_string(c.samples) + ".wav");
    sonarchtest::writeFloatWav(file, 16000, 1, samples);
    ASRConfig config = ASRConfig::defaultConfig();
    config.streamingEnabled = c.streamingEnabled;
    AsrManager recognizer(config);
    recognizer.initialize(models);
    const auto fromMemory = recognizer.transcribe(samples);
    auto sink = std::make_shared<foundation::CapturingLogSink>();
    foundation::ScopedLogSink scopedSink(sink);
    const auto fromFile = recognizer.transcribe(file);
    EXPECT_EQ(sink->contains("Streaming audio total samples=" + std::to_string(c.samples)), c.diskBacked);
    EXPECT_EQ(fromFile.text, fromMemory.text);
    EXPECT_DOUBLE_EQ(fromFile.duration, static_cast<double>(c.samples) / 16000.0);
    EXPECT_TRUE(fs::is_empty(scratch));
  }
}

// The next window is encoded on a second thread while the current one is decoded: the result is the one of
// windows run one after another, token for token, with the same timings, confidences and progress.
TEST_F(LongAudioTest, PipelinedWindowsEqualSerialOnes) {
  ASSERT_GT(ml::ThreadPool::shared().threadCount(), 1u) << "windows run one after another on one thread";
  const ArrayAudioSampleSource source(speechLike(16000 * 40));  // three windows
  const auto serial = processWindows(manager, source, false);
  const auto pipelined = processWindows(manager, source, true);
  ASSERT_TRUE(serial.result.tokenTimings && !serial.result.tokenTimings->empty());
  EXPECT_EQ(pipelined.result.text, serial.result.text);
  EXPECT_EQ(pipelined.result.tokenTimings, serial.result.tokenTimings);
  EXPECT_EQ(pipelined.result.confidence, serial.result.confidence);
  EXPECT_EQ(pipelined.progress, serial.progress);
  EXPECT_EQ(pipelined.progress.size(), 2u);
  // Every stage was counted, the encoding thread's included.
  EXPECT_EQ(pipelined.times.decoderCalls, serial.times.decoderCalls);
  EXPECT_EQ(pipelined.times.jointCalls, serial.times.jointCalls);
  EXPECT_GT(pipelined.times.encoder, 0.0);
  EXPECT_GT(pipelined.times.preprocessor, 0.0);
}

// Errors come in window order too: a read failing in the third window ends the run with the source's
// error after the progress of the two before it; a failing progress handler ends it at once, and the
// recognizer is ready for the next run.
TEST_F(LongAudioTest, PipelinedWindowsFailInWindowOrder) {
  const auto audio = speechLike(16000 * 40);
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "serial");
    const FailingSource failing(audio, 600000);  // the third window reads up to 640000
    ChunkProcessor processor(failing, failing.sampleCount());
    processor.setPipelined(pipelined);
    std::vector<double> progress;
    try {
      processor.process(manager, std::chrono::steady_clock::now(),
                        [&progress](double value) { progress.push_back(value); });
      ADD_FAILURE() << "the failed read was not reported";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the sample file went away");
    }
    EXPECT_EQ(progress.size(), 2u);

    const ArrayAudioSampleSource source(audio);
    ChunkProcessor stopped(source, source.sampleCount());
    stopped.setPipelined(pipelined);
    EXPECT_THROW(stopped.process(manager, std::chrono::steady_clock::now(),
                                 [](double) { throw std::logic_error("the listener is gone"); }),
                 std::logic_error);
  }
  const ArrayAudioSampleSource source(audio);
  EXPECT_FALSE(processWindows(manager, source, true).result.text.empty());
}

namespace {

// A recording whose tokens are written into the audio for the scripted model set (see
// tools/modelgen/tdt_scripted.py): one code per encoder frame of 1280 samples, held as the level -code/2048
// over the whole frame; code 0 is silence, code c the token c - 1, decided with a duration of one frame.
struct ScriptedRecording {
  static constexpr int frameSamples = 1280;
  std::vector<int> codes;

  std::vector<float> audio() const {
    std::vector<float> out(codes.size() * frameSamples);
    for (std::size_t f = 0; f < codes.size(); ++f) {
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(f * frameSamples), frameSamples,
                  -static_cast<float>(codes[f]) / 2048.0f);
    }
    return out;
  }
  // (token id, frame) in the order spoken.
  std::vector<std::pair<int, int>> tokens() const {
    std::vector<std::pair<int, int>> out;
    for (std::size_t f = 0; f < codes.size(); ++f)
      if (codes[f] > 0) out.emplace_back(codes[f] - 1, static_cast<int>(f));
    return out;
  }
};

// Windows start every 161 frames and read 186 (the first) or 187 (one frame of context before their start),
// so window k shares frames [161 (k + 1), 161 k + 186) with the next. The plan: about one frame in three a
// token, runs of one token repeated ("the the the"), a seam whose whole overlap is silent, a seam spoken in
// every frame, a long pause, and a silent last second.
ScriptedRecording scriptedRecording(int seconds) {
  const int frames = seconds * 25 / 2;
  ScriptedRecording recording;
  recording.codes.assign(static_cast<std::size_t>(frames), 0);
  std::uint32_t random = 20261212;
  const auto next = [&random] { return (random = random * 1664525u + 1013904223u) >> 8; };
  int previous = 1;
  int repeats = 0;
  for (int f = 0; f < frames - 13; ++f) {
    const bool silentSeam = f >= 161 * 4 - 5 && f < 161 * 3 + 186 + 5;
    const bool denseSeam = f >= 161 * 6 - 5 && f < 161 * 5 + 186 + 5;
    const bool pause = f >= 2000 && f < 2040;
    if (silentSeam || pause || (!denseSeam && next() % 3 != 0)) continue;
    if (repeats > 0) {
      --repeats;
    } else {
      previous = 1 + static_cast<int>(next() % 1024);
      if (next() % 16 == 0) repeats = 3;
    }
    recording.codes[static_cast<std::size_t>(f)] = previous;
  }
  return recording;
}

std::vector<std::pair<int, int>> heardTokens(const ASRResult& result) {
  std::vector<std::pair<int, int>> out;
  for (const auto& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{}))
    out.emplace_back(timing.tokenId, static_cast<int>(std::lround(timing.startTime / 0.08)));
  return out;
}

// Where two token lists part, for the failure message.
std::string firstDifference(const std::vector<std::pair<int, int>>& heard,
                            const std::vector<std::pair<int, int>>& expected) {
  std::size_t i = 0;
  while (i < heard.size() && i < expected.size() && heard[i] == expected[i]) ++i;
  if (i == heard.size() && i == expected.size()) return "none";
  std::string text = "at token " + std::to_string(i) + " of " + std::to_string(expected.size()) + ": heard";
  for (std::size_t k = i; k < std::min(heard.size(), i + 4); ++k)
    text += " " + std::to_string(heard[k].first) + "@" + std::to_string(heard[k].second);
  text += ", planned";
  for (std::size_t k = i; k < std::min(expected.size(), i + 4); ++k)
    text += " " + std::to_string(expected[k].first) + "@" + std::to_string(expected[k].second);
  return text;
}

}  // namespace

class ScriptedLongAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto set = fs::path(TONWICK_BINARY_DIR) / "modelgen/tdt-scripted/set/parakeet-tdt-0.6b-v2-coreml";
    ASSERT_TRUE(fs::exists(set)) << "build the modelgen_tdt_scripted target (python3-onnx, python3-numpy)";
    fs::copy(set, dir.path() / set.filename(), fs::copy_options::recursive);
    manager.initialize(
        AsrModels::load(dir.path() / set.filename(), ml::ComputeUnits::cpuOnly, AsrModelVersion::v2));
  }
  foundation::TemporaryDirectory dir{"sonarch-scripted-long"};
  AsrManager manager;
};

// Ten minutes in memory and through the disk-backed file road: every planned token once, at its own frame,
// across 47 windows; progress ends at 1.0 once; the file road holds about one window of audio at a time.
TEST_F(ScriptedLongAudioTest, TenMinutesKeepEveryTokenOnceAtItsFrame) {
  const auto recording = scriptedRecording(600);
  const auto expected = recording.tokens();
  const auto file = dir.path() / "ten-minutes.wav";
  {
    const auto audio = recording.audio();
    sonarchtest::writeFloatWav(file, 16000, 1, audio);
    auto stream = manager.transcriptionProgressStream();
    const auto result = manager.transcribe(audio);
    const auto heard = heardTokens(result);
    EXPECT_TRUE(heard == expected) << firstDifference(heard, expected);
    const auto progress = drain(stream);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  }

  const auto scratch = dir.path() / "scratch";
  fs::create_directory(scratch);
  testsupport::ScopedEnv tmp{"TMPDIR", scratch.c_str()};
  // Reset the peak-resident counter; the growth of the peak is what the file road held.
  const bool peakReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs").write("5", 1));
  const auto before = foundation::SystemInfo::processResidentBytes();
  const auto result = manager.transcribe(file);
  const auto growth =
      static_cast<double>(foundation::SystemInfo::processPeakResidentBytes()) - static_cast<double>(before);
  const auto heard = heardTokens(result);
  EXPECT_TRUE(heard == expected) << firstDifference(heard, expected);
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
  EXPECT_DOUBLE_EQ(result.duration, 600.0);
  EXPECT_TRUE(fs::is_empty(scratch)) << "the temporary sample file is removed";
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(peakReset, "a kernel that lets a process reset its peak memory");
  // The temporary sample file is mapped: the pages read count as resident (page cache the kernel may drop).
  // Besides them, a window of audio and the runtime's working buffers (which vary with its kernels and the
  // allocator's mood); a second copy of the recording would double the figure.
  const double recordingBytes = 600.0 * 16000 * sizeof(float);
  EXPECT_LT(growth, recordingBytes * 1.5 * testsupport::residentPerByte + testsupport::freedKiBKept * 1024)
      << "the file road held " << growth / 1e6 << " MB";
}

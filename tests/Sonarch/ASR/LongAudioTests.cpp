#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Platform/Foundation/FileSystem.hpp"
#include "Sonarch/ASR/AsrManager.hpp"
#include "Sonarch/ASR/ChunkProcessor.hpp"
#include "Sonarch/ASR/ProgressEmitter.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"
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

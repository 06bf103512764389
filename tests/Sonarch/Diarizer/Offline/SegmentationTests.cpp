// The sliding-window segmentation against small segmentation models built here: a window's audio "audio"
// [N, 1, W] gives per frame the mean of its samples as the first class's score and fixed scores for the
// others, so each decoded window tells which samples it read, and the fixed scores pin the decoding.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonarch/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonarch/Shared/StreamingAudioSampleSource.hpp"
#include "tests/Platform/ML/OnnxBuilder.hpp"

namespace {

using namespace Sonarch;
namespace fs = std::filesystem;
using mltest::OnnxBuilder;
constexpr int kFloat = ::onnx::TensorProto::FLOAT;

// Windows of 10 s at 100 Hz: 1000 samples, 10 frames of 100 samples, a step of 200 samples (2 s).
constexpr std::int64_t kWindow = 1000, kFrames = 10;

OfflineDiarizerConfig config(double stepRatio = 0.2) {
  auto c = OfflineDiarizerConfig::defaultConfig();
  c.segmentation.sampleRate = 100;
  c.segmentation.stepRatio = stepRatio;
  return c;
}

struct ModelShape {
  // Scores of the classes after the first, whose score is the frame's mean: C = size + 1 classes.
  std::vector<float> scores{0.0f};
  std::string outputName = "segments";
  // Also a second output of that name (of other values) before the first.
  std::string otherOutput;
  // 2: [F, C] of the first window only; 3: [N, F, C]; 4: [N, 1, F, C].
  int rank = 3;
};

std::shared_ptr<ml::Model> segmentationModel(const fs::path& dir, const ModelShape& shape) {
  const auto classes = static_cast<std::int64_t>(shape.scores.size()) + 1;
  OnnxBuilder b;
  b.input("audio", kFloat, {-1, 1, kWindow});
  b.ints("frames", {3}, {-1, kFrames, kWindow / kFrames});
  // The first class scores the frame's mean; class c > 0 scores scores[c - 1].
  std::vector<float> offsets(static_cast<std::size_t>(classes), 0.0f);
  for (std::size_t c = 1; c < offsets.size(); ++c) offsets[c] = shape.scores[c - 1];
  std::vector<float> firstOnly(static_cast<std::size_t>(classes), 0.0f);
  firstOnly[0] = 1.0f;
  b.floats("firstOnly", {1, 1, classes}, firstOnly);
  b.floats("offsets", {1, 1, classes}, offsets);
  b.node("Reshape", {"audio", "frames"}, {"byFrame"});
  OnnxBuilder::intsAttribute(b.node("ReduceMean", {"byFrame"}, {"means"}), "axes", {2});  // [N, F, 1]
  b.node("Mul", {"means", "firstOnly"}, {"spread"});                                      // [N, F, C]
  std::string scores = "scores";
  b.node("Add", {"spread", "offsets"}, {scores});
  if (!shape.otherOutput.empty()) {
    b.node("Neg", {scores}, {shape.otherOutput});
    b.output(shape.otherOutput, kFloat, {-1, kFrames, classes});
  }
  if (shape.rank == 2) {
    b.ints("firstWindow", {2}, {kFrames, classes});
    b.ints("zero", {1}, {0});
    b.ints("one", {1}, {1});
    b.node("Slice", {scores, "zero", "one", "zero"}, {"first"});
    b.node("Reshape", {"first", "firstWindow"}, {shape.outputName});
    b.output(shape.outputName, kFloat, {kFrames, classes});
  } else if (shape.rank == 4) {
    b.ints("unsqueezed", {4}, {-1, 1, kFrames, classes});
    b.node("Reshape", {scores, "unsqueezed"}, {shape.outputName});
    b.output(shape.outputName, kFloat, {-1, 1, kFrames, classes});
  } else {
    b.node("Identity", {scores}, {shape.outputName});
    b.output(shape.outputName, kFloat, {-1, kFrames, classes});
  }
  b.write(dir / "Segmentation.onnx");
  return ml::Model::load(ml::Model::compile(dir / "Segmentation.onnx", dir));
}

// Sample i of a recording: a pattern that never repeats within a window.
std::vector<float> recording(std::int64_t samples) {
  std::vector<float> out(static_cast<std::size_t>(samples));
  for (std::int64_t i = 0; i < samples; ++i)
    out[static_cast<std::size_t>(i)] =
        static_cast<float>(std::sin(0.37 * static_cast<double>(i)) + 0.001 * static_cast<double>(i % 1000));
  return out;
}

// The frame means of a window starting at `start`, the samples past the end counting as zeros.
std::vector<float> frameMeans(const std::vector<float>& audio, std::int64_t start) {
  std::vector<float> means;
  for (std::int64_t f = 0; f < kFrames; ++f) {
    double sum = 0;
    for (std::int64_t k = 0; k < kWindow / kFrames; ++k) {
      const auto i = static_cast<std::size_t>(start + f * (kWindow / kFrames) + k);
      if (i < audio.size()) sum += audio[i];
    }
    means.push_back(static_cast<float>(sum / static_cast<double>(kWindow / kFrames)));
  }
  return means;
}

class SegmentationTest : public ::testing::Test {
 protected:
  foundation::TemporaryDirectory dir{"sonarch-segmentation"};
  OfflineSegmentationProcessor processor;
};

// Windows start every step from 0 while the start is inside the audio, in batches of at most 32; each
// reads its own samples (zeros past the end), whether it is read whole or slid on from the one before.
TEST_F(SegmentationTest, WindowsCoverTheAudioAndReadTheirOwnSamples) {
  const auto model = segmentationModel(dir.path(), {});
  const struct {
    std::int64_t samples;
    double stepRatio;
    std::int64_t windows;
  } cases[] = {{1, 0.2, 1}, {1000, 0.2, 5}, {10000, 0.2, 50}, {10000, 1.0, 10}, {2500, 0.35, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples, step ratio " + std::to_string(c.stepRatio));
    const auto audio = recording(c.samples);
    const ArrayAudioSampleSource source(audio);
    std::vector<std::int64_t> indices;
    const auto output =
        processor.process(source, *model, config(c.stepRatio), [&](const SegmentationChunk& chunk) {
          indices.push_back(chunk.chunkIndex);
          return SegmentationChunkContinuation::proceed;
        });
    const std::int64_t step = config(c.stepRatio).samplesPerStep();
    ASSERT_EQ(output.numChunks, c.windows);
    ASSERT_EQ(static_cast<std::int64_t>(indices.size()), c.windows);
    EXPECT_EQ(output.numFrames, kFrames);
    EXPECT_EQ(output.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(output.frameDuration, 1.0);
    for (std::int64_t w = 0; w < c.windows; ++w) {
      EXPECT_EQ(indices[static_cast<std::size_t>(w)], w);
      EXPECT_DOUBLE_EQ(output.chunkOffsets[static_cast<std::size_t>(w)],
                       static_cast<double>(w * step) / 100.0);
      const auto want = frameMeans(audio, w * step);
      const auto& logProbs = output.logProbs[static_cast<std::size_t>(w)];
      for (std::int64_t f = 0; f < kFrames; ++f) {
        // Two classes: the first's log-probability less the second's is the first's score.
        const auto row = logProbs[static_cast<std::size_t>(f)];
        ASSERT_NEAR(row[0] - row[1], want[static_cast<std::size_t>(f)], 2e-5)
            << "window " << w << ", frame " << f;
      }
    }
  }
}

// Each frame's winner-free decoding: log-softmax of the scores, probabilities of the first eight classes,
// and each local speaker's weight the sum of the probabilities of the classes it takes part in.
TEST_F(SegmentationTest, ClassScoresDecodeIntoSpeakerWeights) {
  const ArrayAudioSampleSource silence(std::vector<float>(1000, 0.0f));
  const float sure = 60.0f;
  const struct {
    const char* name;
    std::vector<float> scores;  // classes 1 ... C - 1; class 0 scores 0
    std::vector<float> weights;
    std::vector<float> logProbabilities;  // of the first classes, where checked
  } cases[] = {
      {"all three speakers", {0, 0, 0, 0, 0, 0, sure}, {1, 1, 1}, {-sure}},
      {"speakers 0 and 1", {0, 0, 0, sure, 0, 0, 0}, {1, 1, 0}, {}},
      {"speaker 2 alone", {0, 0, sure, 0, 0, 0, 0}, {0, 0, 1}, {}},
      {"eight equal classes",
       {0, 0, 0, 0, 0, 0, 0},
       {0.5f, 0.5f, 0.5f},
       std::vector<float>(8, -std::log(8.0f))},
      {"seven classes",
       {0, 0, 0, 0, 0, 0},
       {3.0f / 7, 3.0f / 7, 3.0f / 7},
       std::vector<float>(7, -std::log(7.0f))},
      {"nine classes: the ninth takes probability but no speaker",
       {0, 0, 0, 0, 0, 0, 0, sure},
       {0, 0, 0},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<foundation::CapturingLogSink>();
    foundation::ScopedLogSink scopedSink(sink);
    const fs::path modelDir = dir.path() / std::to_string(c.scores.size());
    ModelShape shape;
    shape.scores = c.scores;
    const auto model = segmentationModel(modelDir, shape);
    const auto output = processor.process(silence, *model, config());
    ASSERT_EQ(output.numChunks, 5);
    for (const auto& window : output.speakerWeights)
      for (std::size_t f = 0; f < window.size(); ++f) {
        const auto row = window[f];
        ASSERT_EQ(row.size(), 3u);
        for (std::size_t s = 0; s < 3; ++s) ASSERT_NEAR(row[s], c.weights[s], 1e-5) << "speaker " << s;
      }
    const auto first = output.logProbs[0][0];
    ASSERT_EQ(first.size(), c.scores.size() + 1);
    for (std::size_t k = 0; k < c.logProbabilities.size(); ++k)
      EXPECT_NEAR(first[k], c.logProbabilities[k], 1e-4) << "class " << k;
    EXPECT_EQ(sink->contains("Segmentation model returned 9 classes but only 8 powerset entries available",
                             foundation::LogLevel::error),
              c.scores.size() == 8);
  }
}

// The scores come from "segments", else "log_probs", else the first array; a rank-2 output is one window
// (the batch's other windows are dropped without taking indices); other ranks are refused.
TEST_F(SegmentationTest, OutputSelectionAndShapes) {
  const ArrayAudioSampleSource audio(recording(1000));
  const auto want = frameMeans(recording(1000), 0);
  const auto firstMean = [](const SegmentationOutput& output) {
    const auto row = output.logProbs[0][0];
    return row[0] - row[1];
  };
  {
    ModelShape shape;
    shape.otherOutput = "log_probs";  // the negated scores
    const auto output = processor.process(audio, *segmentationModel(dir.path() / "both", shape), config());
    EXPECT_NEAR(firstMean(output), want[0], 2e-5) << "\"segments\" first";
  }
  {
    ModelShape shape;
    shape.outputName = "log_probs";
    shape.otherOutput = "activity";
    const auto output =
        processor.process(audio, *segmentationModel(dir.path() / "logprobs", shape), config());
    EXPECT_NEAR(firstMean(output), want[0], 2e-5) << "\"log_probs\" before another array";
  }
  {
    ModelShape shape;
    shape.outputName = "activity";
    const auto output = processor.process(audio, *segmentationModel(dir.path() / "other", shape), config());
    EXPECT_NEAR(firstMean(output), want[0], 2e-5) << "any array";
  }
  {
    ModelShape shape;
    shape.rank = 2;
    std::vector<std::int64_t> indices;
    const auto output = processor.process(audio, *segmentationModel(dir.path() / "rank2", shape), config(),
                                          [&](const SegmentationChunk& chunk) {
                                            indices.push_back(chunk.chunkIndex);
                                            return SegmentationChunkContinuation::proceed;
                                          });
    EXPECT_EQ(output.numChunks, 1);
    EXPECT_EQ(indices, std::vector<std::int64_t>{0});
    EXPECT_NEAR(firstMean(output), want[0], 2e-5);
  }
  {
    ModelShape shape;
    shape.rank = 4;
    try {
      processor.process(audio, *segmentationModel(dir.path() / "rank4", shape), config());
      ADD_FAILURE() << "a rank-4 output was taken";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.message(), "Unexpected segmentation output shape [5, 1, 10, 2]");
    }
  }
}

// A handler that answers stop hears no more windows, while the output still holds every window; no samples
// is no speech.
TEST_F(SegmentationTest, StopEndsTheHandlerNotTheOutput) {
  const auto model = segmentationModel(dir.path(), {});
  const ArrayAudioSampleSource audio(recording(1000));
  int calls = 0;
  const auto output = processor.process(audio, *model, config(), [&](const SegmentationChunk&) {
    ++calls;
    return SegmentationChunkContinuation::stop;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output.numChunks, 5);
  EXPECT_EQ(output.speakerWeights.size(), 5u);

  const ArrayAudioSampleSource empty(std::vector<float>{});
  try {
    processor.process(empty, *model, config());
    ADD_FAILURE() << "no samples were taken";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
  }
}

}  // namespace

// The speaker embedding's network over the filter bank (its trunk) does not depend on a speaker's weights:
// the extractor feeds every local speaker of a window the same filter-bank array, and the runtime keeps the
// trunk's result from the window's first speaker for the next ones. Checked with an embedding bundle built
// here (two 3x3 convolutions over the filter bank, weighted mean pooling, a projection to 256 values) beside
// the small set's filter bank and PLDA: the embeddings are bit-identical to those of the same bundle loaded
// without kept results, and the trunk runs about once per window, not once per speaker.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonarch/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonarch/Shared/StreamingAudioSampleSource.hpp"
#include "tests/Platform/ML/OnnxBuilder.hpp"

namespace {

using namespace Sonarch;
namespace fs = std::filesystem;
using mltest::OnnxBuilder;

const fs::path smallModels = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "small";
constexpr int kFloat = ::onnx::TensorProto::FLOAT;
constexpr std::int64_t kFrames = 998, kBins = 80, kWidth = 16, kEmbedding = 256;

std::vector<float> randomValues(std::int64_t count, std::mt19937& rng, float scale) {
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(static_cast<std::size_t>(count));
  for (auto& x : v) x = d(rng);
  return v;
}

// fbank_features [1, 998, 80], weights [1, 998] -> embedding [1, 256]: the trunk (two 3x3 convolutions with
// ReLUs, averaged over the bins) depends on the filter bank alone; the pooling weighs its frames.
fs::path compileEmbeddingBundle(const fs::path& dir) {
  std::mt19937 rng(1407);
  OnnxBuilder b;
  b.input("fbank_features", kFloat, {1, kFrames, kBins}).input("weights", kFloat, {1, kFrames});
  b.output("embedding", kFloat, {1, kEmbedding});
  b.floats("w1", {kWidth, 1, 3, 3}, randomValues(kWidth * 9, rng, 0.3f));
  b.floats("b1", {kWidth}, randomValues(kWidth, rng, 0.1f));
  b.floats("w2", {kWidth, kWidth, 3, 3}, randomValues(kWidth * kWidth * 9, rng, 0.1f));
  b.floats("b2", {kWidth}, randomValues(kWidth, rng, 0.1f));
  b.floats("projection", {kWidth, kEmbedding}, randomValues(kWidth * kEmbedding, rng, 0.5f));
  b.ints("image", {4}, {1, 1, kFrames, kBins});
  b.ints("rows", {3}, {1, kWidth, kFrames});
  b.ints("frameAxis", {1}, {2});
  b.node("Reshape", {"fbank_features", "image"}, {"x"});
  OnnxBuilder::intsAttribute(b.node("Conv", {"x", "w1", "b1"}, {"c1"}), "pads", {1, 1, 1, 1});
  b.node("Relu", {"c1"}, {"r1"});
  OnnxBuilder::intsAttribute(b.node("Conv", {"r1", "w2", "b2"}, {"c2"}), "pads", {1, 1, 1, 1});
  b.node("Relu", {"c2"}, {"r2"});
  OnnxBuilder::intsAttribute(b.node("ReduceMean", {"r2"}, {"bins"}), "axes", {3});
  b.node("Reshape", {"bins", "rows"}, {"trunk"});
  b.node("Mul", {"trunk", "weights"}, {"weighted"});  // [1, 16, 998] by [1, 998]
  OnnxBuilder::intAttribute(b.node("ReduceSum", {"weighted", "frameAxis"}, {"pooled"}), "keepdims", 0);
  b.node("MatMul", {"pooled", "projection"}, {"embedding"});
  b.write(dir / "Embedding.onnx");
  return ml::Model::compile(dir / "Embedding.onnx", dir);
}

// Windows 2 s apart, each with three local speakers taking turns (the third overlapping the others).
std::vector<SegmentationChunk> windows(std::int64_t count) {
  std::vector<SegmentationChunk> chunks;
  constexpr std::int64_t frames = 100;
  for (std::int64_t w = 0; w < count; ++w) {
    SegmentationChunk c;
    c.chunkIndex = w;
    c.chunkOffsetSeconds = 2.0 * static_cast<double>(w);
    c.frameDuration = 0.1;
    for (std::int64_t f = 0; f < frames; ++f) {
      const float first = f < 40 + 5 * w ? 1.0f : 0.0f;
      const float third = f % 30 < 12 ? 0.7f : 0.0f;
      c.speakerWeights.push_back({first, 1.0f - first, third});
    }
    chunks.push_back(std::move(c));
  }
  return chunks;
}

std::vector<TimedEmbedding> extract(const OfflineDiarizerModels& models, std::shared_ptr<ml::Model> embedding,
                                    const std::vector<float>& audio,
                                    const std::vector<SegmentationChunk>& chunks) {
  const auto config = OfflineDiarizerConfig::defaultConfig();
  OfflineEmbeddingExtractor extractor(models.fbankModel, std::move(embedding),
                                      PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
  ArrayAudioSampleSource source(audio);
  std::size_t next = 0;
  return extractor.extractEmbeddings(source, [&]() -> std::optional<SegmentationChunk> {
    if (next == chunks.size()) return std::nullopt;
    return chunks[next++];
  });
}

TEST(EmbeddingTrunk, RunsOncePerWindowAndGivesTheSameEmbeddingsAsWithoutKeptResults) {
  const fs::path dir = fs::path(::testing::TempDir()) / "embedding-trunk";
  fs::remove_all(dir);
  const fs::path bundle = compileEmbeddingBundle(dir);
  const auto models = OfflineDiarizerModels::load(smallModels);
  std::mt19937 rng(1408);
  const std::vector<float> audio = randomValues(16000 * 20, rng, 0.1f);
  constexpr std::int64_t kWindows = 5;
  const auto chunks = windows(kWindows);
  ml::ModelConfiguration plainConfiguration;
  plainConfiguration.memoizesRepeatedInputs = false;
  const auto expected = extract(models, ml::Model::load(bundle, plainConfiguration), audio, chunks);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(3 * kWindows));
  for (const std::size_t threads : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    const ml::ScopedThreadLimit limit(threads);
    const auto kept = ml::Model::load(bundle);
    const auto embeddings = extract(models, kept, audio, chunks);
    ASSERT_EQ(embeddings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(embeddings[i].chunkIndex, expected[i].chunkIndex);
      EXPECT_EQ(embeddings[i].speakerIndex, expected[i].speakerIndex);
      EXPECT_EQ(embeddings[i].embedding256, expected[i].embedding256) << "embedding " << i;
    }
    const auto statistics = kept->memoizationStatistics();
    // The warm-up's run and every crop: computed or taken from the window's first speaker. A trunk is kept
    // once its input has been seen to repeat, so the first window computes it twice, and windows running at
    // the same time (3 threads) may each do so once before kept results have served.
    EXPECT_EQ(statistics.computed + statistics.reused, static_cast<std::uint64_t>(3 * kWindows + 1));
    if (threads == 1) {
      EXPECT_LE(statistics.computed, static_cast<std::uint64_t>(kWindows + 2));
    }
    EXPECT_GE(statistics.reused, static_cast<std::uint64_t>(kWindows - 1));
  }
  fs::remove_all(dir);
}

}  // namespace

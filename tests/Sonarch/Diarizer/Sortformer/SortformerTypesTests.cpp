// Sortformer geometry, post-processing settings, the whole-recording chunker and the per-chunk results.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Sonarch/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Sonarch/Diarizer/Sortformer/SortformerTypes.hpp"
#include "Sonarch/ModelNames.hpp"

using namespace Sonarch;

// Checks the Sortformer geometry and settings types. It covers the three presets and how make()
// clamps chunk length, cache size and update period, and how seconds round to 0.08 s frames in the
// post-processing settings. It also covers how the feature loader cuts a mel buffer into chunks
// with left and right context and then a tail, and the bounded lookups on chunk results, update
// results, streaming state and error texts. Each test builds its own values and compares them with
// fixed numbers.
TEST(SortformerConfig, PresetsAndNormalisation) {
  struct Preset {
    const SortformerConfig& config;
    std::int64_t chunkLen, left, right, fifo, cache, period, melFrames;
  };
  // Mel frames per chunk match (chunkLen + left + right) × 8 in every row: (6 + 1 + 7) × 8 = 112
  // and (340 + 1 + 40) × 8 = 3048.
  const Preset presets[] = {{SortformerConfig::defaultConfig(), 6, 1, 7, 40, 188, 31, 112},
                            {SortformerConfig::nvidiaLowLatency(), 6, 1, 7, 188, 188, 144, 112},
                            {SortformerConfig::nvidiaHighLatency(), 340, 1, 40, 40, 188, 340, 3048}};
  for (const auto& p : presets) {
    EXPECT_EQ(p.config.chunkLen, p.chunkLen);
    EXPECT_EQ(p.config.chunkLeftContext, p.left);
    EXPECT_EQ(p.config.chunkRightContext, p.right);
    EXPECT_EQ(p.config.fifoLen, p.fifo);
    EXPECT_EQ(p.config.spkcacheLen, p.cache);
    EXPECT_EQ(p.config.spkcacheUpdatePeriod, p.period);
    EXPECT_EQ(p.config.chunkMelFrames(), p.melFrames);
    EXPECT_FLOAT_EQ(p.config.silenceThreshold, 0.2f);
    EXPECT_EQ(p.config.spkcacheSilFramesPerSpk, 3);
  }
  // 48 is the default core of 6 encoder frames at 8 mel frames each.
  EXPECT_EQ(SortformerConfig::defaultConfig().coreFrames(), 48);
  EXPECT_FLOAT_EQ(SortformerConfig::frameDurationSeconds(), 0.08f);

  struct Normalised {
    std::int64_t chunkLen, fifo, cache, period, silenceSlots;
    std::int64_t storedChunkLen, storedCache, storedPeriod;
  };
  // The cache floor of 16 in the second row is 4 speakers × (3 silence slots + 1 frame), and the
  // period ceiling 46 is 40 + 6. In the last row the period floor of 1 follows chunkLen once
  // chunkLen has been raised to 1.
  const Normalised cases[] = {
      {0, 40, 188, 31, 3, 1, 188, 31},   // chunkLen at least 1
      {6, 40, 10, 31, 3, 6, 16, 31},     // room for the silence slots and one frame per speaker
      {6, 40, 188, 100, 3, 6, 188, 46},  // at most fifoLen + chunkLen
      {6, 40, 188, 2, 3, 6, 188, 6},     // at least chunkLen
      {0, 40, 188, 0, 3, 1, 188, 1},
  };
  for (const auto& c : cases) {
    const auto config =
        SortformerConfig::make(c.chunkLen, 1, 7, c.fifo, c.cache, c.period, 0.2f, c.silenceSlots);
    EXPECT_EQ(config.chunkLen, c.storedChunkLen);
    EXPECT_EQ(config.spkcacheLen, c.storedCache);
    EXPECT_EQ(config.spkcacheUpdatePeriod, c.storedPeriod);
  }

  // The low-latency preset has the default's chunk and contexts but a different fifoLen and
  // period, and is not compatible. The shifted split 5 + 2 + 7 has the same total of 14 as 6 + 1 +
  // 7 and the same FIFO, cache and period, and is compatible.
  EXPECT_FALSE(SortformerConfig::defaultConfig().isCompatible(SortformerConfig::nvidiaLowLatency()));
  const auto shifted = SortformerConfig::make(5, 2, 7, 40, 188, 31);
  EXPECT_TRUE(shifted.isCompatible(SortformerConfig::defaultConfig()));
  EXPECT_EQ(ModelNames::Sortformer::bundle(shifted), "SortformerV2.mlmodelc");
  // With a FIFO length of 100 the bundle lookup yields nothing.
  EXPECT_FALSE(ModelNames::Sortformer::bundle(SortformerConfig::make(6, 1, 7, 100, 188, 31)));
}

TEST(SortformerConfig, SecondsBecomeFrames) {
  // Seconds are divided by the 0.08 s frame and rounded half away from zero: 0.12 gives 1.5 → 2,
  // 0.04 gives 0.5 → 1, and −0.04 gives −0.5 → −1.
  const std::pair<float, std::int64_t> cases[] = {{0.1f, 1}, {0.12f, 2}, {0.04f, 1},
                                                  {0.2f, 3}, {0.0f, 0},  {-0.04f, -1}};
  for (const auto& [seconds, frames] : cases)
    EXPECT_EQ(sortformerFramesForSeconds(seconds), frames) << seconds;
  // After the two thresholds come onset pad, offset pad, minimum on and minimum off: 0.12 → 2, 0.1
  // → 1, 0.2 → 3 and 0.04 → 1 frames.
  auto post = SortformerPostProcessingConfig::fromSeconds(0.5f, 0.4f, 0.12f, 0.1f, 0.2f, 0.04f);
  EXPECT_EQ(post.onsetPadFrames, 2);
  EXPECT_FLOAT_EQ(post.onsetPadSeconds(), 0.08f * 2);
  EXPECT_EQ(post.offsetPadFrames, 1);
  EXPECT_EQ(post.minFramesOn, 3);
  EXPECT_EQ(post.minFramesOff, 1);
  EXPECT_THROW(post.setMinDurationOn(std::nanf("")), SortformerError);
  EXPECT_THROW(post.setMinDurationOff(INFINITY), SortformerError);
  const auto defaults = SortformerPostProcessingConfig::defaultConfig();
  EXPECT_FLOAT_EQ(defaults.onsetThreshold, 0.5f);
  EXPECT_FALSE(defaults.maxStoredFrames);
}

TEST(SortformerFeatureLoader, CutsChunksWithTheirContext) {
  // 200 mel frames of numbered features: frame f holds f in every band.
  std::vector<float> features(200 * 128);
  for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i / 128);
  SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), features, 200, 200);
  EXPECT_EQ(loader.numChunks, 3);
  struct Expected {
    std::int64_t first, end, leftOffset;
  };
  // Chunks have 48-frame cores, 8 frames of left context and 56 of right. So chunk k starts at 48k
  // − 8, or at 0 for the first: 40..152 is core 48..96 with context on both sides.
  for (const auto& e : {Expected{0, 104, 0}, Expected{40, 152, 8}, Expected{88, 200, 8}}) {
    const auto chunk = loader.next();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->leftOffset, e.leftOffset);
    EXPECT_EQ(chunk->rightOffset, 56);
    EXPECT_EQ(chunk->chunkLength, e.end - e.first);
    ASSERT_EQ(chunk->chunkFeatures.size(), static_cast<std::size_t>((e.end - e.first) * 128));
    EXPECT_EQ(chunk->chunkFeatures.front(), static_cast<float>(e.first));
    EXPECT_EQ(chunk->chunkFeatures.back(), static_cast<float>(e.end - 1));
  }
  EXPECT_FALSE(loader.next());  // 192 + 56 > 200
  // The remaining frames 144..200 (core 144..192, 8 frames of right context) as the tail, with left context.
  const auto tail = loader.tail();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->leftOffset, 8);
  EXPECT_EQ(tail->rightOffset, 8);
  EXPECT_EQ(tail->chunkLength, 64);
  // 136 is the core start 144 minus 8 frames of left context, and 64 = 8 + 48 + 8.
  EXPECT_EQ(tail->chunkFeatures.front(), 136.0f);
  EXPECT_FALSE(loader.tail());

  // Under 160 samples: no chunk, no tail.
  SortformerFeatureLoader tiny(SortformerConfig::defaultConfig(), std::vector<float>(100, 0.1f));
  EXPECT_EQ(tiny.numChunks, 0);
  EXPECT_FALSE(tiny.next());
  EXPECT_FALSE(tiny.tail());

  // 0.5 s: no full chunk, one tail of 50 frames (6 encoder frames of core, 2 mel frames of right context).
  SortformerFeatureLoader half(SortformerConfig::defaultConfig(), std::vector<float>(8000, 0.1f));
  // 8000 samples at 160 per frame give 50 mel frames.
  EXPECT_EQ(half.featLength, 50);
  EXPECT_FALSE(half.next());
  const auto only = half.tail();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->chunkLength, 50);
  EXPECT_EQ(only->leftOffset, 0);
  EXPECT_EQ(only->rightOffset, 2);
}

TEST(SortformerResults, PredictionLookups) {
  SortformerChunkResult result;
  result.startFrame = 10;
  result.speakerPredictions = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  result.frameCount = 2;
  result.tentativePredictions = {0.9f, 0.8f, 0.7f, 0.6f};
  result.tentativeFrameCount = 1;
  // Tentative frames start right after the confirmed ones: 10 + 2 = 12.
  EXPECT_EQ(result.tentativeStartFrame(), 12);
  // Arguments are speaker then frame, frame-major over four speakers: speaker 2 of frame 1 is
  // index 1 × 4 + 2 = 6, holding 0.7. Speakers or frames out of range read as 0.
  EXPECT_FLOAT_EQ(result.getSpeakerPrediction(2, 1), 0.7f);
  EXPECT_FLOAT_EQ(result.getSpeakerPrediction(0, 2), 0.0f);  // frame = frameCount
  EXPECT_FLOAT_EQ(result.getSpeakerPrediction(4, 0), 0.0f);
  EXPECT_FLOAT_EQ(result.getSpeakerPrediction(5, 1, 8), 0.0f);  // beyond the stored values
  EXPECT_FLOAT_EQ(result.getTentativePrediction(1, 0), 0.8f);
  EXPECT_FLOAT_EQ(result.getTentativePrediction(1, 1), 0.0f);

  StreamingUpdateResult update{std::vector<float>(24), std::vector<float>(28)};
  // Frame counts are value counts divided by four speakers: 24 / 4 = 6 and 28 / 4 = 7.
  EXPECT_EQ(update.confirmedFrameCount(), 6);
  EXPECT_EQ(update.tentativeFrameCount(), 7);

  SortformerStreamingState state(SortformerConfig::defaultConfig());
  EXPECT_EQ(state.meanSilenceEmbedding.size(), 512u);
  // Room is reserved for 188 cache frames plus one 31-frame update period of 512-wide embeddings.
  EXPECT_GE(state.spkcache.capacity(), static_cast<std::size_t>((188 + 31) * 512));
  state.cleanup();
  // cleanup() empties the silence mean and leaves fifoPreds absent.
  EXPECT_TRUE(state.meanSilenceEmbedding.empty());
  EXPECT_FALSE(state.fifoPreds);

  EXPECT_STREQ(SortformerError::notInitialized().what(),
               "Sortformer diarizer not initialized. Call initialize() first.");
  EXPECT_STREQ(SortformerError::modelLoadFailed("x").what(), "Failed to load Sortformer model: x");
  EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
}

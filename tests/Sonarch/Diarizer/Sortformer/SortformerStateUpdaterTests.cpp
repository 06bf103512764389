// The FIFO and speaker-cache arithmetic after each chunk, and the cache compression.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <vector>

#include "Sonarch/Diarizer/Sortformer/SortformerStateUpdater.hpp"

using namespace Sonarch;

namespace {

constexpr std::int64_t D = 512;
constexpr std::int64_t S = 4;

// Embeddings of n frames whose every value is (first + frame index).
std::vector<float> embeddings(std::int64_t n, float first = 0) {
  std::vector<float> e(static_cast<std::size_t>(n * D));
  for (std::int64_t f = 0; f < n; ++f) std::fill_n(e.begin() + f * D, D, first + static_cast<float>(f));
  return e;
}

// Probabilities of n frames, each frame's four values given by the function of the frame.
template <class F>
std::vector<float> probabilities(std::int64_t n, F frame) {
  std::vector<float> p;
  for (std::int64_t f = 0; f < n; ++f) {
    const std::array<float, 4> v = frame(f);
    p.insert(p.end(), v.begin(), v.end());
  }
  return p;
}

std::string errorText(const std::function<void()>& run) {
  try {
    run();
  } catch (const SortformerError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(SortformerStateUpdater, FirstChunkFillsTheFifo) {
  SortformerStateUpdater updater(SortformerConfig::defaultConfig());
  SortformerStreamingState state(updater.config());
  std::vector<float> preds(52);
  std::iota(preds.begin(), preds.end(), 0.0f);
  const auto result = updater.streamingUpdate(state, embeddings(13), preds, 0, 7);
  EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin(), preds.begin() + 24));
  EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 24, preds.end()));
  EXPECT_EQ(state.fifoLength, 6);
  EXPECT_EQ(state.fifo.size(), 6u * D);
  ASSERT_TRUE(state.fifoPreds);
  EXPECT_EQ(state.fifoPreds->size(), 24u);
  EXPECT_EQ(state.spkcacheLength, 0);
}

TEST(SortformerStateUpdater, PopArithmetic) {
  struct Case {
    const char* what;
    SortformerConfig config;
    std::int64_t fifoBefore, core, fifoAfter, cacheAfter;
  };
  const Case cases[] = {
      {"an overflow moves one update period", SortformerConfig::defaultConfig(), 38, 6, 13, 31},
      {"no overflow", SortformerConfig::defaultConfig(), 34, 6, 40, 0},
      {"a period larger than the FIFO moves all of it", SortformerConfig::nvidiaHighLatency(), 0, 340, 0,
       340},
      {"a large overflow moves more than a period", SortformerConfig::make(6, 1, 7, 40, 188, 6), 40, 20, 40,
       20},
  };
  for (const auto& c : cases) {
    SortformerStateUpdater updater(c.config);
    SortformerStreamingState state(c.config);
    state.fifo = embeddings(c.fifoBefore);
    state.fifoLength = c.fifoBefore;
    state.fifoPreds = std::vector<float>(static_cast<std::size_t>(c.fifoBefore * S), 0.9f);
    const auto preds =
        std::vector<float>(static_cast<std::size_t>((c.fifoBefore + 1 + c.core + 1) * S), 0.9f);
    if (c.cacheAfter > 188) {
      // The whole FIFO moves into the empty cache, which then overflows: compressed to 188 frames.
      updater.streamingUpdate(state, embeddings(c.core + 2), preds, 1, 1);
      EXPECT_EQ(state.fifoLength, c.fifoAfter) << c.what;
      EXPECT_EQ(state.spkcacheLength, 188) << c.what;
      continue;
    }
    updater.streamingUpdate(state, embeddings(c.core + 2), preds, 1, 1);
    EXPECT_EQ(state.fifoLength, c.fifoAfter) << c.what;
    EXPECT_EQ(static_cast<std::int64_t>(state.fifo.size()), c.fifoAfter * D) << c.what;
    EXPECT_EQ(state.spkcacheLength, c.cacheAfter) << c.what;
    EXPECT_EQ(static_cast<std::int64_t>(state.spkcache.size()), c.cacheAfter * D) << c.what;
    EXPECT_FALSE(state.spkcachePreds) << c.what;  // absent until the first compression
  }
}

TEST(SortformerStateUpdater, CompressionKeepsTheCapacityWithSilenceSlots) {
  const auto& config = SortformerConfig::defaultConfig();
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  // A cache of 188 frames in which speaker (f mod 4) talks alone in frame f, every 7th frame silent, and
  // a FIFO that overflows by 31 frames.
  const auto frame = [](std::int64_t f) {
    std::array<float, 4> v{0.01f, 0.01f, 0.01f, 0.01f};
    if (f % 7 != 0) v[static_cast<std::size_t>(f % 4)] = 0.95f;
    return v;
  };
  state.spkcache = embeddings(188);
  state.spkcacheLength = 188;
  state.fifo = embeddings(38, 1000);
  state.fifoLength = 38;
  state.fifoPreds = probabilities(38, [&](std::int64_t f) { return frame(188 + f); });
  auto preds = probabilities(188 + 38 + 7, frame);
  updater.streamingUpdate(state, embeddings(7, 2000), preds, 0, 1);
  EXPECT_EQ(state.spkcacheLength, 188);
  EXPECT_EQ(state.spkcache.size(), 188u * D);
  ASSERT_TRUE(state.spkcachePreds);
  ASSERT_EQ(state.spkcachePreds->size(), 188u * S);
  // Every silence slot holds the mean silence embedding with zero probabilities; there are at least three
  // per speaker, and the kept frames come in speaker order.
  std::int64_t silenceSlots = 0, lastSpeaker = -1;
  for (std::int64_t j = 0; j < 188; ++j) {
    const auto* p = state.spkcachePreds->data() + j * S;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
      ++silenceSlots;
      EXPECT_EQ(state.spkcache[static_cast<std::size_t>(j * D)], state.meanSilenceEmbedding[0]);
      continue;
    }
    const auto speaker = std::max_element(p, p + 4) - p;
    EXPECT_GE(speaker, lastSpeaker) << "slot " << j;
    lastSpeaker = speaker;
  }
  EXPECT_GE(silenceSlots, 12);
  // The frames popped from the FIFO that were silent went into the mean: FIFO frames 0, 7, 14, 21, 28
  // (cache frames 188 + f with (188 + f) mod 7 == 0: f = 1, 8, 15, 22, 29) hold 1001, 1008, ... 1029.
  EXPECT_EQ(state.silenceFrameCount, 5);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], (1001 + 1008 + 1015 + 1022 + 1029) / 5.0f);
}

TEST(SortformerStateUpdater, SilenceIsStrictlyBelowTheThreshold) {
  auto config = SortformerConfig::make(6, 1, 7, 4, 188, 6);
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  // Six core frames into an empty FIFO of capacity 4 with period 6: all six move to the cache. Frame sums
  // alternate between exactly the threshold (not silent) and just under it (silent).
  const auto frame = [](std::int64_t f) {
    return f % 2 == 0 ? std::array<float, 4>{0.2f, 0, 0, 0} : std::array<float, 4>{0.19f, 0, 0, 0};
  };
  updater.streamingUpdate(state, embeddings(6, 10), probabilities(6, frame), 0, 0);
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_EQ(state.spkcacheLength, 6);
  EXPECT_EQ(state.silenceFrameCount, 3);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[5], (11 + 13 + 15) / 3.0f);
}

TEST(SortformerStateUpdater, TopKTiesPreferTheLowerSpeakerAndEarlierFrame) {
  SortformerStateUpdater updater(SortformerConfig::defaultConfig());
  // Six frames, the last three (Z = 3) standing for silence placeholders; all scores equal except one, so
  // k = 5 keeps the best and then the first entries in speaker-major order.
  std::vector<float> scores(6 * S, 1.0f);
  scores[2 * S + 3] = 2.0f;  // speaker 3, frame 2: the best
  const auto [indices, disabled] = updater.getTopKIndices(scores, 6, 5);
  // Kept flat indices: 3*6+2 = 20 (best), then 0, 1, 2, 3 (speaker 0, frames 0..3), sorted: 0 1 2 3 20.
  EXPECT_EQ(indices, (std::vector<std::int64_t>{0, 1, 2, 0, 2}));
  EXPECT_EQ(disabled, (std::vector<bool>{false, false, false, true, false}));  // frame 3 is a placeholder

  std::vector<float> boosted = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  SortformerStateUpdater::boostTopKScores(boosted, 2, 1, 0.5f);
  EXPECT_EQ(boosted, (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f, 1.0f, 1.0f, 1.0f, 1.0f}));
}

// A frame's score for a speaker: ln(max(p, t)) + ln 2 + the sum over the other speakers of
// ln(max(1 - p, t)), with t = 0.25. One confident speaker among silent ones scores highest.
TEST(SortformerStateUpdater, ScoresFollowTheLogProbabilityFormula) {
  SortformerStateUpdater updater(SortformerConfig::defaultConfig());
  const struct {
    std::array<float, 4> p;
    std::array<float, 4> score;
  } cases[] = {
      {{0.9f, 0.05f, 0.05f, 0.05f}, {0.433907f, -2.182028f, -2.182028f, -2.182028f}},
      {{0.6f, 0.05f, 0.05f, 0.05f}, {0.028442f, -1.712025f, -1.712025f, -1.712025f}},
      {{0.55f, 0.4f, 0.4f, 0.4f}, {-1.437167f, -2.043302f, -2.043302f, -2.043302f}},
      {{0.1f, 0.9f, 0.8f, 0.0f}, {-3.465736f, -0.903868f, -1.021651f, -3.571096f}},
      {{1.0f, 1.0f, 0.0f, 0.25f}, {-0.980829f, -0.980829f, -3.753418f, -3.465736f}},
  };
  std::vector<float> preds;
  for (const auto& c : cases) preds.insert(preds.end(), c.p.begin(), c.p.end());
  const auto scores = updater.getLogPredScores(preds, std::size(cases));
  ASSERT_EQ(scores.size(), std::size(cases) * S);
  for (std::size_t f = 0; f < std::size(cases); ++f)
    for (std::size_t s = 0; s < S; ++s)
      EXPECT_NEAR(scores[f * S + s], cases[f].score[s], 1e-5) << f << ", " << s;
}

// Inactive frames (probability 0.5 or less) are never candidates; active frames scoring 0 or less are
// dropped only once the speaker has minPos positive frames.
TEST(SortformerStateUpdater, LowScoresAreDisabledByTheirSpeakersPositiveCount) {
  SortformerStateUpdater updater(SortformerConfig::defaultConfig());
  const float off = -std::numeric_limits<float>::infinity();
  // Speaker 0: active in frames 0 (score 1) and 1 (score -1); speaker 1: active in frame 2 (score 0) only;
  // speaker 2 never active; speaker 3 active in frame 1 (score 2) and 2 (score 3).
  const std::vector<float> preds = {0.9f, 0.1f, 0.1f, 0.1f,  //
                                    0.8f, 0.1f, 0.5f, 0.7f,  //
                                    0.1f, 0.6f, 0.2f, 0.9f};
  const std::vector<float> scores = {1.0f,  5.0f, 5.0f, 5.0f,  //
                                     -1.0f, 5.0f, 5.0f, 2.0f,  //
                                     5.0f,  0.0f, 5.0f, 3.0f};
  const struct {
    std::int64_t minPos;
    std::vector<float> expected;
  } cases[] = {
      {1, {1.0f, off, off, off, off, off, off, 2.0f, off, 0.0f, off, 3.0f}},  // speaker 1 has none positive
      {2, {1.0f, off, off, off, -1.0f, off, off, 2.0f, off, 0.0f, off, 3.0f}},
      {0, {1.0f, off, off, off, off, off, off, 2.0f, off, off, off, 3.0f}},
  };
  for (const auto& c : cases) {
    auto disabled = scores;
    updater.disableLowScores(preds, disabled, 3, c.minPos);
    EXPECT_EQ(disabled, c.expected) << "minPos " << c.minPos;
  }
}

// A compression keeps, per speaker in speaker order, its best-scoring active frames (the newest frames
// and each speaker's best one boosted) and its silence slots, dropping weaker frames when the capacity is
// reached.
TEST(SortformerStateUpdater, CompressionKeepsEachSpeakersBestFrames) {
  // Capacity 8, one silence slot per speaker: one kept frame per speaker (perSpk 1: weak boost to 1 frame,
  // no strong boost, minPos 0).
  const auto config = SortformerConfig::make(6, 0, 0, 4, 8, 6, 0.2f, 1);
  ASSERT_EQ(config.spkcacheLen, 8);
  ASSERT_EQ(config.spkcacheSilFramesPerSpk, 1);
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  const std::array<float, 4> silence{0.05f, 0.05f, 0.05f, 0.05f};
  const std::array<std::array<float, 4>, 10> frames = {{
      {0.9f, 0.05f, 0.05f, 0.05f},  // 0: speaker 0 (score 0.4339, the earliest of three equals: boosted)
      {0.9f, 0.05f, 0.05f, 0.05f},  // 1: speaker 0
      {0.9f, 0.05f, 0.05f, 0.05f},  // 2: speaker 0
      {0.05f, 0.6f, 0.05f, 0.05f},  // 3: speaker 1, weakly (score 0.0284): left out
      {0.4f, 0.4f, 0.55f, 0.4f},    // 4: speaker 2 among others (score below 0): never a candidate
      silence,
      silence,
      silence,
      {0.05f, 0.9f, 0.05f, 0.05f},  // 8: speaker 1, among the newest (boosted)
      silence,
  }};
  state.spkcache = embeddings(10);
  state.spkcacheLength = 10;
  state.spkcachePreds =
      probabilities(10, [&](std::int64_t f) { return frames[static_cast<std::size_t>(f)]; });
  state.meanSilenceEmbedding = std::vector<float>(D, -1.0f);
  updater.compressSpkcache(state);
  ASSERT_EQ(state.spkcacheLength, 8);
  ASSERT_EQ(state.spkcache.size(), 8u * D);
  // Kept, in speaker order: speaker 0's frames 0, 1, 2 and its silence slot, speaker 1's frame 8 and its
  // slot, the slots of speakers 2 and 3.
  const std::vector<float> keptFrames = {0, 1, 2, -1, 8, -1, -1, -1};
  for (std::size_t j = 0; j < keptFrames.size(); ++j) {
    EXPECT_EQ(state.spkcache[j * D], keptFrames[j]) << "slot " << j;
    const auto* p = state.spkcachePreds->data() + j * S;
    if (keptFrames[j] < 0) {
      EXPECT_EQ((std::array<float, 4>{p[0], p[1], p[2], p[3]}), (std::array<float, 4>{0, 0, 0, 0})) << j;
    } else {
      EXPECT_EQ((std::array<float, 4>{p[0], p[1], p[2], p[3]}),
                frames[static_cast<std::size_t>(keptFrames[j])])
          << j;
    }
  }
}

TEST(SortformerStateUpdater, ShortInputsAreNamedErrors) {
  SortformerStateUpdater updater(SortformerConfig::defaultConfig());
  struct Case {
    std::int64_t fifo, embeddingFrames, predictions;
    const char* text;
  };
  const Case cases[] = {
      {5, 13, 16, "Insufficient preds length: Not enough predictions for FIFO in streaming update: 20 > 16"},
      {0, 13, 40,
       "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 52 "
       "> 40"},
      {0, 13, 20, "Insufficient preds length: Not enough predictions for chunk in streaming update: 24 > 20"},
  };
  for (const auto& c : cases) {
    SortformerStreamingState state(updater.config());
    state.fifo = embeddings(c.fifo);
    state.fifoLength = c.fifo;
    state.fifoPreds = std::vector<float>(static_cast<std::size_t>(c.fifo * S), 0.5f);
    EXPECT_EQ(errorText([&] {
                updater.streamingUpdate(state, embeddings(c.embeddingFrames),
                                        std::vector<float>(static_cast<std::size_t>(c.predictions)), 0, 7);
              }),
              c.text);
  }
  SortformerStreamingState state(updater.config());
  EXPECT_NE(errorText([&] { updater.streamingUpdate(state, embeddings(5), std::vector<float>(52), 1, 7); }),
            "no error");
  const auto sig = SortformerStateUpdater::applySigmoid({0.0f, 100.0f});
  EXPECT_FLOAT_EQ(sig[0], 0.5f);
  EXPECT_FLOAT_EQ(sig[1], 1.0f);
}

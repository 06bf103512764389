// Which frame weights of a local speaker the extractor embeds, with the small trained models: frames where
// two or more local speakers are active (a weight above 0.001) are left out when overlaps are excluded,
// unless that leaves less than the shortest segment's worth of frames, in which case all of the speaker's
// weights are used; a speaker without weight gives no embedding.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonarch/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonarch/Shared/StreamingAudioSampleSource.hpp"

namespace {

using namespace Sonarch;
namespace fs = std::filesystem;

const fs::path smallModels = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "small";
constexpr std::size_t kFrames = 100;

// One window of 100 frames:
//   speaker 0: 1.0 in frames 0-39 and 60-79;
//   speaker 1: 1.0 in frames 30-49, 0.001 in 60-69 (not active), 0.0015 in 70-79 (active);
//   speaker 2: 0.5 in frames 35-44, or nothing at all.
// Overlapped frames: 30-44 and 70-79, or 30-39 and 70-79 when speaker 2 is silent.
std::vector<std::vector<float>> columns(bool thirdSpeaks) {
  std::vector<std::vector<float>> c(3, std::vector<float>(kFrames, 0.0f));
  for (std::size_t f = 0; f < kFrames; ++f) {
    if (f < 40 || (f >= 60 && f < 80)) c[0][f] = 1.0f;
    if (f >= 30 && f < 50) c[1][f] = 1.0f;
    if (f >= 60 && f < 70) c[1][f] = 0.001f;
    if (f >= 70 && f < 80) c[1][f] = 0.0015f;
    if (thirdSpeaks && f >= 35 && f < 45) c[2][f] = 0.5f;
  }
  return c;
}

std::vector<float> withoutOverlaps(std::vector<float> column, bool thirdSpeaks) {
  const std::size_t overlapEnd = thirdSpeaks ? 45 : 40;
  for (std::size_t f = 0; f < kFrames; ++f)
    if ((f >= 30 && f < overlapEnd) || (f >= 70 && f < 80)) column[f] = 0.0f;
  return column;
}

TEST(EmbeddingMasks, OverlapsAreLeftOutUnlessTooLittleRemains) {
  ASSERT_TRUE(fs::exists(smallModels))
      << "build the modelgen_diarization target (python3-torch, python3-onnx)";
  const auto models = OfflineDiarizerModels::load(smallModels);
  std::mt19937 rng(1409);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> audio(16000 * 12);
  for (auto& v : audio) v = noise(rng);
  const ArrayAudioSampleSource source(audio);

  enum class Chosen { masked, column };
  const struct {
    const char* name;
    bool excludeOverlap;
    double frameDuration;  // 1 s of segment: 10 frames at 0.1 s, 50 at 0.02 s
    bool thirdSpeaks;
    std::vector<std::optional<Chosen>> speakers;  // none: no embedding
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  } cases[] = {
      {"overlaps excluded",
       true,
       0.1,
       true,
       {Chosen::masked, Chosen::column, Chosen::column},
       {{0, 69}, {30, 79}, {35, 44}}},
      {"overlaps kept",
       false,
       0.1,
       true,
       {Chosen::column, Chosen::column, Chosen::column},
       {{0, 79}, {30, 79}, {35, 44}}},
      {"a longer shortest segment in frames",
       true,
       0.02,
       true,
       {Chosen::column, Chosen::column, Chosen::column},
       {{0, 79}, {30, 79}, {35, 44}}},
      // Speaker 1 keeps 40-49 and ten frames of 0.001 outside overlaps: 10.01, not below the 10 frames of
      // the shortest segment, so its masked weights are embedded; 0.001 is not above the threshold, so its
      // span ends at 49.
      {"a silent speaker",
       true,
       0.1,
       false,
       {Chosen::masked, Chosen::masked, std::nullopt},
       {{0, 69}, {40, 49}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.excludeOverlap = c.excludeOverlap;
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
    const auto weights = columns(c.thirdSpeaks);
    SegmentationChunk chunk;
    chunk.chunkIndex = 0;
    chunk.chunkOffsetSeconds = 1.5;
    chunk.frameDuration = c.frameDuration;
    for (std::size_t f = 0; f < kFrames; ++f)
      chunk.speakerWeights.push_back({weights[0][f], weights[1][f], weights[2][f]});
    bool handed = false;
    const auto embeddings = extractor.extractEmbeddings(source, [&]() -> std::optional<SegmentationChunk> {
      if (handed) return std::nullopt;
      handed = true;
      return chunk;
    });
    std::size_t next = 0;
    for (std::size_t s = 0; s < c.speakers.size(); ++s) {
      if (!c.speakers[s]) continue;
      ASSERT_LT(next, embeddings.size()) << "speaker " << s;
      const auto& e = embeddings[next];
      const auto& span = c.spans[next];
      ++next;
      EXPECT_EQ(e.speakerIndex, static_cast<std::int64_t>(s));
      EXPECT_EQ(e.frameWeights,
                *c.speakers[s] == Chosen::masked ? withoutOverlaps(weights[s], c.thirdSpeaks) : weights[s])
          << "speaker " << s;
      EXPECT_EQ(e.startFrame, span.first) << "speaker " << s;
      EXPECT_EQ(e.endFrame, span.second) << "speaker " << s;
      EXPECT_DOUBLE_EQ(e.startTime, 1.5 + c.frameDuration * static_cast<double>(span.first));
      EXPECT_DOUBLE_EQ(e.endTime, 1.5 + c.frameDuration * static_cast<double>(span.second + 1));
      EXPECT_EQ(e.embedding256.size(), 256u);
      EXPECT_EQ(e.rho128.size(), 128u);
    }
    EXPECT_EQ(embeddings.size(), next);
  }
}

// Where a window's audio and times come from: a chunk without a finite offset starts at its index times the
// window length, one without a frame length divides the window by its frames, and a chunk starting at the
// end of the audio is skipped.
TEST(EmbeddingMasks, WindowsAreReadWhereTheirOffsetSays) {
  ASSERT_TRUE(fs::exists(smallModels))
      << "build the modelgen_diarization target (python3-torch, python3-onnx)";
  const auto models = OfflineDiarizerModels::load(smallModels);
  std::mt19937 rng(2207);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> audio(16000 * 12);
  for (auto& v : audio) v = noise(rng);
  const ArrayAudioSampleSource source(audio);
  const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                            PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                            OfflineDiarizerConfig::defaultConfig());
  auto chunk = [](std::int64_t index, double offset, double frameDuration) {
    SegmentationChunk c;
    c.chunkIndex = index;
    c.chunkOffsetSeconds = offset;
    c.frameDuration = frameDuration;
    for (std::size_t f = 0; f < kFrames; ++f) c.speakerWeights.push_back({f < 40 ? 1.0f : 0.0f, 0.0f, 0.0f});
    return c;
  };
  auto extract = [&](std::vector<SegmentationChunk> chunks) {
    std::size_t next = 0;
    return extractor.extractEmbeddings(source, [&]() -> std::optional<SegmentationChunk> {
      if (next == chunks.size()) return std::nullopt;
      return chunks[next++];
    });
  };
  const auto guessed =
      extract({chunk(1, std::numeric_limits<double>::quiet_NaN(), 0.0), chunk(2, 12.0, 0.1)});
  ASSERT_EQ(guessed.size(), 1u);
  EXPECT_EQ(guessed[0].chunkIndex, 1);
  EXPECT_DOUBLE_EQ(guessed[0].startTime, 10.0);
  EXPECT_DOUBLE_EQ(guessed[0].endTime, 14.0);
  const auto stated = extract({chunk(1, 10.0, 0.1)});
  ASSERT_EQ(stated.size(), 1u);
  EXPECT_EQ(guessed[0].embedding256, stated[0].embedding256) << "not the audio from 10 s on";
}

}  // namespace

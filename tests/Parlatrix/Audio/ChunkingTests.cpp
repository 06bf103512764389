#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Parlatrix/Core/Audio/EnergyVAD.hpp"
#include "Parlatrix/Core/Audio/VADAudioChunker.hpp"
#include "Parlatrix/Core/TranscriptionResult.hpp"
#include "Parlatrix/Core/WhisperError.hpp"

using namespace Parlatrix;

namespace {

using Clips = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Loud everywhere except the given silent sample ranges. Sample i holds a value that tells its index, so a
// test can see that chunks hold exactly their own samples.
std::vector<float> loudAudio(std::int64_t count, const Clips& silences = {}) {
  std::vector<float> samples(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = (i % 2 ? 0.5f : -0.5f);
  for (const auto& [a, b] : silences) std::fill(samples.begin() + a, samples.begin() + b, 0.0f);
  return samples;
}

Clips bounds(const std::vector<AudioChunk>& chunks) {
  Clips result;
  for (const auto& c : chunks) {
    result.emplace_back(c.seekOffsetIndex,
                        c.seekOffsetIndex + static_cast<std::int64_t>(c.audioSamples.size()));
  }
  return result;
}

void expectSamplesAreTheirOwn(const std::vector<float>& audio, const std::vector<AudioChunk>& chunks) {
  for (const auto& c : chunks) {
    ASSERT_TRUE(std::equal(c.audioSamples.begin(), c.audioSamples.end(), audio.begin() + c.seekOffsetIndex));
  }
}

}  // namespace

TEST(VADAudioChunker, CutsAtSilencesAndKeepsEverySample) {
  const VADAudioChunker chunker;
  struct Case {
    const char* name;
    std::int64_t count;
    Clips silences;
    Clips clips;
    Clips expected;
  };
  const std::vector<Case> cases = {
      {"fits one window", 400000, {}, {{0, 400000}}, {{0, 400000}}},
      {"steady sound", 1000000, {}, {{0, 1000000}}, {{0, 480000}, {480000, 960000}, {960000, 1000000}}},
      // Frames 38..49 of the later half (from 240,000) are silent: cut at 240,000 + 44 * 1,600.
      {"silence in the later half",
       1000000,
       {{300800, 320000}},
       {{0, 1000000}},
       {{0, 310400}, {310400, 790400}, {790400, 1000000}}},
      {"silence in the first half is not used",
       1000000,
       {{100000, 200000}},
       {{0, 1000000}},
       {{0, 480000}, {480000, 960000}, {960000, 1000000}}},
      {"one clip inside the audio", 1000000, {}, {{32000, 640000}}, {{32000, 512000}, {512000, 640000}}},
      {"open clip to the end", 1000000, {}, {{800000, 1000000}}, {{800000, 1000000}}},
      // Shorter than the padding: still transcribed.
      {"short clip", 1000000, {}, {{100000, 110000}}, {{100000, 110000}}},
      {"clip end beyond the audio is clamped", 1000000, {}, {{900000, 1200000}}, {{900000, 1000000}}},
      {"two clips", 1000000, {}, {{0, 20000}, {500000, 520000}}, {{0, 20000}, {500000, 520000}}},
      {"empty clip", 1000000, {}, {{5000, 5000}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = loudAudio(c.count, c.silences);
    const auto chunks = chunker.chunkClips(audio, 480000, c.clips);
    EXPECT_EQ(bounds(chunks), c.expected);
    expectSamplesAreTheirOwn(audio, chunks);
  }
}

TEST(VADAudioChunker, TailAfterACutNearTheClipEndIsKept) {
  // 490,000 samples with a silence at [470,400, 478,400): its middle (about 474,000) lies within the last
  // 16,000 samples, where a cut would leave a tail too short to start a chunk. The cut moves before the
  // padding, into the silence's part at [470,599, 473,999), and the tail is a chunk of its own.
  const auto audio = loudAudio(490000, {{470400, 478400}});
  const auto chunks = VADAudioChunker().chunkClips(audio, 480000, {{0, 490000}});
  EXPECT_EQ(bounds(chunks), (Clips{{0, 472199}, {472199, 490000}}));
  expectSamplesAreTheirOwn(audio, chunks);
}

TEST(VADAudioChunker, ClipsStartingAtOrPastTheEndOfTheAudio) {
  const auto audio = loudAudio(1000000);
  struct Case {
    const char* name;
    Clips clips;
    bool fails;
    Clips expected;
  };
  const std::vector<Case> cases = {
      {"clip beyond the audio", {{1120000, 1280000}}, true, {}},
      {"clip from the last sample on", {{1000000, 1100000}}, true, {}},
      {"open clip from past the end ends before it starts", {{1120000, 1000000}}, false, {}},
      {"clip at the end within the padding", {{1000000, 1016000}}, false, {}},
      {"earlier clips are kept", {{0, 20000}, {1200000, 1000000}}, false, {{0, 20000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto chunks = VADAudioChunker().chunkClips(audio, 480000, c.clips);
      EXPECT_FALSE(c.fails) << "expected an error";
      EXPECT_EQ(bounds(chunks), c.expected);
    } catch (const WhisperError& e) {
      EXPECT_TRUE(c.fails) << e.message();
      EXPECT_EQ(e.errorCase(), WhisperError::Case::audioProcessingFailed);
      EXPECT_EQ(e.message(), "startIndex is outside the buffer size");
    }
  }
  // A short array is one chunk whatever the clips say.
  const auto shortAudio = loudAudio(1000);
  EXPECT_EQ(bounds(VADAudioChunker().chunkClips(shortAudio, 480000, {{5000, 6000}})), (Clips{{0, 1000}}));
}

TEST(VADAudioChunker, UsesTheGivenDetector) {
  // A detector with 400-sample frames and a high threshold finds the quieter stretch silent.
  std::vector<float> samples(100000, 0.5f);
  std::fill(samples.begin() + 70000, samples.begin() + 74000, 0.1f);
  const VADAudioChunker chunker(1000, std::make_shared<EnergyVAD>(EnergyVAD::Samples{
                                          .frameLengthSamples = 400, .energyThreshold = 0.2f}));
  EXPECT_EQ(chunker.vad().frameLengthSamples(), 400);
  // Later half of [0, 80,000) starts at 40,000: silent frames 75..84 -> cut at 40,000 + 80 * 400.
  EXPECT_EQ(bounds(chunker.chunkClips(samples, 80000, {{0, 100000}})), (Clips{{0, 72000}, {72000, 100000}}));
}

TEST(VADAudioChunker, ChunkResultsMoveOntoTheWholeTimeline) {
  auto result = [](float start) {
    TranscriptionSegment segment;
    segment.seek = 0;
    segment.start = start;
    segment.end = start + 1.0f;
    return std::make_shared<TranscriptionResult>("text", std::vector<TranscriptionSegment>{segment});
  };
  const auto r1 = result(0.5f), r2 = result(1.0f), r3 = result(2.0f);
  const std::vector<AudioChunk> chunks = {{0, {}}, {480000, {}}, {960000, {}}};
  const std::vector<Outcome<TranscriptionResultList>> outcomes = {
      Outcome<TranscriptionResultList>::success({r1}),
      Outcome<TranscriptionResultList>::failure(std::make_exception_ptr(std::runtime_error("boom"))),
      Outcome<TranscriptionResultList>::success({r2, r3})};
  const auto merged = VADAudioChunker().updateSeekOffsetsForResults(outcomes, chunks);
  ASSERT_EQ(merged, (TranscriptionResultList{r1, r2, r3}));
  EXPECT_EQ(r1->seekTime(), 0.0f);
  EXPECT_EQ(r1->segments()[0].start, 0.5f);
  EXPECT_EQ(r2->seekTime(), 60.0f);
  EXPECT_EQ(r2->segments()[0].start, 61.0f);
  EXPECT_EQ(r3->segments()[0].end, 63.0f);
  EXPECT_EQ(r3->segments()[0].seek, 960000);
}

TEST(VADAudioChunker, ClipTimestampsOfTheDecodingOptions) {
  const auto audio = loudAudio(1000000);
  const VADAudioChunker chunker;
  auto withClips = [](std::vector<float> timestamps) {
    DecodingOptions options;
    options.clipTimestamps = std::move(timestamps);
    return options;
  };
  const auto inside = withClips({2.0f, 40.0f});
  EXPECT_EQ(bounds(chunker.chunkAll(audio, 480000, &inside)), (Clips{{32000, 512000}, {512000, 640000}}));
  const auto open = withClips({50.0f});
  EXPECT_EQ(bounds(chunker.chunkAll(audio, 480000, &open)), (Clips{{800000, 1000000}}));
  EXPECT_EQ(bounds(chunker.chunkAll(audio, 480000, nullptr)),
            (Clips{{0, 480000}, {480000, 960000}, {960000, 1000000}}));
  const auto beyond = withClips({70.0f, 80.0f});
  EXPECT_THROW(chunker.chunkAll(audio, 480000, &beyond), WhisperError);
  // One timestamp past the end opens a clip that ends with the audio, before it starts: no chunk.
  const auto openBeyond = withClips({70.0f});
  EXPECT_TRUE(chunker.chunkAll(audio, 480000, &openBeyond).empty());
  // Audio within the limit is one chunk, whatever the options say.
  const auto shortAudio = loudAudio(400000);
  const auto chunks = chunker.chunkAll(shortAudio, 480000, &beyond);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].seekOffsetIndex, 0);
  EXPECT_EQ(chunks[0].audioSamples, shortAudio);
}

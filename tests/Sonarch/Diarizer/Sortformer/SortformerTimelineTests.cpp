// Speaker turns from frame probabilities: hysteresis, joining, minimum lengths, tentative frames, trimming.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "Sonarch/Diarizer/Sortformer/SortformerTimeline.hpp"

using namespace Sonarch;

namespace {

// Frame-major probabilities of four speakers where speaker 0 takes the given values and the others 0.
std::vector<float> speakerZero(const std::vector<float>& values) {
  std::vector<float> p;
  for (float v : values) p.insert(p.end(), {v, 0, 0, 0});
  return p;
}

SortformerChunkResult chunk(const std::vector<float>& confirmed, const std::vector<float>& tentative = {}) {
  SortformerChunkResult r;
  r.speakerPredictions = speakerZero(confirmed);
  r.frameCount = static_cast<std::int64_t>(confirmed.size());
  r.tentativePredictions = speakerZero(tentative);
  r.tentativeFrameCount = static_cast<std::int64_t>(tentative.size());
  return r;
}

std::vector<std::pair<std::int64_t, std::int64_t>> spans(const std::vector<SortformerSegment>& segments) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& s : segments) out.emplace_back(s.startFrame, s.endFrame);
  return out;
}

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

std::vector<bool> finalFlags(const std::vector<SortformerSegment>& segments) {
  std::vector<bool> out;
  for (const auto& s : segments) out.push_back(s.isFinalized);
  return out;
}

}  // namespace

TEST(SortformerTimeline, HysteresisAndSegments) {
  SortformerTimeline timeline;
  timeline.addChunk(chunk({0.2f, 0.7f, 0.9f, 0.6f, 0.3f}));
  ASSERT_EQ(timeline.segments()[0].size(), 1u);
  const auto& segment = timeline.segments()[0][0];
  EXPECT_EQ(segment.startFrame, 1);
  EXPECT_EQ(segment.endFrame, 4);
  EXPECT_TRUE(segment.isFinalized);
  EXPECT_EQ(segment.length(), 3);
  EXPECT_FLOAT_EQ(segment.startTime(), 0.08f);
  EXPECT_FLOAT_EQ(segment.endTime(), 0.32f);
  EXPECT_EQ(segment.speakerLabel(), "Speaker 0");
  EXPECT_EQ(timeline.numFrames(), 5);
  EXPECT_FLOAT_EQ(timeline.duration(), 0.4f);
  EXPECT_FLOAT_EQ(timeline.probability(0, 2), 0.9f);
  EXPECT_FLOAT_EQ(timeline.probability(0, 5), 0.0f);
  EXPECT_FLOAT_EQ(timeline.probability(4, 1), 0.0f);

  struct Case {
    const char* what;
    SortformerPostProcessingConfig config;
    std::vector<float> values;
    Spans expected;  // after finalize()
  };
  SortformerPostProcessingConfig joining;
  joining.minFramesOff = 2;
  SortformerPostProcessingConfig minimumOn;
  minimumOn.minFramesOn = 3;
  SortformerPostProcessingConfig padded;
  padded.onsetPadFrames = 1;
  padded.offsetPadFrames = 2;
  const Case cases[] = {
      {"the onset threshold itself does not start a turn", {}, {0.5f, 0.5f, 0.4f}, {}},
      {"the offset threshold itself keeps a turn open", {}, {0.6f, 0.5f, 0.5f, 0.4f}, {{0, 3}}},
      {"not a number ends a turn", {}, {0.6f, 0.6f, std::nanf(""), 0.0f}, {{0, 2}}},
      // (the first onset also lies within two frames of frame 0, where every speaker's last turn "ended")
      {"a gap of two frames joins", joining, {0, 0.9f, 0.9f, 0, 0, 0.9f, 0}, {{0, 6}}},
      {"a gap of three frames does not", joining, {0, 0, 0, 0.9f, 0, 0, 0, 0.9f, 0}, {{3, 4}, {7, 8}}},
      {"a run of minFramesOn frames is dropped",
       minimumOn,
       {0.9f, 0.9f, 0.9f, 0, 0.9f, 0.9f, 0.9f, 0.9f, 0},
       {{4, 8}}},
      {"padding widens a turn", padded, {0, 0, 0.9f, 0.9f, 0, 0, 0, 0, 0}, {{1, 6}}},
  };
  for (const auto& c : cases) {
    SortformerTimeline t(c.config);
    t.addChunk(chunk(c.values));
    t.finalize();
    EXPECT_EQ(spans(t.segments()[0]), c.expected) << c.what;
    // The same probabilities as one whole recording give the same turns.
    SortformerTimeline whole(speakerZero(c.values), c.config, true);
    EXPECT_EQ(spans(whole.segments()[0]), c.expected) << c.what << " (whole recording)";
  }

  // Joining across chunks: the first turn ends at frame 10, an onset at 12 joins it, at 13 it would not.
  for (const auto& [gap, expected] : {std::pair{2, Spans{{0, 14}}}, std::pair{3, Spans{{0, 10}, {13, 15}}}}) {
    SortformerTimeline t(joining);
    t.addChunk(chunk(std::vector<float>(10, 0.9f)));
    std::vector<float> next(static_cast<std::size_t>(gap), 0.0f);
    next.insert(next.end(), {0.9f, 0.9f, 0.0f});
    t.addChunk(chunk(next));
    t.finalize();
    EXPECT_EQ(spans(t.segments()[0]), expected) << "gap " << gap;
  }
}

TEST(SortformerTimeline, TentativeFramesAndFinalize) {
  SortformerTimeline timeline;
  timeline.addChunk(chunk({0.1f, 0.9f, 0.9f}, {0.9f, 0.9f}));
  EXPECT_TRUE(timeline.segments()[0].empty());
  ASSERT_EQ(timeline.tentativeSegments()[0].size(), 1u);
  EXPECT_EQ(timeline.tentativeSegments()[0][0].startFrame, 1);
  EXPECT_EQ(timeline.tentativeSegments()[0][0].endFrame, 5);  // numFrames 3 + 2 tentative
  EXPECT_EQ(timeline.numTentative(), 2);
  EXPECT_FLOAT_EQ(timeline.tentativeDuration(), 0.4f);
  EXPECT_FLOAT_EQ(timeline.tentativeProbability(0, 1), 0.9f);
  EXPECT_FLOAT_EQ(timeline.tentativeProbability(0, 2), 0.0f);

  // The next chunk rebuilds the tentative layer from the saved state.
  timeline.addChunk(chunk({0.9f, 0.2f}, {0.1f}));
  ASSERT_EQ(timeline.segments()[0].size(), 1u);
  EXPECT_EQ(spans(timeline.segments()[0]), (Spans{{1, 4}}));
  EXPECT_TRUE(timeline.tentativeSegments()[0].empty());

  timeline.addChunk(chunk({0.9f}, {0.9f, 0.9f}));
  timeline.finalize();
  EXPECT_EQ(spans(timeline.segments()[0]), (Spans{{1, 4}, {5, 8}}));
  EXPECT_FALSE(timeline.segments()[0][1].isFinalized);
  EXPECT_EQ(timeline.numFrames(), 8);
  EXPECT_EQ(timeline.numTentative(), 0);

  // A trailing turn of exactly minFramesOn frames survives finalize(); a shorter one does not.
  SortformerPostProcessingConfig minimumOn;
  minimumOn.minFramesOn = 3;
  for (const auto& [frames, kept] : {std::pair{3, true}, std::pair{2, false}}) {
    SortformerTimeline t(minimumOn);
    t.addChunk(chunk({0.0f}, std::vector<float>(static_cast<std::size_t>(frames), 0.9f)));
    t.finalize();
    EXPECT_EQ(t.segments()[0].size(), kept ? 1u : 0u) << frames;
  }

  timeline.reset();
  EXPECT_EQ(timeline.numFrames(), 0);
  EXPECT_TRUE(timeline.segments()[0].empty());
}

TEST(SortformerTimeline, StreamedTurnsEqualTheWholeRecordingsWithPaddingAndJoining) {
  // A turn closing in the last frames of a chunk waits for the next chunk to decide whether the speaker
  // resumes; when the speaker stays silent it is kept, not lost with the chunk's tentative layer.
  SortformerPostProcessingConfig joining;
  joining.minFramesOff = 2;
  {
    SortformerTimeline t(joining);
    t.addChunk(chunk({0.9f, 0.9f, 0.9f, 0.9f, 0, 0}));
    EXPECT_EQ(spans(t.tentativeSegments()[0]), (Spans{{0, 4}}));
    t.addChunk(chunk({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(spans(t.segments()[0]), (Spans{{0, 4}})) << "decided once the next chunk shows no onset";
    EXPECT_TRUE(t.segments()[0][0].isFinalized);
    EXPECT_TRUE(t.tentativeSegments()[0].empty());
    t.finalize();
    EXPECT_EQ(spans(t.segments()[0]), (Spans{{0, 4}}));
  }

  // A stream whose last chunk has no tentative frames (as the end of a stream delivers it) still closes the
  // turn open at its end, and with joining keeps the turn that one joined.
  {
    SortformerTimeline t;
    t.addChunk(chunk({0, 0, 0.9f, 0.9f, 0.9f, 0.9f}, {0.9f}));
    t.addChunk(chunk({0.9f, 0.9f, 0.9f}));
    EXPECT_EQ(spans(t.tentativeSegments()[0]), (Spans{{2, 9}})) << "the open turn is shown";
    t.finalize();
    EXPECT_EQ(spans(t.segments()[0]), (Spans{{2, 9}}));
    SortformerPostProcessingConfig padded = joining;
    padded.offsetPadFrames = 1;
    SortformerTimeline u(padded);
    u.addChunk(chunk({0.9f, 0.9f, 0, 0.9f, 0.9f, 0.9f}, {0.9f}));
    u.addChunk(chunk({0.9f, 0.9f, 0.9f}));
    u.finalize();
    EXPECT_EQ(spans(u.segments()[0]), (Spans{{0, 10}}));
  }

  // Four speakers of random talk, streamed in chunks of six confirmed frames whose right context is the
  // next frames, against the same probabilities as one recording, under pads, joining and minimum lengths.
  // The stream ends either with a chunk whose right context reaches the end or, as a flushed stream does,
  // with a last chunk of confirmed frames only; one speaker talks through the last frames.
  struct Settings {
    std::int64_t onsetPad, offsetPad, minOn, minOff;
  };
  const Settings settings[] = {{0, 0, 0, 0}, {0, 0, 0, 2}, {1, 2, 0, 0}, {0, 3, 0, 0},
                               {2, 1, 1, 3}, {0, 0, 3, 6}, {3, 3, 2, 7}, {1, 0, 0, 1}};
  std::mt19937 random(7);
  for (const auto& setting : settings)
    for (int recording = 0; recording < 12; ++recording) {
      const bool flushed = recording % 2 == 1;
      SortformerPostProcessingConfig config;
      config.onsetPadFrames = setting.onsetPad;
      config.offsetPadFrames = setting.offsetPad;
      config.minFramesOn = setting.minOn;
      config.minFramesOff = setting.minOff;
      // Turns and pauses of 1-12 frames per speaker, so that many turns end near a chunk's end.
      const std::int64_t frames = 97, confirmed = 6, context = 7;  // fifteen chunks
      std::vector<float> all(static_cast<std::size_t>(frames * 4), 0.0f);
      for (std::int64_t s = 0; s < 4; ++s) {
        bool talking = random() % 2 == 0;
        for (std::int64_t f = 0; f < frames;) {
          const auto run = static_cast<std::int64_t>(1 + random() % 12);
          for (std::int64_t i = f; i < std::min(frames, f + run); ++i)
            all[static_cast<std::size_t>(i * 4 + s)] = talking ? 0.9f : 0.1f;
          f += run;
          talking = !talking;
        }
      }
      for (std::int64_t i = frames - 5; i < frames; ++i)
        all[static_cast<std::size_t>(i * 4 + recording % 4)] = 0.9f;
      const auto slice = [&](std::int64_t from, std::int64_t count) {
        count = std::max<std::int64_t>(0, std::min(count, frames - from));
        return std::vector<float>(all.begin() + from * 4, all.begin() + (from + count) * 4);
      };
      SortformerTimeline streamed(config);
      const std::int64_t streamedFrames = frames - context;
      for (std::int64_t from = 0; from < streamedFrames; from += confirmed) {
        const bool last = from + confirmed >= streamedFrames;
        SortformerChunkResult r;
        r.speakerPredictions = slice(from, last && flushed ? frames : confirmed);
        r.frameCount = static_cast<std::int64_t>(r.speakerPredictions.size()) / 4;
        r.tentativePredictions = slice(from + confirmed, context);
        if (last) r.tentativePredictions = flushed ? std::vector<float>{} : slice(from + confirmed, frames);
        r.tentativeFrameCount = static_cast<std::int64_t>(r.tentativePredictions.size()) / 4;
        streamed.addChunk(r);
      }
      streamed.finalize();
      const SortformerTimeline whole(all, config, true);
      ASSERT_EQ(streamed.numFrames(), frames);
      for (std::size_t s = 0; s < 4; ++s)
        EXPECT_EQ(spans(streamed.segments()[s]), spans(whole.segments()[s]))
            << "pads " << setting.onsetPad << "/" << setting.offsetPad << ", minOn " << setting.minOn
            << ", minOff " << setting.minOff << ", recording " << recording << (flushed ? " (flushed)" : "")
            << ", speaker " << s;
      // Ended with confirmed frames only, the stream knows as much as the whole recording: the same turns
      // are final.
      if (flushed) {
        for (std::size_t s = 0; s < 4; ++s)
          EXPECT_EQ(finalFlags(streamed.segments()[s]), finalFlags(whole.segments()[s]));
      }
    }
}

TEST(SortformerTimeline, TrimmedFramesAnswerZeroAndOthersTheirOwnValue) {
  SortformerPostProcessingConfig limited;
  limited.maxStoredFrames = 100;
  SortformerTimeline timeline(limited);
  std::vector<float> values(500);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 1000.0f;
  for (std::size_t first = 0; first < 500; first += 50)
    timeline.addChunk(chunk(std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(first),
                                               values.begin() + static_cast<std::ptrdiff_t>(first + 50))));
  EXPECT_EQ(timeline.numFrames(), 500);
  EXPECT_EQ(timeline.framePredictions().size(), 400u);
  EXPECT_FLOAT_EQ(timeline.probability(0, 150), 0.0f);   // trimmed away
  EXPECT_FLOAT_EQ(timeline.probability(0, 450), 0.45f);  // the asked frame's own value
  EXPECT_FLOAT_EQ(timeline.probability(0, 400), 0.4f);
  EXPECT_FLOAT_EQ(timeline.probability(0, 499), 0.499f);

  const auto fromTimes = SortformerSegment::fromTimes(1, 0.04f, 0.2f, true);
  EXPECT_EQ(fromTimes.startFrame, 1);
  EXPECT_EQ(fromTimes.endFrame, 3);
  auto a = SortformerSegment(0, 2, 5, true), b = SortformerSegment(0, 5, 9, true);
  EXPECT_TRUE(a.overlaps(b));
  EXPECT_NE(a.id, b.id);
  a.absorb(b);
  EXPECT_EQ(a.endFrame, 9);
  a.extendStart(1);
  a.extendEnd(3);
  EXPECT_EQ(a.startFrame, 1);
  EXPECT_EQ(a.endFrame, 9);
}

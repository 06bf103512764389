/*
 * Checks the stateless helpers behind speaker clustering: cosine distance, embedding validation,
 * the assignment rule under the desktop and handheld configs, speaker creation, nearest-speaker
 * search, embedding blending, raw-history append and removal, and merging. Each helper takes plain
 * vectors and lists and returns a result or an empty optional, so the tests feed edge cases
 * straight in and read the returned structs. A capturing log sink checks the error text some
 * failures write.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include "Platform/Foundation/Logging.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Sonarch/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "tests/Sonarch/Diarizer/Clustering/SpeakerTestSupport.hpp"

namespace {

using namespace Sonarch;
using speakertest::vec;
using U = SpeakerUtilities;
using Clock = std::chrono::system_clock;

// Makes `count` entries with fresh UUIDs, unit vectors on axes 0 to count - 1 and timestamps one
// second apart starting at `first`.
std::vector<RawEmbedding> history(std::size_t count, Clock::time_point first) {
  std::vector<RawEmbedding> raw;
  for (std::size_t i = 0; i < count; ++i)
    raw.emplace_back(foundation::makeUuid(), vec(i), first + std::chrono::seconds(i));
  return raw;
}

TEST(SpeakerUtilities, CosineDistance) {
  auto log = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(log);
  EXPECT_FLOAT_EQ(U::cosineDistance(vec(0), vec(0)), 0.0f);
  EXPECT_FLOAT_EQ(U::cosineDistance(vec(0), vec(0, -1.0f)), 2.0f);
  // Both vectors point along (1, 2), one scaled by three, so the distance is near 0: magnitude
  // does not count, only direction.
  EXPECT_NEAR(U::cosineDistance(vec(0, 1, 1, 2), vec(0, 3, 1, 6)), 0.0f, 1e-6);
  // Vectors of different lengths give infinity rather than a partial result, and the error names
  // both lengths.
  EXPECT_TRUE(std::isinf(U::cosineDistance({1, 2, 3}, {1, 2, 3, 4})));
  EXPECT_TRUE(log->contains("Invalid embeddings: a.count=3, b.count=4", foundation::LogLevel::error));
  EXPECT_TRUE(std::isinf(U::cosineDistance(vec(0), std::vector<float>(256, 0.0f))));
  EXPECT_TRUE(log->contains("Zero magnitude embedding detected"));
  // A NaN component also gives infinity, so no NaN distance reaches a caller's comparisons.
  EXPECT_TRUE(std::isinf(U::cosineDistance(vec(0, std::nanf("")), vec(0))));
}

TEST(SpeakerUtilities, EmbeddingValidation) {
  EXPECT_FALSE(U::validateEmbedding({}));
  // A vector of magnitude 0.1 fails while 0.2 passes, so validation rejects weak embeddings as
  // well as empty or non-finite ones.
  EXPECT_FALSE(U::validateEmbedding(vec(0, 0.1f)));
  EXPECT_FALSE(U::validateEmbedding(vec(0, 1.0f, 1, std::numeric_limits<float>::infinity())));
  EXPECT_FALSE(U::validateEmbedding(vec(0, std::nanf(""))));
  EXPECT_TRUE(U::validateEmbedding(vec(0, 0.2f)));
}

struct AssignCase {
  float distance;
  float duration;
  bool assign;
  bool update;
  const char* reason;
};

TEST(SpeakerUtilities, TheAssignmentRule) {
  // Among these rows, updating is allowed only at a distance of 0.45 or less with at least 4
  // seconds; a NaN in either input matches no accepting rule and ends at the short-duration
  // reason.
  const std::vector<AssignCase> cases = {
      {0.1f, 0.5f, true, false, "Very high confidence match"},
      {0.1f, 4.0f, true, true, "Very high confidence match"},
      {0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
      {0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
      {0.45f, 4.0f, true, true, "Sufficient confidence and duration"},
      {0.4f, 2.0f, true, false, "Sufficient confidence and duration"},
      {0.5f, 0.5f, false, false, "Duration too short"},
      {0.7f, 10.0f, false, false, "Distance too far"},
      {0.65f, 0.1f, false, false, "Distance too far"},
      {std::nanf(""), 5.0f, false, false, "Duration too short"},
      {0.3f, std::nanf(""), false, false, "Duration too short"},
  };
  for (const auto& c : cases) {
    const auto d = U::shouldAssignSpeaker(c.distance, c.duration, U::AssignmentConfig::desktop());
    EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
    EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
    EXPECT_EQ(d.reason, c.reason) << c.distance << " " << c.duration;
  }
  EXPECT_FLOAT_EQ(U::shouldAssignSpeaker(0.1f, 0.5f, U::AssignmentConfig::desktop()).confidence, 0.9f);
  // The handheld config is stricter than the desktop one, which still assigned at a distance of
  // 0.5.
  EXPECT_FLOAT_EQ(U::AssignmentConfig::handheld().maxDistanceForAssignment, 0.55f);
}

TEST(SpeakerUtilities, CreationAndClosestSpeaker) {
  auto log = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(log);
  const auto failed =
      U::validateSpeakerCreation("1", std::nullopt, 3.9f, vec(0), U::AssignmentConfig::desktop());
  ASSERT_TRUE(std::holds_alternative<U::SpeakerCreationFailure>(failed));
  // The failure text reports both the given duration and the config's minimum.
  EXPECT_EQ(std::get<U::SpeakerCreationFailure>(failed).reason, "Duration 3.9 < minimum 4.0");
  EXPECT_EQ(U::createSpeaker("1", std::nullopt, 5.0f, vec(0, 0.05f), U::AssignmentConfig::desktop()),
            nullptr);
  EXPECT_TRUE(log->contains("Failed to create speaker: Invalid embedding: failed quality checks"));
  // The 4.0 on axis 3 is normalised, so the stored embedding equals vec(3), and with no name given
  // the name is built from the id.
  const auto s = U::createSpeaker("7", std::nullopt, 5.0f, vec(3, 4.0f), U::AssignmentConfig::desktop());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name(), "Speaker 7");
  EXPECT_EQ(s->currentEmbedding(), vec(3));
  const auto other = std::make_shared<Speaker>("8", "b", vec(4), 1.0f);
  const auto twin = std::make_shared<Speaker>("9", "c", vec(3), 1.0f);
  // `s` and `twin` are both at distance 0; the earlier one in the list wins, so the search
  // replaces its best only on a strictly smaller distance.
  EXPECT_EQ(U::findClosestSpeaker(vec(3), {other, s, twin}).speaker, s);  // the earlier of equal distances
  EXPECT_EQ(U::findClosestSpeaker(vec(3), {}).speaker, nullptr);
  // A query of another length is infinitely far from every speaker, so no speaker is returned.
  EXPECT_EQ(U::findClosestSpeaker(vec(3, 1, 1, 0, 5), {s}).speaker, nullptr);
}

TEST(SpeakerUtilities, EmbeddingUpdate) {
  EXPECT_FALSE(U::updateEmbedding({}, vec(0), 0.9f));
  EXPECT_FALSE(U::updateEmbedding(vec(0), vec(0, 1, 1, 0, 10), 0.9f));
  // Both inputs are brought to unit length before blending: half of (1, 0) plus half of (0, 1) is
  // (0.5, 0.5), which normalises to 0.7071 on each axis.
  const auto r = U::updateEmbedding(vec(0, 2.0f), vec(1, 3.0f), 0.5f);
  ASSERT_TRUE(r);
  EXPECT_NEAR((*r)[0], std::sqrt(0.5f), 1e-6);
  EXPECT_NEAR((*r)[1], std::sqrt(0.5f), 1e-6);
}

TEST(SpeakerUtilities, RawHistory) {
  const auto t0 = Clock::now();
  const auto full = U::addRawEmbedding(history(50, t0), foundation::makeUuid(), vec(100), t0, 50);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->updated.size(), 50u);
  EXPECT_EQ(full->updated.front().embedding, vec(1));
  // Appending to one entry does not ask for a recalculation, but appending to two does.
  EXPECT_FALSE(U::addRawEmbedding(history(1, t0), foundation::makeUuid(), vec(9), t0, 50)->shouldRecalculate);
  EXPECT_TRUE(U::addRawEmbedding(history(2, t0), foundation::makeUuid(), vec(9), t0, 50)->shouldRecalculate);
  // A capacity of 0 or a zero embedding makes the append fail.
  EXPECT_FALSE(U::addRawEmbedding({}, foundation::makeUuid(), vec(9), t0, 0));
  EXPECT_FALSE(U::addRawEmbedding({}, foundation::makeUuid(), vec(9, 0.0f), t0, 50));
  const auto only = history(1, t0);
  std::string lower = only[0].segmentId;  // the same UUID in lower case
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Removal matches ids without regard to case; emptying the history does not ask for a
  // recalculation.
  const auto removal = U::removeRawEmbedding(only, lower);
  EXPECT_TRUE(removal.updated.empty());
  EXPECT_TRUE(removal.removed);
  EXPECT_FALSE(removal.shouldRecalculate);
  EXPECT_FALSE(U::removeRawEmbedding(only, foundation::makeUuid()).removed);

  const auto update = U::updateSpeakerWithSegment(vec(0), history(50, t0), 2.0f, 1.5f, vec(7, 2.0f),
                                                  foundation::makeUuid(), 0.9f, 1.0f);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->updatedRawEmbeddings.size(), 50u);
  // The updated duration is the speaker's 2.0 plus the segment's 1.5, and the history stays at the
  // cap of fifty.
  EXPECT_FLOAT_EQ(update->updatedDuration, 3.5f);
  EXPECT_TRUE(update->shouldRecalculate);
  EXPECT_FALSE(
      U::updateSpeakerWithSegment(vec(0), {}, 2.0f, 0.5f, vec(7), foundation::makeUuid(), 0.9f, 1.0f));
}

TEST(SpeakerUtilities, MergingHistories) {
  const auto t0 = Clock::now();
  const auto older = history(30, t0);
  const auto newer = history(30, t0 + std::chrono::seconds(100));
  const auto trimmed = U::mergeSpeakers(older, 1.0f, newer, 2.0f, 50);
  ASSERT_EQ(trimmed.mergedRaw.size(), 50u);
  // As in the record test, the 50 newest of 60 are kept, oldest first, so seconds 0 to 9 go.
  EXPECT_EQ(trimmed.mergedRaw.front().timestamp, t0 + std::chrono::seconds(10));
  EXPECT_EQ(trimmed.mergedRaw.back().timestamp, t0 + std::chrono::seconds(129));
  EXPECT_FLOAT_EQ(trimmed.mergedDuration, 3.0f);
  const auto all = U::mergeSpeakers(newer, 1.0f, older, 2.0f, 100);
  ASSERT_EQ(all.mergedRaw.size(), 60u);
  EXPECT_EQ(all.mergedRaw.front().timestamp, newer.front().timestamp);  // concatenation order
  // A negative capacity leaves no entries.
  EXPECT_EQ(U::mergeSpeakers(older, 1.0f, newer, 2.0f, -1).mergedRaw.size(), 0u);
  // The three-value entry does not lengthen the result, and the mean of (1, 0) and (0, 1)
  // normalises to 0.7071 on axis 0.
  const auto mean = U::averageEmbeddings({{1, 0}, {0, 1}, {1, 1, 1}});
  ASSERT_TRUE(mean);
  EXPECT_NEAR((*mean)[0], std::sqrt(0.5f), 1e-6);
  EXPECT_EQ(mean->size(), 2u);
  EXPECT_FALSE(U::averageEmbeddings({}));
  EXPECT_FALSE(U::averageEmbeddings({{}}));
}

}  // namespace

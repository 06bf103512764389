/*
 * Exercises the Speaker record and its SendableSpeaker snapshot through their public calls:
 * construction, gated embedding updates, the capped raw history, merging, snapshot ids, equality
 * and the JSON round trip. Each test builds records from the support header's axis vectors, so
 * stored embeddings can be checked axis by axis. Histories come from the local helper, whose
 * entries differ in axis and timestamp, so the capacity and merge tests can tell which entries
 * survived.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include "Platform/Foundation/Uuid.hpp"
#include "Sonarch/Diarizer/Clustering/Speaker.hpp"
#include "tests/Sonarch/Diarizer/Clustering/SpeakerTestSupport.hpp"

namespace {

using namespace Sonarch;
using speakertest::vec;
using Clock = std::chrono::system_clock;

// Builds `count` entries, each with a fresh UUID, a unit vector on axis `axis + i` (wrapping past
// 256) and a timestamp i seconds after `first`, so entry i is identifiable by either its embedding
// or its time.
std::vector<RawEmbedding> history(std::size_t count, Clock::time_point first, std::size_t axis = 0) {
  std::vector<RawEmbedding> raw;
  for (std::size_t i = 0; i < count; ++i) {
    raw.emplace_back(foundation::makeUuid(), vec(axis + i), first + std::chrono::seconds(i));
  }
  return raw;
}

TEST(SpeakerRecord, CreationWithoutIdOrNameTakesAnUpperCaseUuidAndOneDate) {
  const Speaker s(std::nullopt, std::nullopt, vec(0, 3.0f), 2.0f);
  EXPECT_TRUE(foundation::isUuid(s.id()));
  // Checks every character rather than comparing against a fixed string, because the generated
  // UUID differs on each run.
  for (char c : s.id()) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c)));
  EXPECT_EQ(s.name(), s.id());
  EXPECT_EQ(s.createdAt(), s.updatedAt());
  EXPECT_EQ(s.updateCount(), 1);
  EXPECT_TRUE(s.rawEmbeddings().empty());
  EXPECT_FLOAT_EQ(s.currentEmbedding()[0], 1.0f);  // stored at unit length
  // A zero vector with zero duration must come back as all zeros, so normalising on construction
  // has to leave a zero-magnitude vector alone rather than divide by its length.
  const Speaker zero("z", "z", std::vector<float>(256, 0.0f), 0);
  EXPECT_EQ(zero.currentEmbedding(), std::vector<float>(256, 0.0f));
}

TEST(SpeakerRecord, AnUpdateBelowTheEnergyFloorChangesNothing) {
  Speaker s("1", "a", vec(0), 1.0f);
  const auto before = s.updatedAt();
  s.updateMainEmbedding(5.0f, vec(1, 0.099f), foundation::makeUuid(), 0.9f);  // below the floor
  // The comparisons check that a rejected update leaves the duration, count, timestamp and history
  // exactly as they were, not just the embedding.
  EXPECT_EQ(s.duration(), 1.0f);
  EXPECT_EQ(s.updateCount(), 1);
  EXPECT_EQ(s.updatedAt(), before);
  EXPECT_TRUE(s.rawEmbeddings().empty());
}

TEST(SpeakerRecord, AFirstUpdateTakesTheNewEmbeddingWhateverAlpha) {
  // With an empty history the only entry after the update is the newcomer, so every alpha,
  // including 0 and 1, must land on axis 1 at unit length while the duration adds up to 1 + 2 = 3.
  for (float alpha : {0.0f, 0.5f, 0.9f, 1.0f}) {
    Speaker s("1", "a", vec(0), 1.0f);
    s.updateMainEmbedding(2.0f, vec(1, 2.0f), foundation::makeUuid(), alpha);
    EXPECT_NEAR(s.currentEmbedding()[1], 1.0f, 1e-6) << alpha;
    EXPECT_NEAR(s.currentEmbedding()[0], 0.0f, 1e-6) << alpha;
    EXPECT_EQ(s.updateCount(), 2);
    EXPECT_FLOAT_EQ(s.duration(), 3.0f);
    EXPECT_EQ(s.rawEmbeddings().size(), 1u);
  }
}

// With a history, the stored embedding becomes normalise(alpha x normalise(mean of the history with the new
// one) + (1 - alpha) x the new one): alpha weighs the history, not the newcomer.
TEST(SpeakerRecord, AnUpdateBlendsTheHistoryMeanWithTheNewEmbedding) {
  // Worked first case, alpha 0.9: the mean of vec(0) and vec(1) normalises to (0.7071, 0.7071);
  // 0.9 of that plus 0.1 of (0, 1) is (0.6364, 0.7364), whose length 0.9733 gives (0.6539,
  // 0.7566).
  const struct {
    std::vector<std::vector<float>> history;
    std::vector<float> added;
    float alpha;
    std::array<float, 3> expected;  // axes 0, 1, 2
  } cases[] = {
      {{vec(0)}, vec(1), 0.9f, {0.6538656f, 0.7566107f, 0.0f}},
      {{vec(0)}, vec(1), 0.1f, {0.0726517f, 0.9973574f, 0.0f}},
      {{vec(0), vec(2)}, vec(1, 2.0f), 0.9f, {0.5405850f, 0.6446206f, 0.5405850f}},
  };
  for (const auto& c : cases) {
    Speaker s("1", "a", vec(0), 1.0f);
    for (const auto& e : c.history) s.addRawEmbedding(RawEmbedding(foundation::makeUuid(), e, Clock::now()));
    s.updateMainEmbedding(1.0f, c.added, foundation::makeUuid(), c.alpha);
    const auto stored = s.currentEmbedding();
    for (std::size_t axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(stored[axis], c.expected[axis], 1e-5) << "alpha " << c.alpha << ", axis " << axis;
    // The new embedding is appended to the history as well, so the count grows by one on top of
    // the seeded entries.
    EXPECT_EQ(s.rawEmbeddings().size(), c.history.size() + 1);
  }
}

TEST(SpeakerRecord, TheHistoryCapacityDropsTheFirstEntry) {
  const auto t0 = Clock::now();
  Speaker full("1", "a", vec(0), 0);
  full.setRawEmbeddings(history(50, t0));
  full.addRawEmbedding(RawEmbedding(foundation::makeUuid(), vec(200), t0 + std::chrono::hours(1)));
  const auto raw = full.rawEmbeddings();
  ASSERT_EQ(raw.size(), 50u);
  // The seeded history held axes 0 to 49; after one append at capacity the axis-0 entry is gone
  // and the axis-1 entry leads.
  EXPECT_EQ(raw.front().embedding, vec(1));
  EXPECT_EQ(raw.back().embedding, vec(200));
  // A decoded list longer than the capacity loses one entry per append.
  Speaker decoded("2", "b", vec(0), 0);
  decoded.setRawEmbeddings(history(60, t0));
  decoded.addRawEmbedding(RawEmbedding(foundation::makeUuid(), vec(200), t0));
  // Sixty decoded entries plus one append still give sixty, so the cap removes a single entry per
  // append instead of trimming the list down to fifty.
  EXPECT_EQ(decoded.rawEmbeddings().size(), 60u);
}

TEST(SpeakerRecord, AnEntryOfAnotherLengthDoesNotMoveTheMean) {
  Speaker s("1", "a", vec(0), 0);
  s.addRawEmbedding(RawEmbedding(foundation::makeUuid(), vec(0), Clock::now()));
  // This call builds an 8-value vector, which cannot be averaged with 256-value entries, so the
  // stored embedding stays on axis 0.
  s.addRawEmbedding(RawEmbedding(foundation::makeUuid(), vec(1, 1, 1, 0, 8), Clock::now()));
  EXPECT_EQ(s.currentEmbedding(), vec(0));
  std::string lower = s.rawEmbeddings()[0].segmentId;  // the same UUID in lower case
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Removal matches segment ids without regard to case; an unknown id yields an empty optional
  // instead of throwing.
  EXPECT_TRUE(s.removeRawEmbedding(lower).has_value());
  EXPECT_FALSE(s.removeRawEmbedding(foundation::makeUuid()).has_value());
}

TEST(SpeakerRecord, MergeKeepsTheNewestEntriesAndTheCapacityRuleThenDropsTheOldest) {
  const auto t0 = Clock::now();
  Speaker a("1", "a", vec(0), 1.0f);
  Speaker b("2", "b", vec(1), 2.0f);
  a.setRawEmbeddings(history(30, t0, 0));                           // seconds 0..29
  b.setRawEmbeddings(history(30, t0 + std::chrono::seconds(100)));  // seconds 100..129, newer
  b.setUpdateCount(std::numeric_limits<std::int64_t>::max());
  // Sixty combined entries exceed the capacity of fifty, so the ten oldest by timestamp, seconds 0
  // to 9 from `a`, are dropped.
  a.mergeWith(b);
  auto raw = a.rawEmbeddings();
  ASSERT_EQ(raw.size(), 50u);
  EXPECT_EQ(raw.front().timestamp, t0 + std::chrono::seconds(10));  // the 50 newest, oldest first
  EXPECT_EQ(raw.back().timestamp, t0 + std::chrono::seconds(129));
  EXPECT_EQ(a.name(), "a");
  EXPECT_FLOAT_EQ(a.duration(), 3.0f);
  EXPECT_EQ(a.updateCount(), std::numeric_limits<std::int64_t>::max());  // saturated, not wrapped
  a.addRawEmbedding(RawEmbedding(foundation::makeUuid(), vec(5), t0 + std::chrono::seconds(500)));
  raw = a.rawEmbeddings();
  // The merged list obeys the same one-in, one-out cap as any other history, so appending at
  // second 500 pushes out second 10.
  EXPECT_EQ(raw.front().timestamp, t0 + std::chrono::seconds(11));
  EXPECT_EQ(raw.back().timestamp, t0 + std::chrono::seconds(500));
  // Merging reads `b` without taking its entries away.
  EXPECT_EQ(b.rawEmbeddings().size(), 30u);  // the other record is left as it was
}

TEST(SpeakerRecord, MergeWithinTheCapacityKeepsTheCombinedOrderAndMayRename) {
  const auto t0 = Clock::now();
  Speaker a("1", "a", vec(0), 0);
  Speaker b("2", "b", vec(1), 0);
  a.setRawEmbeddings(history(20, t0 + std::chrono::seconds(50)));
  b.setRawEmbeddings(history(20, t0));
  // Forty entries fit under the cap, so nothing is sorted: `a`'s entries at seconds 50 to 69 stay
  // ahead of `b`'s at 0 to 19.
  a.mergeWith(b, std::string());
  const auto raw = a.rawEmbeddings();
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ(raw[0].timestamp, t0 + std::chrono::seconds(50));
  EXPECT_EQ(raw[20].timestamp, t0);
  EXPECT_EQ(a.name(), "");
  // An empty name makes the snapshot's label fall back to a text built from the id.
  EXPECT_EQ(a.toSendable().label(), "Speaker #1");
}

struct SnapshotCase {
  std::string id;
  std::optional<std::int64_t> numeric;
};

TEST(SpeakerRecord, SnapshotIdsAreTheNumberOrAStableNonNegativeHash) {
  // Only a whole string of decimal digits, with an optional sign and within the 64-bit range, is
  // read as a number; a leading space, a trailing letter, a bare sign or an overflowing value all
  // fall through to the hash.
  const std::vector<SnapshotCase> cases = {{"7", 7},
                                           {"+7", 7},
                                           {"-3", -3},
                                           {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                                           {"", {}},
                                           {"+", {}},
                                           {"7a", {}},
                                           {" 7", {}},
                                           {"12345678901234567890", {}},
                                           {"alice", {}}};
  for (const auto& c : cases) {
    const auto id = SendableSpeaker::snapshotId(c.id);
    if (c.numeric) {
      EXPECT_EQ(id, *c.numeric) << c.id;
    } else {
      EXPECT_GE(id, 0) << c.id;
      // Hashing a separately built copy of the string must give the same id, so the hash depends
      // on the characters alone.
      EXPECT_EQ(id, SendableSpeaker::snapshotId(std::string(c.id))) << c.id;
    }
  }
  // FNV-1a 64 of "alice" with the sign bit cleared: the same value in every run.
  EXPECT_EQ(SendableSpeaker::snapshotId("alice"),
            static_cast<std::int64_t>(0x508b2abb65a03907ull & 0x7fffffffffffffffull));
  // Pins the hash of the empty string as well, since it also takes the hash path rather than
  // parsing.
  EXPECT_EQ(SendableSpeaker::snapshotId(""),
            static_cast<std::int64_t>(0xcbf29ce484222325ull & 0x7fffffffffffffffull));
}

TEST(SpeakerRecord, EqualityIsByIdForRecordsAndByIdAndNameForSnapshots) {
  // Records with one id compare equal even with different names, embeddings and durations.
  EXPECT_EQ(Speaker("9", "a", vec(0), 0), Speaker("9", "b", vec(1), 5));
  const Speaker a("9", "a", vec(0), 0);
  auto x = a.toSendable();
  auto y = x;
  y.name = "other";
  // Snapshots that share an id still differ once their names differ.
  EXPECT_NE(x, y);
  EXPECT_EQ(x.id, y.id);
  EXPECT_EQ(x.label(), "a");
}

TEST(SpeakerRecord, JsonKeepsEveryValueAndNeedsEveryKey) {
  Speaker s("alice", "Alice", vec(0), 3.5f, Clock::now() - std::chrono::hours(2), std::nullopt, true);
  s.addRawEmbedding(RawEmbedding(foundation::makeUuid(), vec(1), Clock::now()));
  auto json = s.toJson();
  json["currentEmbedding"] = std::vector<float>(256, 2.0f);  // not unit length: stays as decoded
  const auto back = Speaker::fromJson(json);
  EXPECT_EQ(back->id(), "alice");
  EXPECT_EQ(back->name(), "Alice");
  // Decoding keeps the stored embedding as given rather than renormalising it, so a value of 2.0
  // on every axis survives.
  EXPECT_EQ(back->currentEmbedding(), std::vector<float>(256, 2.0f));
  EXPECT_TRUE(back->isPermanent());
  ASSERT_EQ(back->rawEmbeddings().size(), 1u);
  EXPECT_EQ(back->rawEmbeddings()[0].segmentId, s.rawEmbeddings()[0].segmentId);
  // Timestamps are compared within ten microseconds, since their encoding may not keep the clock's
  // full precision.
  EXPECT_NEAR(std::chrono::duration<double>(back->createdAt() - s.createdAt()).count(), 0.0, 1e-5);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The expected list is compared in order, so the encoder's key order is part of what is checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt",
                                            "updatedAt", "updateCount", "rawEmbeddings", "isPermanent"}));
  for (const auto& key : keys) {
    auto missing = json;
    missing.erase(key);
    // Erasing any one key, including isPermanent and rawEmbeddings, must make decoding throw
    // instead of filling in a default.
    EXPECT_THROW(Speaker::fromJson(missing), foundation::JsonError) << key;
  }
}

}  // namespace

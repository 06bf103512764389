/*
 * Tests the speaker registry that matches each embedding to the nearest stored speaker by cosine
 * distance or founds a new numbered one, and that imports, upserts, merges, removes, resets and
 * reassigns speaker records. Numeric ids drive a counter that imports and upserts may raise but
 * never lower, and which ends at the 64-bit limit. Permanent speakers resist removal, merging and
 * overwriting unless a call says otherwise. Log lines are checked through a capturing sink, and a
 * final test runs every kind of call from eight threads and checks the registry's invariants
 * afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <thread>

#include "Platform/Foundation/Logging.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Sonarch/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonarch/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Sonarch/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "tests/Sonarch/Diarizer/Clustering/SpeakerTestSupport.hpp"

namespace {

using namespace Sonarch;
using speakertest::atAngle;
using speakertest::vec;
using Mode = SpeakerInitializationMode;

class Registry : public ::testing::Test {
 protected:
  // Installed by the scoped sink for the fixture's lifetime, so each test can check what the
  // registry logged.
  std::shared_ptr<foundation::CapturingLogSink> log = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped{log};
  // speakerThreshold 0.5, embeddingThreshold 0.3, minSpeechDuration 1.0
  SpeakerManager registry{0.5f, 0.3f, 1.0f, 2.0f};

  static std::shared_ptr<Speaker> known(const std::string& id, std::size_t axis, bool permanent = false,
                                        const std::string& name = "") {
    // Every record gets a duration of 5.0, which is why a merge of two such records totals 10.
    return std::make_shared<Speaker>(id, name.empty() ? "Known " + id : name, vec(axis), 5.0f, std::nullopt,
                                     std::nullopt, permanent);
  }
};

TEST_F(Registry, TheFirstSpeakersAreNumberedFromOne) {
  const auto first = registry.assignSpeaker(vec(0), 1.0f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "1");
  EXPECT_EQ(first->name(), "Speaker 1");
  EXPECT_EQ(first->rawEmbeddings().size(), 1u);
  // With no speaker stored, the closest distance is infinite, so the first segment always founds
  // speaker 1.
  EXPECT_TRUE(log->contains("Created new speaker 1 (distance to closest: inf)", foundation::LogLevel::info));
  EXPECT_EQ(registry.assignSpeaker(vec(7), 3.0f)->id(), "2");
  EXPECT_EQ(registry.assignSpeaker(vec(0), 3.0f)->id(), "1");
}

TEST_F(Registry, TheJoinThresholdIsStrictAndTheLookupThresholdInclusive) {
  registry.assignSpeaker(vec(0), 2.0f);
  // Already unit length, so its cosine distance to axis 0 is 1 - 0.6 = 0.4; that value becomes
  // both thresholds below.
  const auto query = vec(0, 0.6f, 1, 0.8f);
  ASSERT_EQ(VDSPOperations::l2Normalize(query), query);
  const float d = SpeakerUtilities::cosineDistance(query, vec(0));
  registry.setSpeakerThreshold(d);
  const auto lookup = registry.findSpeaker(query, d);
  EXPECT_EQ(lookup.id, std::optional<std::string>("1"));
  EXPECT_EQ(registry.findMatchingSpeakers(query, d).size(), 1u);
  EXPECT_EQ(registry.assignSpeaker(query, 2.0f)->id(), "2");  // at the threshold: a new speaker
  // A threshold argument replaces the registry's own for that call.
  EXPECT_EQ(registry.assignSpeaker(atAngle(0, 1, 0.2), 0.5f, 1.0f, 0.01f), nullptr);
  EXPECT_EQ(registry.assignSpeaker(atAngle(0, 1, 0.2), 0.5f, 1.0f, 0.5f)->id(), "1");
}

TEST_F(Registry, OnlyCloseMatchesUpdateTheEmbedding) {
  struct Case {
    double angle;
    bool updates;
  };
  // embeddingThreshold 0.3: cos 0.2 -> distance 0.02; cos 0.9 -> distance 0.38 (still below 0.5).
  for (const Case c : {Case{0.2, true}, Case{0.9, false}}) {
    SpeakerManager r(0.5f, 0.3f, 1.0f, 2.0f);
    const auto s = r.assignSpeaker(vec(0), 2.0f);
    const auto before = s->currentEmbedding();
    const auto matched = r.assignSpeaker(atAngle(0, 1, c.angle), 1.5f);
    ASSERT_EQ(matched, s) << c.angle;
    EXPECT_FLOAT_EQ(s->duration(), 3.5f);
    EXPECT_EQ(s->updateCount(), c.updates ? 2 : 1) << c.angle;
    EXPECT_EQ(s->rawEmbeddings().size(), c.updates ? 2u : 1u) << c.angle;
    EXPECT_EQ(s->currentEmbedding() != before, c.updates) << c.angle;
  }
}

TEST_F(Registry, ASegmentExactlyTheMinimumLongMayFoundASpeaker) {
  // The minimum length is inclusive: 0.999 s is refused, 1.0 s founds a speaker.
  EXPECT_EQ(registry.assignSpeaker(vec(0), 0.999f), nullptr);
  EXPECT_TRUE(
      log->contains("Audio segment too short (0.999s) to create new speaker", foundation::LogLevel::debug));
  EXPECT_EQ(registry.speakerCount(), 0u);
  EXPECT_TRUE(registry.assignSpeaker(vec(0), 1.0f));
}

TEST_F(Registry, BadEmbeddingsAreRefusedAndNothingIsStored) {
  auto nan = vec(0);
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  auto inf = vec(0);
  inf[4] = std::numeric_limits<float>::infinity();
  // Sizes one below and above the one accepted, an empty vector, a NaN and an infinity are each
  // refused.
  for (const auto& e : {vec(0, 1, 1, 0, 255), vec(0, 1, 1, 0, 257), std::vector<float>{}, nan, inf}) {
    EXPECT_EQ(registry.assignSpeaker(e, 5.0f), nullptr);
  }
  EXPECT_TRUE(log->contains("Invalid embedding size: 255", foundation::LogLevel::error));
  EXPECT_TRUE(log->contains("Invalid embedding size: 257", foundation::LogLevel::error));
  registry.initializeKnownSpeakers({std::make_shared<Speaker>("4", "x", nan, 1.0f),
                                    std::make_shared<Speaker>("5", "y", vec(0, 1, 1, 0, 128), 1.0f)});
  EXPECT_TRUE(log->contains("Skipping speaker 5 - invalid embedding size: 128", foundation::LogLevel::error));
  EXPECT_EQ(registry.speakerCount(), 0u);
  // Skipped records leave the counter at 1.
  EXPECT_EQ(registry.nextSpeakerId(), 1);
}

TEST_F(Registry, ImportRaisesTheCountersAndNeverLowersThem) {
  // Numeric ids raise the next number to highest + 1, so 12 gives 13.
  registry.initializeKnownSpeakers({known("3", 3), known("12", 12)});
  EXPECT_EQ(registry.highestSpeakerId(), 12);
  EXPECT_EQ(registry.nextSpeakerId(), 13);
  EXPECT_EQ(registry.assignSpeaker(vec(100), 2.0f)->id(), "13");
  registry.initializeKnownSpeakers({known("4", 4)});
  // Importing 4 below the highest does not lower the counter, still 14 after 13 was handed out.
  EXPECT_EQ(registry.nextSpeakerId(), 14);
  EXPECT_TRUE(log->contains("Initialized with 4 known speakers, next ID will be: 14"));

  SpeakerManager other;
  // A non-numeric id leaves both counters at their start.
  other.initializeKnownSpeakers({known("alice", 1)});
  EXPECT_EQ(other.nextSpeakerId(), 1);
  EXPECT_EQ(other.highestSpeakerId(), 0);
}

TEST_F(Registry, IdsAtTheIntegerLimitAreRefused) {
  const std::string limit = std::to_string(std::numeric_limits<std::int64_t>::max());
  // The largest 64-bit value is refused as an id both on import and on upsert, yet max - 1 raises
  // the counter to it and assign may then hand it out.
  registry.initializeKnownSpeakers({known(limit, 1)});
  registry.upsertSpeaker(limit, vec(2), 1.0f, {}, 1);
  EXPECT_FALSE(registry.hasSpeaker(limit));
  registry.upsertSpeaker(std::to_string(std::numeric_limits<std::int64_t>::max() - 1), vec(2), 1.0f, {}, 1);
  EXPECT_EQ(registry.nextSpeakerId(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(registry.assignSpeaker(vec(50), 2.0f)->id(), limit);
  EXPECT_EQ(registry.assignSpeaker(vec(60), 2.0f), nullptr);  // no number left, nothing overwritten
  EXPECT_EQ(registry.speakerCount(), 2u);
}

// An imported record is stored itself, as every record the registry hands out is its stored object: the
// caller's record follows the registry's updates, and an overwrite stores the new record itself too.
TEST_F(Registry, ImportedSpeakersAreStoredThemselves) {
  const auto s = known("7", 7);
  registry.initializeKnownSpeakers({s});
  EXPECT_EQ(registry.getSpeaker("7"), s);
  const auto assigned = registry.assignSpeaker(vec(7), 3.0f);
  // The matched record is the imported object itself, not a copy.
  EXPECT_EQ(assigned, s);
  EXPECT_EQ(s->rawEmbeddings().size(), 1u) << "the registry's update reaches the imported record";
  const auto replacement = known("7", 3, false, "new");
  registry.initializeKnownSpeakers({replacement}, Mode::overwrite);
  EXPECT_EQ(registry.getSpeaker("7"), replacement);
}

// preserve decides whether a present permanent speaker is protected; expectedName tells whether
// the old or new record ends up under id 1.
struct ModeCase {
  Mode mode;
  bool oldPermanent;
  bool preserve;
  std::string expectedName;  // of the record under "1" afterwards
  std::string warning;
};

TEST_F(Registry, TheImportModeDecidesWhatHappensToAPresentSpeaker) {
  const std::vector<ModeCase> cases = {
      {Mode::overwrite, false, true, "new", "Speaker 1 is already initialized. Overwriting old speaker."},
      {Mode::overwrite, true, true, "old", "Failed to overwrite Speaker 1 because it is permanent. Skipping"},
      {Mode::overwrite, true, false, "new", "Speaker 1 is already initialized. Overwriting old speaker."},
      {Mode::merge, false, true, "new", "Speaker 1 is already initialized. Merging with old speaker."},
      {Mode::merge, true, true, "old",
       "Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping"},
      {Mode::merge, true, false, "new", "Speaker 1 is already initialized. Merging with old speaker."},
      {Mode::skip, false, true, "old", "Speaker 1 is already initialized. Skipping new speaker."},
      {Mode::skip, true, false, "old", "Speaker 1 is already initialized. Skipping new speaker."},
      {Mode::reset, false, true, "new", ""},
      {Mode::reset, true, false, "new", ""},
      {Mode::reset, true, true, "old", "Failed to overwrite Speaker 1 because it is permanent. Skipping"},
  };
  for (const auto& c : cases) {
    log->clear();
    SpeakerManager r;
    r.initializeKnownSpeakers({known("1", 1, c.oldPermanent, "old"), known("2", 2)});
    r.initializeKnownSpeakers({known("1", 5, false, "new")}, c.mode, c.preserve);
    // Names the mode and flags in failure messages, since all cases share one loop.
    const auto label = std::to_string(static_cast<int>(c.mode)) + "/" + std::to_string(c.oldPermanent) + "/" +
                       std::to_string(c.preserve);
    ASSERT_TRUE(r.hasSpeaker("1")) << label;
    EXPECT_EQ(r.getSpeaker("1")->name(), c.expectedName) << label;
    if (c.warning.empty()) {
      EXPECT_FALSE(log->contains("already initialized")) << label;
    } else {
      EXPECT_TRUE(log->contains(c.warning, foundation::LogLevel::error)) << label;
    }
    // Reset drops every other present speaker, while the other modes keep speaker 2.
    EXPECT_EQ(r.hasSpeaker("2"), c.mode != Mode::reset) << label;
    if (c.mode == Mode::merge && c.expectedName == "new") {
      // A merge adds the new record's 5.0 s to the old one's.
      EXPECT_FLOAT_EQ(r.getSpeaker("1")->duration(), 10.0f);
    }
  }
}

TEST_F(Registry, UpsertRaisesTheCountersKeepsPermanenceAndNeverStoresTheGivenObject) {
  registry.assignSpeaker(vec(0), 2.0f);
  registry.assignSpeaker(vec(1), 2.0f);
  // A new numeric id raises the counter to 6; re-upserting 2 below it leaves it there.
  registry.upsertSpeaker("5", vec(5, 3.0f), 1.0f, {}, 4, std::nullopt, std::nullopt, true);
  EXPECT_EQ(registry.nextSpeakerId(), 6);
  registry.upsertSpeaker("2", vec(2, 3.0f), 1.0f, {}, 9);
  EXPECT_EQ(registry.nextSpeakerId(), 6);
  EXPECT_EQ(registry.getSpeaker("2")->currentEmbedding(), vec(2, 3.0f));  // existing: stored as given
  EXPECT_EQ(registry.getSpeaker("2")->name(), "Speaker 2");
  // A new record's embedding is normalised and it is named by its id, while an existing one keeps
  // its name and takes the embedding as given.
  EXPECT_EQ(registry.getSpeaker("5")->currentEmbedding(), vec(5));  // new: normalised, named by its id
  EXPECT_EQ(registry.getSpeaker("5")->name(), "5");
  EXPECT_EQ(registry.getSpeaker("5")->updateCount(), 4);
  registry.upsertSpeaker("5", vec(5), 1.0f, {}, 1, std::nullopt, std::nullopt, false);
  // An upsert never clears permanence already set.
  EXPECT_TRUE(registry.getSpeaker("5")->isPermanent());
  const Speaker outside("alice", "Alice", vec(9), 1.0f);
  registry.upsertSpeaker(outside);
  // Even from a whole record, the stored name is the id, not the given record's name.
  EXPECT_EQ(registry.getSpeaker("alice")->name(), "alice");
  EXPECT_TRUE(log->contains("Inserted new speaker: alice"));
  EXPECT_TRUE(log->contains("Updated existing speaker: 2"));
}

TEST_F(Registry, IdsSortAsText) {
  registry.initializeKnownSpeakers({known("2", 2), known("10", 10, true), known("1", 1, true)});
  // Ids sort as strings, so 10 comes before 2.
  EXPECT_EQ(registry.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(registry.getCurrentSpeakerNames(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(registry.permanentSpeakerIds(), (std::vector<std::string>{"1", "10"}));
  EXPECT_EQ(registry.findSpeakers([](const Speaker& s) { return s.isPermanent(); }).size(), 2u);
  // The stored speakers lie on other axes than the query, so none match at the default threshold.
  EXPECT_TRUE(registry.findMatchingSpeakers(vec(0)).empty());
  SpeakerManager empty;
  EXPECT_EQ(empty.findSpeaker(vec(0)).id, std::nullopt);
  EXPECT_TRUE(std::isinf(empty.findSpeaker(vec(0)).distance));
}

TEST_F(Registry, MergingSpeakers) {
  registry.initializeKnownSpeakers({known("1", 1), known("2", 2, true), known("3", 3)});
  // Self-merges and merges into an unknown id change nothing.
  registry.mergeSpeaker("1", "1");
  registry.mergeSpeaker("1", "9");
  EXPECT_EQ(registry.speakerCount(), 3u);
  registry.mergeSpeaker("2", "1");  // a permanent source stays
  EXPECT_TRUE(registry.hasSpeaker("2"));
  registry.mergeSpeaker("3", "1");
  EXPECT_FALSE(registry.hasSpeaker("3"));
  EXPECT_EQ(registry.getSpeaker("1")->name(), "Known 1");
  // The target keeps its own name and gains the source's duration, 5 + 5.
  EXPECT_FLOAT_EQ(registry.getSpeaker("1")->duration(), 10.0f);
  // The name replaces the target's, and the false flag lets a permanent source be merged; the
  // merged speaker is not permanent afterwards.
  registry.mergeSpeaker("2", "1", std::string("Both"), false);
  EXPECT_FALSE(registry.hasSpeaker("2"));
  EXPECT_EQ(registry.getSpeaker("1")->name(), "Both");
  EXPECT_FALSE(registry.getSpeaker("1")->isPermanent());
}

TEST_F(Registry, MergeablePairs) {
  // Angles 0, 0.1 and 0.2 give distances of about 0.005, 0.005 and 0.02, all below 0.5.
  registry.initializeKnownSpeakers({std::make_shared<Speaker>("1", "a", atAngle(0, 1, 0.0), 1.0f),
                                    std::make_shared<Speaker>("2", "b", atAngle(0, 1, 0.1), 1.0f),
                                    std::make_shared<Speaker>("3", "c", atAngle(0, 1, 0.2), 1.0f)});
  EXPECT_EQ(registry.findMergeablePairs(0.5f).size(), 3u);
  const float d = SpeakerUtilities::cosineDistance(registry.getSpeaker("1")->currentEmbedding(),
                                                   registry.getSpeaker("3")->currentEmbedding());
  // The pair of speakers 1 and 3 sits exactly at the threshold, and the comparison is strict.
  EXPECT_EQ(registry.findMergeablePairs(d).size(), 2u);  // the pair at exactly the threshold is left out
  registry.makeSpeakerPermanent("1");
  registry.makeSpeakerPermanent("2");
  const auto excluded = registry.findMergeablePairs(0.5f, true);
  EXPECT_EQ(excluded.size(), 2u);
  EXPECT_TRUE(log->contains("as both are permanent"));
  // Without the exclusion the later speaker merges into the earlier one unless the later one is permanent.
  const auto order = registry.findSpeakers([](const Speaker&) { return true; });
  const auto position = [&](const std::string& id) {
    return std::find(order.begin(), order.end(), id) - order.begin();
  };
  const auto pairs = registry.findMergeablePairs(0.5f, false);
  EXPECT_EQ(pairs.size(), 3u);
  for (const auto& pair : pairs) {
    const auto earlier =
        position(pair.speakerToMerge) < position(pair.destination) ? pair.speakerToMerge : pair.destination;
    const auto later = earlier == pair.speakerToMerge ? pair.destination : pair.speakerToMerge;
    // Whichever of the two speakers comes later in the registry's order merges into the earlier
    // one, unless that later speaker is permanent.
    EXPECT_EQ(pair.speakerToMerge, registry.getSpeaker(later)->isPermanent() ? earlier : later);
  }
}

TEST_F(Registry, RemovalsRespectPermanence) {
  registry.initializeKnownSpeakers({known("1", 1, true), known("2", 2), known("3", 3)});
  // Unknown ids only log; nothing is created.
  registry.makeSpeakerPermanent("9");
  registry.revokePermanence("9");
  EXPECT_TRUE(log->contains("Failed to mark speaker 9 as permanent (speaker not found)."));
  EXPECT_TRUE(log->contains("Failed to revoke permanence from speaker 9 (speaker not found)."));
  registry.removeSpeaker("1");
  EXPECT_TRUE(log->contains("Failed to remove speaker: 1 (Speaker is permanent)"));
  // The predicate matches everything, yet permanent speaker 1 survives; the false flag below
  // removes it regardless.
  registry.removeSpeakers([](const Speaker&) { return true; });
  EXPECT_EQ(registry.speakerIds(), std::vector<std::string>{"1"});
  registry.removeSpeaker("1", false);
  EXPECT_EQ(registry.speakerCount(), 0u);
  registry.removeSpeaker("1", false);
  EXPECT_TRUE(log->contains("Failed to remove speaker: 1 (Speaker not found)"));

  const auto cutoff = std::chrono::system_clock::now();
  // The last timestamp is the one compared: at the cutoff a speaker stays, a second earlier it
  // goes, unless permanent.
  registry.upsertSpeaker("4", vec(4), 1.0f, {}, 1, cutoff, cutoff);
  registry.upsertSpeaker("5", vec(5), 1.0f, {}, 1, cutoff, cutoff - std::chrono::seconds(1));
  registry.upsertSpeaker("6", vec(6), 1.0f, {}, 1, cutoff, cutoff - std::chrono::seconds(1), true);
  registry.removeSpeakersInactive(cutoff);
  EXPECT_EQ(registry.speakerIds(), (std::vector<std::string>{"4", "6"}));  // at the cutoff it stays
  registry.resetPermanentFlags();
  // With permanence cleared, a zero-length inactivity removes everyone heard before now.
  registry.removeSpeakersInactive(0.0);
  EXPECT_EQ(registry.speakerCount(), 0u);
}

TEST_F(Registry, InactivityOfAnyLengthHasADefinedResult) {
  // Two speakers last heard an hour and a day ago, one permanent. Lengths past the clock's range keep or
  // remove everyone instead of overflowing; a length that is not a number is refused.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    std::vector<std::string> kept;  // empty with `refused`: unchanged
    bool refused = false;
  };
  const Case cases[] = {
      {7200, {"1", "3"}}, {inf, {"1", "2", "3"}}, {1e300, {"1", "2", "3"}}, {1e10, {"1", "2", "3"}},
      {-inf, {"3"}},      {-1e300, {"3"}},        {-1e10, {"3"}},           {std::nan(""), {}, true},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    SpeakerManager fresh{0.5f, 0.3f, 1.0f, 2.0f};
    fresh.upsertSpeaker("1", vec(1), 1.0f, {}, 1, now, now - std::chrono::hours(1));
    fresh.upsertSpeaker("2", vec(2), 1.0f, {}, 1, now, now - std::chrono::hours(24));
    fresh.upsertSpeaker("3", vec(3), 1.0f, {}, 1, now, now - std::chrono::hours(24), true);
    if (c.refused) {
      EXPECT_THROW(fresh.removeSpeakersInactive(c.seconds), std::invalid_argument);
      EXPECT_EQ(fresh.speakerCount(), 3u);
      continue;
    }
    fresh.removeSpeakersInactive(c.seconds);
    EXPECT_EQ(fresh.speakerIds(), c.kept) << c.seconds << " s";
  }
}

TEST_F(Registry, ResetKeepsPermanentSpeakersAndRenumbers) {
  registry.initializeKnownSpeakers({known("4", 4, true), known("alice", 1, true), known("9", 9)});
  // Only permanent speakers survive; the counter restarts after the highest numeric id among them,
  // 4, while alice does not count.
  registry.reset(true);
  EXPECT_EQ(registry.speakerIds(), (std::vector<std::string>{"4", "alice"}));
  EXPECT_EQ(registry.highestSpeakerId(), 4);
  EXPECT_EQ(registry.nextSpeakerId(), 5);
  registry.resetPermanentFlags();
  registry.reset(true);
  // With no permanent speakers left the reset empties the registry and numbering starts again at
  // 1.
  EXPECT_EQ(registry.nextSpeakerId(), 1);
  registry.initializeKnownSpeakers({known("4", 4, true)});
  registry.reset(false);
  EXPECT_EQ(registry.speakerCount(), 0u);
  EXPECT_TRUE(log->contains("Speaker database reset"));
}

TEST_F(Registry, ReassigningASegmentMovesOnlyTheHistoryEntry) {
  const auto a = registry.assignSpeaker(vec(0), 2.0f);
  const auto b = registry.assignSpeaker(vec(1), 2.0f);
  const auto segment = a->rawEmbeddings()[0].segmentId;
  const auto embeddingBefore = a->currentEmbedding();
  // An unknown speaker on either side refuses the move and logs both ids.
  EXPECT_FALSE(registry.reassignSegment(segment, "1", "9"));
  EXPECT_TRUE(log->contains("One or both speakers not found: from=1, to=9"));
  const auto unknown = foundation::makeUuid();
  EXPECT_FALSE(registry.reassignSegment(unknown, "2", "1"));
  EXPECT_TRUE(log->contains("Segment " + unknown + " not found in speaker 2"));
  EXPECT_TRUE(registry.reassignSegment(segment, "1", "2"));
  EXPECT_TRUE(a->rawEmbeddings().empty());
  EXPECT_EQ(b->rawEmbeddings().back().segmentId, segment);
  // Only the history entry moves; the source's current embedding stays as it was.
  EXPECT_EQ(a->currentEmbedding(), embeddingBefore);
  const auto first = b->rawEmbeddings()[0].segmentId;
  // Moving a segment to its own speaker succeeds and puts it at the end of the history.
  EXPECT_TRUE(registry.reassignSegment(first, "2", "2"));
  EXPECT_EQ(b->rawEmbeddings().back().segmentId, first);
  // A segment is named by its UUID in either case.
  std::string lower = segment;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_NE(lower, segment);
  // The lower-case form still finds the segment, stored under its original spelling.
  EXPECT_TRUE(registry.reassignSegment(lower, "2", "1"));
  EXPECT_EQ(a->rawEmbeddings().back().segmentId, segment);
}

TEST_F(Registry, GlobalStatistics) {
  // An empty registry reports zeros and writes no statistics line.
  EXPECT_EQ(registry.getGlobalSpeakerStats().totalSpeakers, 0);
  EXPECT_FALSE(log->contains("Global stats"));
  // Five speakers of 1.5 s each give the 7.5 s total; no history is passed, so none count as
  // having history.
  for (int i = 1; i <= 5; ++i) registry.upsertSpeaker(std::to_string(i), vec(i), 1.5f, {}, 10 * i);
  const auto stats = registry.getGlobalSpeakerStats();
  EXPECT_EQ(stats.totalSpeakers, 5);
  EXPECT_FLOAT_EQ(stats.totalDuration, 7.5f);
  EXPECT_FLOAT_EQ(stats.averageConfidence, 1.0f);
  EXPECT_EQ(stats.speakersWithHistory, 0);
  EXPECT_TRUE(
      log->contains("Global stats - Speakers: 5, Duration: 7.5s, Avg confidence: 3.00, With history: 0"));
}

// Many threads assign, look up, import, upsert, merge and remove at once; the registry stays consistent:
// every numeric id lies below the next number, the ids are unique and the counts agree.
TEST(RegistryConcurrency, ManyThreadsKeepTheRegistryConsistent) {
  foundation::ScopedLogSink quiet(std::make_shared<foundation::CapturingLogSink>());
  // Lower thresholds and minimum length than the fixture's, so most assignments found or join
  // speakers.
  SpeakerManager registry(0.3f, 0.2f, 0.5f, 1.0f);
  std::atomic<int> assigned{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // Axes range over 0 to 39, so threads keep revisiting the same directions and collide on
        // the same speakers.
        const auto axis = static_cast<std::size_t>((t * 37 + i * 11) % 40);
        // Six kinds of call interleave: assignment, lookups with statistics, upserts with
        // threshold changes, merges, and imports with occasional inactivity removal.
        switch (i % 6) {
          case 0:
          case 1:
            if (auto s = registry.assignSpeaker(atAngle(axis, axis + 1, 0.05 * (i % 3)), 1.0f)) {
              ++assigned;
              s->name();  // a handed-out record is read while others update it
            }
            break;
          case 2:
            registry.findMatchingSpeakers(vec(axis));
            registry.findSpeaker(vec(axis));
            registry.getGlobalSpeakerStats();
            break;
          case 3:
            registry.upsertSpeaker(std::to_string(100 + axis), vec(axis), 1.0f, {}, 2);
            registry.setSpeakerThreshold(0.3f + 0.01f * static_cast<float>(i % 3));
            break;
          case 4: {
            const auto ids = registry.speakerIds();
            // Merges ignore permanence, so any two listed speakers may be merged while other
            // threads use them.
            if (ids.size() > 2) registry.mergeSpeaker(ids[0], ids[1], std::nullopt, false);
            registry.findMergeablePairs(0.1f);
            break;
          }
          case 5:
            registry.initializeKnownSpeakers(
                {std::make_shared<Speaker>(std::to_string(200 + t), "k", vec(axis), 2.0f)}, Mode::merge,
                true);
            if (i % 30 == 5) registry.removeSpeakersInactive(3600.0);
            for (const auto& s : registry.getSpeakerList()) s->toSendable();
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(assigned.load(), 0);
  // Checked after all threads joined: the map, the count and the id list agree, and every key
  // matches its record's id.
  const auto all = registry.getAllSpeakers();
  EXPECT_EQ(all.size(), registry.speakerCount());
  EXPECT_EQ(registry.speakerIds().size(), all.size());
  for (const auto& [id, speaker] : all) {
    EXPECT_EQ(id, speaker->id());
    if (const auto n = numericSpeakerId(id)) {
      // No numeric id may reach the next number, or a later assignment could hand out a taken id.
      EXPECT_LT(*n, registry.nextSpeakerId()) << id;
    }
    // The raw history stays bounded however many updates raced on one speaker.
    EXPECT_LE(speaker->rawEmbeddings().size(), Speaker::rawHistoryCapacity);
    for (float v : speaker->currentEmbedding()) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace

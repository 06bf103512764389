// The online chunked diarizer with the small models trained on synthetic espeak-ng speech
// (tools/modelgen/online_diarization_models.py), on the held-out three-speaker recordings: the audio
// arrives in pieces, the registry keeps the speakers, and the result is scored by the diarization error
// rate (0.25 s collar) next to the offline diarizer's on the same audio.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/Diarizer/Core/DiarizerManager.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "tests/Sonarch/Diarizer/HeldOutRecordings.hpp"

namespace {

using namespace Sonarch;

const auto modelgen = std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen";

std::vector<testsupport::SpeakerTurn> turnsOf(const std::vector<TimedSpeakerSegment>& segments) {
  std::vector<testsupport::SpeakerTurn> turns;
  for (const auto& s : segments) turns.push_back({s.startTimeSeconds, s.endTimeSeconds, s.speakerId});
  return turns;
}

DiarizerModels onlineModels() {
  const auto folder = modelgen / "online-diarization" / "small" / "speaker-diarization-coreml";
  return DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
}

// The recording handed to the diarizer piece by piece, as it would arrive.
std::vector<TimedSpeakerSegment> stream(DiarizerManager& diarizer, const std::vector<float>& samples,
                                        std::size_t pieceSamples) {
  std::vector<TimedSpeakerSegment> segments;
  for (std::size_t start = 0; start < samples.size(); start += pieceSamples) {
    const auto length = std::min(pieceSamples, samples.size() - start);
    auto result = diarizer.performCompleteDiarization(std::span(samples).subspan(start, length), 16000,
                                                      static_cast<double>(start) / 16000.0);
    segments.insert(segments.end(), result.segments.begin(), result.segments.end());
  }
  return segments;
}

class OnlineDiarizationSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto& r : diarizationtest::loadHeldOutRecordings()) {
      if (r.speakers == 3) recordings_.push_back(std::move(r));
    }
  }
  static inline std::vector<diarizationtest::Recording> recordings_;
  std::shared_ptr<foundation::CapturingLogSink> log = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink quiet{log};
};

struct SetScores {
  testsupport::DiarizationScore online;
  testsupport::DiarizationScore offline;
  std::vector<std::size_t> registrySpeakers;
};

// Each three-speaker recording through the online diarizer (`diarize`) and the offline one.
template <class Diarize>
SetScores diarizeThreeSpeakerSet(const std::vector<diarizationtest::Recording>& recordings, const char* label,
                                 Diarize diarize) {
  const auto offlineModels = OfflineDiarizerModels::load(modelgen / "diarization" / "small");
  SetScores set;
  for (const auto& r : recordings) {
    DiarizerManager diarizer(diarize.config);
    diarizer.initialize(diarize.models);
    const auto score = testsupport::scoreDiarization(r.turns, turnsOf(diarize(diarizer, r.samples)));
    OfflineDiarizerManager reference;
    reference.initialize(offlineModels);
    const auto offlineScore =
        testsupport::scoreDiarization(r.turns, turnsOf(reference.process(r.samples).segments));
    set.online += score;
    set.offline += offlineScore;
    set.registrySpeakers.push_back(diarizer.speakerManager().speakerCount());
    std::printf(
        "%s, %s: registry %zu speakers, online DER %.2f%% (missed %.1fs, false alarm %.1fs, confusion "
        "%.1fs), offline DER %.2f%%\n",
        label, r.name.c_str(), diarizer.speakerManager().speakerCount(), 100 * score.errorRate(),
        score.missed, score.falseAlarm, score.confusion, 100 * offlineScore.errorRate());
  }
  std::printf("%s, three-speaker set: online DER %.2f%%, offline DER %.2f%%\n", label,
              100 * set.online.errorRate(), 100 * set.offline.errorRate());
  return set;
}

// The audio handed over in 10-second pieces as it arrives, one chunk each.
struct InPieces {
  DiarizerModels models = onlineModels();
  DiarizerConfig config;
  std::vector<TimedSpeakerSegment> operator()(DiarizerManager& diarizer,
                                              const std::vector<float>& samples) const {
    return stream(diarizer, samples, 160000);
  }
};

// 10-second chunks every 5 seconds: each part of the audio is seen by two chunks.
struct OverlappingChunks {
  DiarizerModels models = onlineModels();
  DiarizerConfig config = [] {
    DiarizerConfig c;
    c.chunkOverlap = 5.0f;
    return c;
  }();
  std::vector<TimedSpeakerSegment> operator()(DiarizerManager& diarizer,
                                              const std::vector<float>& samples) const {
    return diarizer.performCompleteDiarization(samples).segments;
  }
};

// With the default settings, streamed in 10-second pieces: three registry speakers for every three-speaker
// conversation, and an error rate within 5 points of the offline diarizer's on the same audio.
TEST_F(OnlineDiarizationSpeech, AThreeSpeakerConversationStreamedInPiecesIsWithinFivePointsOfTheOffline) {
  ASSERT_GE(recordings_.size(), 3u);
  const auto set = diarizeThreeSpeakerSet(recordings_, "10 s pieces", InPieces{});
  EXPECT_EQ(set.registrySpeakers, std::vector<std::size_t>(recordings_.size(), 3));
  EXPECT_LE(set.online.errorRate(), set.offline.errorRate() + 0.05);
}

// Chunks of 10 seconds every 5 seconds, each assigned with only what came before it: the error rate is within
// 5 points of the offline diarizer's on the same audio. Every conversation gets its three speakers; a fourth
// appears in one of the three today.
TEST_F(OnlineDiarizationSpeech, OverlappingChunksAreWithinFivePointsOfTheOfflineDiarizer) {
  ASSERT_GE(recordings_.size(), 3u);
  const auto set = diarizeThreeSpeakerSet(recordings_, "5 s step", OverlappingChunks{});
  EXPECT_LE(set.online.errorRate(), set.offline.errorRate() + 0.05);
  for (const auto count : set.registrySpeakers) {
    EXPECT_GE(count, 3u);
    EXPECT_LE(count, 4u);
  }
}

// The reference speaker each hypothesis speaker overlaps most.
std::map<std::string, std::string> referenceSpeakerOf(
    const std::vector<TimedSpeakerSegment>& segments,
    const std::vector<testsupport::SpeakerTurn>& reference) {
  std::map<std::string, std::map<std::string, double>> overlap;
  for (const auto& s : segments) {
    for (const auto& t : reference) {
      const double shared =
          std::min<double>(s.endTimeSeconds, t.end) - std::max<double>(s.startTimeSeconds, t.start);
      if (shared > 0) overlap[s.speakerId][t.speaker] += shared;
    }
  }
  std::map<std::string, std::string> best;
  for (const auto& [id, byReference] : overlap) {
    best[id] = std::max_element(byReference.begin(), byReference.end(), [](const auto& a, const auto& b) {
                 return a.second < b.second;
               })->first;
  }
  return best;
}

// A session's speakers, saved in their JSON form and loaded into the next session's diarizer, keep their ids:
// the voices of the second half of a conversation come back under the ids the first half gave them.
TEST_F(OnlineDiarizationSpeech, KnownSpeakersFromAnEarlierSessionKeepTheirIds) {
  ASSERT_GE(recordings_.size(), 1u);
  const auto& r = recordings_.front();
  const auto models = onlineModels();
  const std::size_t half = r.samples.size() / 2 / 160000 * 160000;
  const std::vector<float> first(r.samples.begin(), r.samples.begin() + static_cast<std::ptrdiff_t>(half));

  DiarizerManager session1;
  session1.initialize(models);
  const auto firstSegments = stream(session1, first, 160000);
  foundation::Json saved = foundation::Json::array();
  for (const auto& speaker : session1.speakerManager().getSpeakerList()) saved.push_back(speaker->toJson());
  const auto text = foundation::dumpJson(saved);

  DiarizerManager session2;
  session2.initialize(models);
  std::vector<std::shared_ptr<Speaker>> known;
  for (const auto& entry : foundation::parseJson(text)) known.push_back(Speaker::fromJson(entry));
  session2.initializeKnownSpeakers(known);
  std::vector<TimedSpeakerSegment> secondSegments;
  for (std::size_t start = half; start < r.samples.size(); start += 160000) {
    const auto length = std::min<std::size_t>(160000, r.samples.size() - start);
    auto result = session2.performCompleteDiarization(std::span(r.samples).subspan(start, length), 16000,
                                                      static_cast<double>(start) / 16000.0);
    secondSegments.insert(secondSegments.end(), result.segments.begin(), result.segments.end());
  }
  ASSERT_FALSE(secondSegments.empty());
  const auto before = referenceSpeakerOf(firstSegments, r.turns);
  const auto after = referenceSpeakerOf(secondSegments, r.turns);
  double knownTime = 0;
  double allTime = 0;
  for (const auto& s : secondSegments) {
    allTime += s.endTimeSeconds - s.startTimeSeconds;
    if (before.count(s.speakerId)) knownTime += s.endTimeSeconds - s.startTimeSeconds;
  }
  EXPECT_GE(knownTime, 0.9 * allTime);
  int agreeing = 0;
  for (const auto& [id, voice] : after) {
    if (!before.count(id)) continue;
    EXPECT_EQ(before.at(id), voice) << "speaker " << id;
    agreeing += before.at(id) == voice ? 1 : 0;
  }
  // Every voice of the first half is heard again in the second.
  EXPECT_EQ(agreeing, static_cast<int>(before.size()));
  EXPECT_GE(agreeing, 2);
}

}  // namespace

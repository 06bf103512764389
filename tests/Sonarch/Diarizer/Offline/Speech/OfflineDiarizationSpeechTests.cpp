// The whole offline diarizer with the small models trained on synthetic espeak-ng speech
// (tools/modelgen/diarization_models.py), on held-out recordings of voices no model saw in training
// (tools/modelgen/diarization_speech.py), scored by the diarization error rate with a 0.25 s collar.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "tests/support/DiarizationScoring.hpp"

namespace {

using namespace Sonarch;

const std::filesystem::path modelgen = std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization";

struct Recording {
  std::string name;
  std::int64_t speakers = 0;
  std::vector<float> samples;
  std::vector<testsupport::SpeakerTurn> turns;
};

std::vector<Recording> loadHeldOutSet() {
  const auto folder = modelgen / "heldout";
  if (!std::filesystem::exists(folder / "manifest.json")) {
    ADD_FAILURE() << "missing " << folder
                  << ": build the modelgen_diarization target (needs espeak-ng and python3-torch)";
    return {};
  }
  std::vector<Recording> recordings;
  const auto manifest = foundation::parseJson(foundation::readFile(folder / "manifest.json"));
  for (const auto& entry : manifest["recordings"]) {
    Recording r;
    r.name = entry["name"].get<std::string>();
    r.speakers = entry["speakers"].get<std::int64_t>();
    const auto raw = foundation::readFile(folder / (r.name + ".f32"));
    r.samples.resize(raw.size() / sizeof(float));
    std::memcpy(r.samples.data(), raw.data(), r.samples.size() * sizeof(float));
    const auto reference = foundation::parseJson(foundation::readFile(folder / (r.name + ".json")));
    for (const auto& t : reference["turns"]) {
      r.turns.push_back({t[0].get<double>(), t[1].get<double>(), t[2].get<std::string>()});
    }
    recordings.push_back(std::move(r));
  }
  return recordings;
}

std::vector<testsupport::SpeakerTurn> turnsOf(const DiarizationResult& result) {
  std::vector<testsupport::SpeakerTurn> turns;
  for (const auto& s : result.segments) turns.push_back({s.startTimeSeconds, s.endTimeSeconds, s.speakerId});
  return turns;
}

std::size_t speakerCount(const DiarizationResult& result) {
  std::set<std::string> ids;
  for (const auto& s : result.segments) ids.insert(s.speakerId);
  return ids.size();
}

class OfflineDiarizationSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    recordings_ = new std::vector<Recording>(loadHeldOutSet());
    models_ = new OfflineDiarizerModels(OfflineDiarizerModels::load(modelgen / "small"));
  }
  static void TearDownTestSuite() {
    delete recordings_;
    delete models_;
  }
  static OfflineDiarizerManager manager(
      const OfflineDiarizerConfig& config = OfflineDiarizerConfig::defaultConfig()) {
    OfflineDiarizerManager m(config);
    m.initialize(*models_);
    return m;
  }
  static std::vector<Recording>* recordings_;
  static OfflineDiarizerModels* models_;
};

std::vector<Recording>* OfflineDiarizationSpeech::recordings_ = nullptr;
OfflineDiarizerModels* OfflineDiarizationSpeech::models_ = nullptr;

TEST_F(OfflineDiarizationSpeech, HeldOutRecordingsAreDiarizedWithinTheErrorBudget) {
  ASSERT_GE(recordings_->size(), 10u);
  testsupport::DiarizationScore total;
  int rightCounts = 0;
  for (const auto& r : *recordings_) {
    auto m = manager();
    const auto result = m.process(r.samples);
    const auto score = testsupport::scoreDiarization(r.turns, turnsOf(result));
    total += score;
    rightCounts += speakerCount(result) == static_cast<std::size_t>(r.speakers) ? 1 : 0;
    std::printf(
        "%s: %lld speakers, found %zu, DER %.2f%% (missed %.1fs, false alarm %.1fs, confusion %.1fs)\n",
        r.name.c_str(), static_cast<long long>(r.speakers), speakerCount(result), 100 * score.errorRate(),
        score.missed, score.falseAlarm, score.confusion);
  }
  std::printf("held-out set: DER %.2f%%, speaker count right in %d of %zu\n", 100 * total.errorRate(),
              rightCounts, recordings_->size());
  EXPECT_LE(total.errorRate(), 0.10);
  EXPECT_GE(rightCounts, 8);
}

TEST_F(OfflineDiarizationSpeech, AnExactSpeakerCountIsAlwaysMet) {
  for (const auto& r : *recordings_) {
    auto m = manager(OfflineDiarizerConfig::defaultConfig().withSpeakersExactly(r.speakers));
    EXPECT_EQ(speakerCount(m.process(r.samples)), static_cast<std::size_t>(r.speakers)) << r.name;
  }
}

TEST_F(OfflineDiarizationSpeech, ArrayAndSampleSourceEntriesAgree) {
  ASSERT_FALSE(recordings_->empty());
  const auto& r = recordings_->front();
  auto m = manager();
  const auto fromArray = m.process(r.samples);
  ArrayAudioSampleSource source(r.samples);
  const auto fromSource = m.process(source, 2.5);
  ASSERT_EQ(fromArray.segments.size(), fromSource.segments.size());
  for (std::size_t i = 0; i < fromArray.segments.size(); ++i) {
    EXPECT_EQ(fromArray.segments[i].speakerId, fromSource.segments[i].speakerId);
    EXPECT_EQ(fromArray.segments[i].startTimeSeconds, fromSource.segments[i].startTimeSeconds);
    EXPECT_EQ(fromArray.segments[i].endTimeSeconds, fromSource.segments[i].endTimeSeconds);
  }
  EXPECT_EQ(fromSource.timings->audioLoadingSeconds, 2.5);
  EXPECT_EQ(fromArray.timings->audioLoadingSeconds, 0.0);
  EXPECT_GE(fromSource.timings->postProcessingSeconds, 0.0);
}

TEST_F(OfflineDiarizationSpeech, AudioWithoutSpeechIsRefused) {
  const std::vector<std::vector<float>> cases = {{}, std::vector<float>(16000 * 12, 0.0f)};
  for (const auto& audio : cases) {
    auto m = manager();
    try {
      m.process(audio);
      ADD_FAILURE() << "no error for " << audio.size() << " samples";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_STREQ(error.what(), "No speech detected in audio");
    }
  }
}

TEST_F(OfflineDiarizationSpeech, CancellationStopsTheRun) {
  ASSERT_FALSE(recordings_->empty());
  foundation::CancellationToken token;
  token.cancel();
  auto m = manager();
  EXPECT_THROW(m.process(recordings_->front().samples, &token), foundation::CancellationError);
}

}  // namespace

// The whole offline diarizer with the small models trained on synthetic espeak-ng speech
// (tools/modelgen/diarization_models.py), on held-out recordings of voices no model saw in training
// (tools/modelgen/diarization_speech.py), scored by the diarization error rate with a 0.25 s collar.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonarch/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonarch/Shared/AudioWAV.hpp"
#include "tests/Sonarch/Diarizer/HeldOutRecordings.hpp"
#include "tests/support/DiarizationScoring.hpp"
#include "tests/support/ScopedEnv.hpp"

// The replaced allocation functions pair malloc with free; the compiler cannot see that through them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of a watched size is counted (0: none watched), to see whether the samples are copied.
std::atomic<std::size_t> watchedAllocationBytes{0};
std::atomic<int> watchedAllocations{0};

void* operator new(std::size_t size) {
  if (size != 0 && size == watchedAllocationBytes.load(std::memory_order_relaxed)) ++watchedAllocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace {

using namespace Sonarch;

const std::filesystem::path modelgen = std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization";

using diarizationtest::Recording;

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
    recordings_ = new std::vector<Recording>(diarizationtest::loadHeldOutRecordings());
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

struct SetScore {
  testsupport::DiarizationScore total;
  int rightCounts = 0;
};

SetScore diarizeSet(const std::vector<Recording>& recordings, const OfflineDiarizerModels& models) {
  SetScore set;
  for (const auto& r : recordings) {
    OfflineDiarizerManager m;
    m.initialize(models);
    const auto result = m.process(r.samples);
    const auto score = testsupport::scoreDiarization(r.turns, turnsOf(result));
    set.total += score;
    set.rightCounts += speakerCount(result) == static_cast<std::size_t>(r.speakers) ? 1 : 0;
    std::printf(
        "%s: %lld speakers, found %zu, DER %.2f%% (missed %.1fs, false alarm %.1fs, confusion %.1fs)\n",
        r.name.c_str(), static_cast<long long>(r.speakers), speakerCount(result), 100 * score.errorRate(),
        score.missed, score.falseAlarm, score.confusion);
  }
  std::printf("held-out set: DER %.2f%%, speaker count right in %d of %zu\n", 100 * set.total.errorRate(),
              set.rightCounts, recordings.size());
  return set;
}

// The error budget on voices no model heard: at most 10% diarization error rate over the set.
TEST_F(OfflineDiarizationSpeech, HeldOutRecordingsAreDiarizedWithinTheErrorBudget) {
  ASSERT_GE(recordings_->size(), 10u);
  EXPECT_LE(diarizeSet(*recordings_, *models_).total.errorRate(), 0.10);
}

// The estimated count: right in at least eight of ten recordings.
TEST_F(OfflineDiarizationSpeech, TheEstimatedSpeakerCountIsRightOnEightOfTen) {
  ASSERT_GE(recordings_->size(), 10u);
  EXPECT_GE(diarizeSet(*recordings_, *models_).rightCounts, 8);
}

// A requested speaker count is met on every recording.
TEST_F(OfflineDiarizationSpeech, AnExactSpeakerCountIsMet) {
  for (const auto& r : *recordings_) {
    auto m = manager(OfflineDiarizerConfig::defaultConfig().withSpeakersExactly(r.speakers));
    EXPECT_EQ(speakerCount(m.process(r.samples)), static_cast<std::size_t>(r.speakers)) << r.name;
  }
}

// A window's local speakers are voices, not pieces of one: a voice's louder syllables split off, or the blend
// of two voices where they overlap or hand over, would each become a speaker of their own downstream. So no
// window holds more local speakers than the reference has talking in it (one window in fifty may, at most).
TEST_F(OfflineDiarizationSpeech, NoWindowHoldsMoreLocalSpeakersThanPeopleTalkInIt) {
  ASSERT_GE(recordings_->size(), 10u);
  const auto config = OfflineDiarizerConfig::defaultConfig();
  std::size_t windows = 0, tooMany = 0;
  for (const auto& r : *recordings_) {
    ArrayAudioSampleSource source(r.samples);
    const auto output = OfflineSegmentationProcessor().process(source, *models_->segmentationModel, config);
    ASSERT_EQ(output.speakerWeights.size(), output.chunkOffsets.size());
    for (std::size_t c = 0; c < output.speakerWeights.size(); ++c) {
      std::set<std::size_t> voices;
      for (const auto& frame : output.speakerWeights[c]) {
        for (std::size_t s = 0; s < frame.size(); ++s) {
          if (frame[s] > 0.5f) voices.insert(s);
        }
      }
      const double start = output.chunkOffsets[c], end = start + config.segmentation.windowDurationSeconds;
      std::set<std::string> talking;
      for (const auto& t : r.turns) {
        if (t.start < end && t.end > start) talking.insert(t.speaker);
      }
      // Windows past the last turn hold noise and padding: where speech is found is not the point here.
      if (talking.empty()) continue;
      ++windows;
      if (voices.size() > talking.size()) {
        ++tooMany;
        std::printf("%s, window at %.0f s: %zu local speakers, %zu talking\n", r.name.c_str(), start,
                    voices.size(), talking.size());
      }
    }
  }
  EXPECT_LE(tooMany * 50, windows) << tooMany << " of " << windows << " windows";
}

// The segments of two results, bit for bit (their ids are fresh on every run and not compared); with
// `values`, their embeddings and quality scores too.
void expectSameResult(const DiarizationResult& a, const DiarizationResult& b, bool values,
                      const std::string& what) {
  ASSERT_EQ(a.segments.size(), b.segments.size()) << what;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const auto &x = a.segments[i], &y = b.segments[i];
    EXPECT_EQ(x.speakerId, y.speakerId) << what << ", segment " << i;
    EXPECT_EQ(x.startTimeSeconds, y.startTimeSeconds) << what << ", segment " << i;
    EXPECT_EQ(x.endTimeSeconds, y.endTimeSeconds) << what << ", segment " << i;
    if (!values) continue;
    EXPECT_EQ(x.qualityScore, y.qualityScore) << what << ", segment " << i;
    EXPECT_EQ(x.embedding, y.embedding) << what << ", segment " << i;
  }
}

// The same recording gives the same result on every run, whatever the timing of the two stages; with a
// forced speaker count too, where the clusters are re-formed by k-means. Under another limit on the
// runtime's threads the kernels split their products differently, which moves the embeddings' last bits
// but not the turns.
TEST_F(OfflineDiarizationSpeech, TheSameRecordingGivesTheSameResultOnEveryRun) {
  ASSERT_GE(recordings_->size(), 3u);
  const auto& r = (*recordings_)[2];
  const std::vector<std::pair<std::string, OfflineDiarizerConfig>> configs = {
      {"estimated count", OfflineDiarizerConfig::defaultConfig()},
      {"exact count", OfflineDiarizerConfig::defaultConfig().withSpeakersExactly(r.speakers)}};
  for (const auto& [name, config] : configs) {
    auto m = manager(config);
    std::optional<DiarizationResult> unlimited;
    for (const std::size_t threads : {0, 1, 3}) {
      const ml::ScopedThreadLimit limit(threads);
      const auto first = m.process(r.samples);
      const auto what = name + " with thread limit " + std::to_string(threads);
      expectSameResult(first, m.process(r.samples), true, what);
      if (!unlimited) unlimited = first;
      expectSameResult(*unlimited, first, false, what + " against no limit");
    }
  }
}

TEST_F(OfflineDiarizationSpeech, LoadingTimeIsReportedAsGiven) {
  ASSERT_FALSE(recordings_->empty());
  const auto& r = recordings_->front();
  auto m = manager();
  const auto fromArray = m.process(r.samples);
  ArrayAudioSampleSource source(r.samples);
  const auto fromSource = m.process(source, 2.5);
  EXPECT_EQ(fromSource.timings->audioLoadingSeconds, 2.5);
  EXPECT_EQ(fromArray.timings->audioLoadingSeconds, 0.0);
  EXPECT_GE(fromSource.timings->postProcessingSeconds, 0.0);
}

std::size_t rawSampleFiles() {
  std::size_t count = 0;
  const auto folder = StreamingAudioSourceFactory::makeTemporaryURL().parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    count += entry.path().filename().string().rfind("sonarch-streaming-", 0) == 0 ? 1 : 0;
  }
  return count;
}

TEST_F(OfflineDiarizationSpeech, FileEntryMatchesTheSamplesItReadsAndLeavesNoTemporaryFile) {
  ASSERT_FALSE(recordings_->empty());
  // A temporary folder of its own: other test processes leave and remove their sample files in the shared
  // one.
  foundation::TemporaryDirectory scratch{"diarization-file-entry"};
  testsupport::ScopedEnv tmp{"TMPDIR", scratch.path().c_str()};
  const auto& r = recordings_->front();
  const auto wav =
      std::filesystem::temp_directory_path() / ("diarization-" + std::to_string(::getpid()) + ".wav");
  const auto bytes = AudioWAV::data(r.samples, 16000);
  foundation::writeFileAtomically(wav, std::string_view(bytes));
  const auto before = rawSampleFiles();
  auto m = manager();
  const auto fromFile = m.process(wav);
  EXPECT_EQ(rawSampleFiles(), before);
  EXPECT_GE(fromFile.timings->audioLoadingSeconds, 0.0);

  auto loaded = StreamingAudioSourceFactory().makeDiskBackedSource(wav, 16000);
  std::vector<float> samples(static_cast<std::size_t>(loaded.source.sampleCount()));
  loaded.source.copySamples(samples.data(), 0, loaded.source.sampleCount());
  const auto fromDisk = m.process(loaded.source, loaded.loadDuration);
  loaded.source.cleanup();
  const auto fromArray = m.process(samples);
  for (const auto* other : {&fromDisk, &fromArray}) {
    ASSERT_EQ(other->segments.size(), fromFile.segments.size());
    for (std::size_t i = 0; i < fromFile.segments.size(); ++i) {
      EXPECT_EQ(other->segments[i].speakerId, fromFile.segments[i].speakerId);
      EXPECT_EQ(other->segments[i].startTimeSeconds, fromFile.segments[i].startTimeSeconds);
      EXPECT_EQ(other->segments[i].endTimeSeconds, fromFile.segments[i].endTimeSeconds);
    }
  }
  std::filesystem::remove(wav);
  EXPECT_THROW(m.process(wav), StreamingAudioError);
  EXPECT_EQ(rawSampleFiles(), before);
}

TEST_F(OfflineDiarizationSpeech, InvalidConfigurationFailsBeforeAnyModelIsTouched) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.clustering.threshold = 0;
  OfflineDiarizerManager m(config);  // no models installed: a run would otherwise load them
  try {
    m.process(std::vector<float>(16000, 0.1f));
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::invalidConfiguration);
  }
  EXPECT_FALSE(m.hasModels());
}

TEST_F(OfflineDiarizationSpeech, NoSamplesAreRefusedAndSilenceHasNoSpeakers) {
  // No sample at all: nothing to diarize, an error.
  {
    auto m = manager();
    try {
      m.process(std::vector<float>{});
      ADD_FAILURE() << "no error for audio without samples";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_STREQ(error.what(), "No speech detected in audio");
    }
  }
  // Silence, which gives no embedding at all: a result without speakers, not an error.
  auto m = manager();
  const auto result = m.process(std::vector<float>(16000 * 12, 0.0f));
  EXPECT_TRUE(result.segments.empty());
}

// A short voice note, and recordings cut in the middle of a turn: no error, and every turn, the last one
// cut at the end of the audio included, has the shortest length a turn may have.
TEST_F(OfflineDiarizationSpeech, ShortAndCutRecordingsKeepOnlyTurnsOfTheShortestLength) {
  ASSERT_FALSE(recordings_->empty());
  const auto& r = recordings_->front();
  std::vector<double> cuts = {0.7};
  for (std::size_t i = 1; i < std::min<std::size_t>(r.turns.size(), 5); ++i) {
    cuts.push_back(r.turns[i].start + 0.4);
    cuts.push_back(r.turns[i].start + 1.3);
  }
  const double minimum = OfflineDiarizerConfig::defaultConfig().embedding.minSegmentDurationSeconds;
  auto m = manager();
  for (const double cut : cuts) {
    const std::vector<float> part(r.samples.begin(),
                                  r.samples.begin() + static_cast<std::ptrdiff_t>(cut * 16000));
    DiarizationResult result;
    try {
      result = m.process(part);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "cut at " << cut << " s: " << error.what();
      continue;
    }
    for (const auto& s : result.segments) {
      EXPECT_GE(s.endTimeSeconds - s.startTimeSeconds, minimum - 1e-4) << "cut at " << cut << " s";
      EXPECT_LE(s.endTimeSeconds, static_cast<float>(cut) + 1e-4f) << "cut at " << cut << " s";
    }
  }
}

TEST_F(OfflineDiarizationSpeech, BundlesOutsideTheContractAreErrorsOfTheRun) {
  ASSERT_FALSE(recordings_->empty());
  // The segmentation model in the embedding's place lacks its inputs: refused before any thread starts.
  auto broken = *models_;
  broken.embeddingModel = models_->segmentationModel;
  OfflineDiarizerManager contract;
  contract.initialize(broken);
  try {
    contract.process(recordings_->front().samples);
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_STREQ(error.what(),
                 "Processing failed: Embedding model missing `fbank_features` multiarray input");
  }
  // A projection model that cannot take the embeddings fails the extraction, which ends the whole run.
  broken = *models_;
  broken.pldaRhoModel = models_->fbankModel;
  OfflineDiarizerManager extraction;
  extraction.initialize(broken);
  EXPECT_THROW(extraction.process(recordings_->front().samples), ml::ModelError);
}

TEST_F(OfflineDiarizationSpeech, ARunReadsTheSamplesInPlaceAndLeavesNoHandlerOnTheCallersToken) {
  ASSERT_FALSE(recordings_->empty());
  const auto& r = recordings_->front();
  // An odd length, so that a block of exactly its bytes can only be a copy of the samples.
  const std::vector<float> audio(
      r.samples.begin(), r.samples.begin() + std::min<std::ptrdiff_t>(r.samples.size(), 16000 * 15 + 7));
  foundation::CancellationToken token;
  auto m = manager();
  watchedAllocationBytes = audio.size() * sizeof(float);
  watchedAllocations = 0;
  const auto result = m.process(audio, &token);
  watchedAllocationBytes = 0;
  EXPECT_FALSE(result.segments.empty());
  EXPECT_EQ(watchedAllocations.load(), 0) << "the samples were copied";
  EXPECT_EQ(token.waitingHandlers(), 0u) << "the run left its handler on the caller's token";
}

// A stage thread that cannot start (the system is out of threads) is an error of the run: a stage already
// running is stopped and waited for first, and the manager runs again once threads start.
TEST_F(OfflineDiarizationSpeech, AStageThreadThatCannotStartIsAnErrorOfTheRun) {
  ASSERT_FALSE(recordings_->empty());
  const auto& audio = recordings_->front().samples;
  const struct {
    const char* stage;
    int failingStart;
  } cases[] = {{"segmentation", 1}, {"embedding extraction", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    auto m = manager();
    int starts = 0;
    std::atomic<int> stagesEnded{0};
    m.setThreadStarter([&](std::function<void()> body) {
      if (++starts == c.failingStart)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread([&stagesEnded, body = std::move(body)] {
        body();
        ++stagesEnded;
      });
    });
    try {
      m.process(audio);
      ADD_FAILURE() << "the run succeeded";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::processingFailed);
      EXPECT_EQ(e.message(), std::string("cannot start the ") + c.stage + " thread: " +
                                 std::make_error_code(std::errc::resource_unavailable_try_again).message());
    }
    EXPECT_EQ(starts, c.failingStart);
    EXPECT_EQ(stagesEnded.load(), c.failingStart - 1) << "a started stage was not waited for";
    m.setThreadStarter({});
    EXPECT_FALSE(m.process(audio).segments.empty());
  }
}

// The embedding export of a run: written where the settings say, one record per embedding; a path that
// cannot be written costs only a warning, never the result.
TEST_F(OfflineDiarizationSpeech, ARunExportsItsEmbeddingsAndSurvivesAnExportThatFails) {
  ASSERT_FALSE(recordings_->empty());
  const auto& audio = recordings_->front().samples;
  foundation::TemporaryDirectory scratch{"diarization-export"};
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.embeddingExportPath() = (scratch.path() / "embeddings.json").string();
  auto exporting = manager(config);
  const auto result = exporting.process(audio);
  EXPECT_FALSE(result.segments.empty());
  const auto records = foundation::parseJson(foundation::readFile(scratch.path() / "embeddings.json"));
  ASSERT_TRUE(records.is_array());
  EXPECT_FALSE(records.empty());
  for (const auto& record : records) EXPECT_GE(record.at("cluster").get<int>(), 0);

  foundation::writeFileAtomically(scratch.path() / "a-file", std::string_view("not a folder"));
  config.embeddingExportPath() = (scratch.path() / "a-file" / "embeddings.json").string();
  auto sink = std::make_shared<foundation::CapturingLogSink>();
  const foundation::ScopedLogSink scopedSink(sink);
  auto failing = manager(config);
  const auto kept = failing.process(audio);
  EXPECT_EQ(kept.segments.size(), result.segments.size());
  EXPECT_TRUE(sink->contains("Embedding export failed: ", foundation::LogLevel::error));
}

// A cancellation while the stages run ends the run with the cancellation error.
// Samples from memory that cancel a token when the embedding extraction reads its first window: the run is
// then inside both of its stages, whatever the machine's speed.
class CancellingSource final : public StreamingAudioSampleSource {
 public:
  CancellingSource(const std::vector<float>& samples, foundation::CancellationToken& token)
      : inner_(samples), token_(token) {}
  void cancelOnReadsOf(std::thread::id reader) {
    std::lock_guard lock(mutex_);
    reader_ = reader;
  }
  std::int64_t sampleCount() const override { return inner_.sampleCount(); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    {
      std::lock_guard lock(mutex_);
      if (std::this_thread::get_id() == reader_ && !token_.isCancelled()) {
        cancelledAtRead = true;
        token_.cancel();
      }
    }
    inner_.copySamples(destination, offset, count);
  }
  mutable bool cancelledAtRead = false;

 private:
  ArrayAudioSampleSource inner_;
  foundation::CancellationToken& token_;
  mutable std::mutex mutex_;
  std::thread::id reader_;
};

TEST_F(OfflineDiarizationSpeech, ACancellationDuringTheRunEndsIt) {
  ASSERT_FALSE(recordings_->empty());
  std::vector<float> audio;  // every held-out recording after the other: several seconds of work
  for (const auto& r : *recordings_) audio.insert(audio.end(), r.samples.begin(), r.samples.end());
  foundation::CancellationToken token;
  CancellingSource source(audio, token);
  auto m = manager();
  int starts = 0;
  // The second thread started is the embedding extraction's: the source cancels on its first read.
  m.setThreadStarter([&](std::function<void()> body) {
    ++starts;
    if (starts == 1) return std::thread(std::move(body));
    std::promise<void> known;
    auto ready = known.get_future();
    std::thread extraction([&source, body = std::move(body), ready = std::move(ready)]() mutable {
      ready.wait();
      body();
    });
    source.cancelOnReadsOf(extraction.get_id());
    known.set_value();
    return extraction;
  });
  EXPECT_THROW(m.process(source, 0, &token), foundation::CancellationError);
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(source.cancelledAtRead);
}

TEST_F(OfflineDiarizationSpeech, CancellationStopsTheRun) {
  ASSERT_FALSE(recordings_->empty());
  foundation::CancellationToken token;
  token.cancel();
  auto m = manager();
  EXPECT_THROW(m.process(recordings_->front().samples, &token), foundation::CancellationError);
}

}  // namespace

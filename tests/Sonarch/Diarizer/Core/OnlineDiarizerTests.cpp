/*
 * Unit tests for the online chunked diarizer, from model loading through to DiarizerManager end to
 * end. They cover powerset decoding of segmentation scores, the embedding input tensors, the chunk
 * schedule, and the turning of frame activity into timed segments. Tests on real models use the
 * small generated bundles in the build tree and the first 30 s of a held-out recording. Bundles
 * under "faulty" produce outputs that break the models' contract. The fixture captures the log so
 * tests can check its messages, and the one test that changes process-wide download settings puts
 * them back before it ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/Diarizer/Core/DiarizerManager.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"
#include "Sonarch/Shared/ModelRegistry.hpp"
#include "tests/Sonarch/Diarizer/HeldOutRecordings.hpp"
#include "tests/support/ScopedEnvironment.hpp"

namespace {

using namespace Sonarch;

// Root of the generated model bundles in the build tree; both the small working models and the
// faulty bundles sit below it.
const auto modelgen = std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen" / "online-diarization";
// Quiet NaN used as a model score, activity value or configuration value, to show that such input
// is ignored or refused.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Loads the small segmentation and embedding bundles directly from disk, with no registry and no
// download involved.
DiarizerModels smallModels() {
  const auto folder = modelgen / "small" / "speaker-diarization-coreml";
  return DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
}

// Loads a bundle whose output breaks the contract in the way its name says, such as
// "segments-8-classes" or "embedding-nan".
std::shared_ptr<ml::Model> faulty(const std::string& name) {
  return ml::Model::load(modelgen / "faulty" / (name + ".mlmodelc"));
}

// 30 s of a held-out conversation.
const std::vector<float>& speech() {
  // Built once per process and shared by every test. 480000 samples are 30 s at 16 kHz. With no
  // held-out recordings the vector is empty, so tests that assert a minimum length fail instead of
  // reading past the end.
  static const std::vector<float> samples = [] {
    auto recordings = diarizationtest::loadHeldOutRecordings();
    if (recordings.empty()) return std::vector<float>();
    auto s = recordings.front().samples;
    s.resize(std::min<std::size_t>(s.size(), 480000));
    return s;
  }();
  return samples;
}

// Installs a capturing log sink for the lifetime of each test, so the log->contains checks see
// only that test's messages.
class OnlineDiarizer : public ::testing::Test {
 protected:
  std::shared_ptr<foundation::CapturingLogSink> log = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped{log};
};

// ------------------------------------------------------------------------------------------- the models

// The bundles live in the repository folder "speaker-diarization-coreml" beside the given directory (or in
// it, when it is that folder); nothing is downloaded when both are there.
TEST_F(OnlineDiarizer, ModelsLoadFromTheRepositoryFolderBesideTheGivenDirectory) {
  // The temporary directory and its contents are removed when the test ends, so the copied
  // repository does not outlive it.
  const foundation::TemporaryDirectory temporary("online-models");
  const auto repository = temporary.path() / "speaker-diarization-coreml";
  std::filesystem::copy(modelgen / "small" / "speaker-diarization-coreml", repository,
                        std::filesystem::copy_options::recursive);
  // (A trailing separator names the same folder, not a parent for a nested copy of the repository.) A
  // download would be refused at once: the registry is a closed local port.
  // The registry and the retry policy are the process's: the later tests of this binary get them back.
  const auto policy = DownloadUtils::retryPolicy();
  {
    // Putting the restore in a destructor means the registry URL and the retry policy come back
    // even when an ASSERT inside the block returns from the test early.
    struct Restore {
      std::pair<int, std::chrono::milliseconds> policy;
      ~Restore() {
        ModelRegistry::resetBaseURL();
        DownloadUtils::setRetryPolicy(policy.first, policy.second);
      }
    } restore{policy};
    // Port 9 on the local host has no server here, and one attempt with no delay makes any
    // download fail at once, so a success in the loop can only come from the local files.
    ModelRegistry::setBaseURL("http://127.0.0.1:9");
    DownloadUtils::setRetryPolicy(1, std::chrono::milliseconds(0));
    // Three forms are given: the repository folder itself, the same folder with a trailing
    // separator, and a sibling "elsewhere" that does not exist. In the last case the models must
    // be found in the repository folder beside it, without creating "elsewhere".
    for (const auto& given : {repository, repository / "", temporary.path() / "elsewhere"}) {
      const auto models = DiarizerModels::download(given);
      ASSERT_TRUE(models.segmentationModel && models.embeddingModel) << given;
      EXPECT_GE(models.compilationDuration, 0.0);
      EXPECT_FALSE(std::filesystem::exists(temporary.path() / "elsewhere"));
      EXPECT_FALSE(std::filesystem::exists(repository / "speaker-diarization-coreml")) << given;
    }
  }
  // Runs after the Restore destructor, showing that the process policy was put back.
  EXPECT_EQ(DownloadUtils::retryPolicy(), policy);
  EXPECT_TRUE(log->contains("Checking for diarizer models..."));
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory().filename(), "speaker-diarization-coreml");
  // A missing segmentation bundle makes load throw ml::ModelError even though the embedding bundle
  // exists.
  EXPECT_THROW(
      DiarizerModels::load(temporary.path() / "missing.mlmodelc", repository / "wespeaker_v2.mlmodelc"),
      ml::ModelError);
}

// With CI set to "true" the compute units leave out "all", and with CI unset they are all.
// Low-precision GPU accumulation is allowed regardless.
TEST(OnlineDiarizerModels, TheDefaultConfigurationFollowsTheCiVariable) {
  {
    testsupport::ScopedEnvironment ci("CI", "true");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::cpuAndAccelerator);
  }
  testsupport::ScopedEnvironment none("CI", nullptr);
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::all);
  EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

// ------------------------------------------------------------------------------------ powerset decoding

TEST(OnlineSegmentation, PowersetClassesDecodeToAtMostTwoSpeakers) {
  // Each of the seven classes maps to a speaker set: class 0 is silence, 1 to 3 are single
  // speakers, and 4 to 6 are the pairs {0,1}, {0,2} and {1,2}.
  struct Case {
    std::vector<float> scores;
    std::vector<float> speakers;
  };
  // The highest score picks the class. Ties go to the lower class, and a NaN never beats a number.
  // For example, {nan, nan, 3, ...} gives class 2, which is speaker 1 alone. An all-NaN row falls
  // back to class 0, and a single finite 1 among -inf picks class 1.
  const std::vector<Case> cases = {
      {{9, 1, 1, 1, 1, 1, 1}, {0, 0, 0}},
      {{0, 9, 1, 1, 1, 1, 1}, {1, 0, 0}},
      {{0, 1, 9, 1, 1, 1, 1}, {0, 1, 0}},
      {{0, 1, 1, 9, 1, 1, 1}, {0, 0, 1}},
      {{0, 1, 1, 1, 9, 1, 1}, {1, 1, 0}},
      {{0, 1, 1, 1, 1, 9, 1}, {1, 0, 1}},
      {{0, 1, 1, 1, 1, 1, 9}, {0, 1, 1}},
      {{0, 5, 5, 1, 1, 1, 1}, {1, 0, 0}},  // equal: the lower class
      {{nan, nan, 3, 1, 1, 1, 1}, {0, 1, 0}},
      {{nan, nan, nan, nan, nan, nan, nan}, {0, 0, 0}},
      {{-INFINITY, 1, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY}, {1, 0, 0}},
  };
  // Every row is a frame of a single chunk, so the result holds one chunk of eleven frames.
  std::vector<std::vector<float>> rows;
  for (const auto& c : cases) rows.push_back(c.scores);
  const auto decoded = SegmentationProcessor::powersetConversion(rows);
  ASSERT_EQ(decoded.size(), 1u);
  for (std::size_t f = 0; f < cases.size(); ++f) EXPECT_EQ(decoded[0][f], cases[f].speakers) << f;
}

TEST(OnlineSegmentation, TheModelSeesTheChunkZeroPadded) {
  const auto models = smallModels();
  const SegmentationProcessor processor;
  ASSERT_GE(speech().size(), 160000u);
  // 64000 samples are 4 s. Given a 160000-sample window, the model must see them followed by
  // zeros, exactly like the explicitly padded copy.
  const std::span<const float> four(speech().data(), 64000);
  std::vector<float> padded(160000, 0.0f);
  std::copy(four.begin(), four.end(), padded.begin());
  const auto shortSlice = processor.getSegments(four, *models.segmentationModel, 160000).first;
  EXPECT_EQ(shortSlice, processor.getSegments(padded, *models.segmentationModel, 160000).first);
  // 589 frames cover the 10 s window, about 0.016875 s each.
  ASSERT_EQ(shortSlice[0].size(), 589u);
  float active = 0;
  for (const auto& frame : shortSlice[0]) {
    // No frame decodes to more than two speakers, so the three activities add up to at most 2.
    EXPECT_LE(frame[0] + frame[1] + frame[2], 2.0f);
    active += frame[0] + frame[1] + frame[2];
  }
  EXPECT_GT(active, 50.0f);                                      // the spoken part is found
  const std::span<const float> longer(speech().data(), 200000);  // only its first 160000 samples count
  EXPECT_EQ(processor.getSegments(longer, *models.segmentationModel, 160000).first,
            processor.getSegments(longer.first(160000), *models.segmentationModel, 160000).first);
  // A window of zero samples is refused.
  EXPECT_THROW(processor.getSegments(four, *models.segmentationModel, 0), DiarizerError);
}

TEST(OnlineSegmentation, OutputsBreakingTheContractAreErrors) {
  const SegmentationProcessor processor;
  const std::vector<float> audio(160000, 0.01f);
  struct Case {
    std::string bundle;
    std::string message;
  };
  // Each faulty bundle must raise processingFailed with a message containing the expected text.
  // ADD_FAILURE records a bundle whose call returned normally.
  for (const Case& c :
       {Case{"segments-8-classes", "Segmentation output has shape 1x589x8, expected 1xFx7"},
        Case{"segments-rank-2", "Segmentation output has shape 589x7"},
        Case{"segments-missing", "Processing failed: Missing segments output from segmentation model"}}) {
    try {
      processor.getSegments(audio, *faulty(c.bundle), 160000);
      ADD_FAILURE() << c.bundle;
    } catch (const DiarizerError& e) {
      EXPECT_EQ(e.errorCase(), DiarizerError::Case::processingFailed) << c.bundle;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------------- embedding tensors

TEST(OnlineEmbedding, AudioAndMasksAreRepeatedToFillTheirRows) {
  // The rows are cyclic repeats cut to length. An empty input gives zeros, and a longer input is
  // truncated.
  EXPECT_EQ(EmbeddingExtractor::repeatedToFill(std::vector<float>{1, 2, 3}, 8),
            (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2}));
  EXPECT_EQ(EmbeddingExtractor::repeatedToFill(std::vector<float>{}, 3), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(EmbeddingExtractor::repeatedToFill(std::vector<float>{1, 2, 3, 4}, 2),
            (std::vector<float>{1, 2}));
  struct Case {
    std::int64_t frames, samples, covered;
  };
  // The cases fit 589 frames per 160000 samples, capped at 589: 80000 samples give 294.5, which
  // becomes 295; 100 samples give 0.37, which becomes 0; 320000 samples stay at 589.
  for (const Case& c : {Case{589, 160000, 589}, Case{589, 80000, 295}, Case{589, 100, 0}, Case{589, 0, 0},
                        Case{589, 320000, 589}}) {
    EXPECT_EQ(EmbeddingExtractor::coveredMaskFrames(c.frames, c.samples), c.covered) << c.samples;
  }
}

TEST_F(OnlineDiarizer, EmbeddingsRunOnlyForActiveEnoughMasks) {
  const EmbeddingExtractor extractor(smallModels().embeddingModel);
  // The ready message is logged when the extractor is built, so it is checked right after
  // construction.
  EXPECT_TRUE(log->contains("EmbeddingExtractor ready with ANE memory optimizer"));
  const std::span<const float> audio(speech().data(), 160000);
  // No masks means no model calls and an empty result.
  EXPECT_TRUE(extractor.getEmbeddings(audio, {}, 10).empty());
  std::vector<float> ten(589, 0.0f);
  std::fill_n(ten.begin(), 10, 1.0f);
  std::vector<float> nine(589, 0.0f);
  std::fill_n(nine.begin(), 9, 1.0f);
  const std::vector<float> all(589, 1.0f);
  // The threshold of 10 is compared with each mask's sum. The "ten" mask sums to exactly 10 and
  // runs, while "nine" gets a 256-value zero vector in its place, so the output keeps one entry
  // per mask.
  const auto embeddings = extractor.getEmbeddings(audio, {ten, nine, all}, 10);
  ASSERT_EQ(embeddings.size(), 3u);
  EXPECT_NE(embeddings[0], std::vector<float>(256, 0.0f));  // a sum equal to the threshold runs
  EXPECT_EQ(embeddings[1], std::vector<float>(256, 0.0f));
  EXPECT_NE(embeddings[2], embeddings[0]);
  // Audio shorter than the window is repeated: half a window gives the embedding of its repetition.
  const auto half = extractor.getEmbeddings(audio.first(80000), {all}, 10);
  std::vector<float> twice(audio.begin(), audio.begin() + 80000);
  twice.insert(twice.end(), audio.begin(), audio.begin() + 80000);
  EXPECT_EQ(half, extractor.getEmbeddings(twice, {all}, 10));
  // A mask of 100 values does not match the 589 frames and is refused.
  EXPECT_THROW(extractor.getEmbeddings(audio, {all, std::vector<float>(100, 1.0f)}, 10), DiarizerError);
  // An embedding model whose output is too short is an error rather than a padded vector.
  EXPECT_THROW(EmbeddingExtractor(faulty("embedding-short")).getEmbeddings(audio, {all}, 10), DiarizerError);
}

// ------------------------------------------------------------------------------------- chunk schedule

TEST(OnlineChunkSchedule, ChunksFollowTheRoundedDurationAndOverlap) {
  struct Case {
    float duration, overlap;
    std::int64_t samples;
    std::vector<std::int64_t> starts;
  };
  // Duration and overlap are rounded to whole seconds before stepping. For example, 9.6/2.4
  // becomes 10/2, an 8 s step of 128000 samples, and 0.6 becomes 1 s, a 16000-sample step. Starts
  // must lie below the sample count, so 240000 samples with an 80000 step stop at 160000, and the
  // last chunk may run past the audio.
  const std::vector<Case> cases = {
      {10.0f, 0.0f, 400000, {0, 160000, 320000}},
      {9.6f, 2.4f, 400000, {0, 128000, 256000, 384000}},
      {10.0f, 5.0f, 240000, {0, 80000, 160000}},
      {10.0f, 11.0f, 400000, {}},  // the overlap rounds above the duration: no chunks
      {10.0f, 0.0f, 0, {}},
      {0.6f, 0.0f, 40000, {0, 16000, 32000}},
  };
  for (const auto& c : cases) {
    DiarizerConfig config;
    config.chunkDuration = c.duration;
    config.chunkOverlap = c.overlap;
    EXPECT_EQ(ChunkSchedule::make(config, 16000).starts(c.samples), c.starts)
        << c.duration << "/" << c.overlap;
  }
}

TEST(OnlineChunkSchedule, UnusableConfigurationsAreErrors) {
  struct Case {
    float duration, overlap;
    std::int64_t sampleRate;
  };
  // Refused cases include a rate other than 16000, durations that round to 0 s or above 10 s, an
  // overlap equal to the duration, non-finite values, and a zero or negative rate.
  const std::vector<Case> cases = {
      {10.6f, 0, 16000},  // 11 s: beyond the models' window
      {10.0f, 0, 48000},    {0.4f, 0, 16000},    {10.0f, 10.0f, 16000}, {nan, 0, 16000},
      {INFINITY, 0, 16000}, {10.0f, nan, 16000}, {10.0f, 0, 0},         {10.0f, 0, -16000},
  };
  for (const auto& c : cases) {
    DiarizerConfig config;
    config.chunkDuration = c.duration;
    config.chunkOverlap = c.overlap;
    EXPECT_THROW(ChunkSchedule::make(config, c.sampleRate), DiarizerError) << c.duration << "/" << c.overlap;
  }
}

// ----------------------------------------------------------------------------------------- timed runs

TEST(OnlineTimedSegments, RunsBecomeSegmentsOfRegisteredSpeakersOnly) {
  const DiarizerManager manager;  // minSpeechDuration 1.0, minActiveFramesCount 10
  // The activity rows are the 589 frames of one chunk with three speakers each. The last argument
  // of timedSegments gives each speaker's active-frame count, and the id list maps speaker columns
  // to registry ids.
  std::vector<std::vector<float>> activity(589, std::vector<float>(3, 0.0f));
  for (int f = 10; f < 110; ++f) activity[f][0] = 1;   // 1.6875 s
  for (int f = 200; f < 250; ++f) activity[f][0] = 1;  // 0.84 s: too short
  for (int f = 500; f < 589; ++f) activity[f][1] = 1;  // reaches the last frame
  for (int f = 300; f < 400; ++f) activity[f][2] = 0.2f;
  for (int f = 300; f < 370; ++f) activity[f][1] = 1;  // speaker 2 counts at 0.2 while speaker 1 talks
  activity[50][0] = nan;                               // changes nothing
  const std::vector<std::vector<float>> embeddings(3, std::vector<float>(256, 1.0f));
  // The window starts 20 s into the audio, so every time is shifted by 20 plus the frame index
  // times 0.016875.
  const SlidingWindow window{20.0};
  // Frames 10 to 110 span 100 × 0.016875 = 1.6875 s and pass the 1.0 s minimum. Frames 200 to 250
  // give 50 × 0.016875 = 0.84 s, and those are dropped.
  const auto segments = manager.timedSegments(activity, window, embeddings, {"1", "2", "3"}, {150, 159, 20});
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, static_cast<float>(20.0 + 10 * 0.016875));
  EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, static_cast<float>(20.0 + 110 * 0.016875));
  EXPECT_EQ(segments[1].speakerId, "2");
  EXPECT_EQ(segments[2].speakerId, "3");
  EXPECT_FLOAT_EQ(segments[2].endTimeSeconds, static_cast<float>(20.0 + 370 * 0.016875));
  EXPECT_FLOAT_EQ(segments[3].endTimeSeconds, static_cast<float>(20.0 + 589 * 0.016875));
  for (const auto& s : segments) {
    EXPECT_GE(s.qualityScore, 0.0f);
    EXPECT_LE(s.qualityScore, 1.0f);  // 159 active frames over a run of 70
  }
  // No registry id, or too little activity: no segments.
  EXPECT_TRUE(manager.timedSegments(activity, window, embeddings, {"", "", ""}, {150, 159, 20}).empty());
  // Nine active frames is below minActiveFramesCount of 10 for every speaker.
  EXPECT_TRUE(manager.timedSegments(activity, window, embeddings, {"1", "2", "3"}, {9, 9, 9}).empty());
}

// Short pauses do not end a speaker's speech: runs apart by at most minSilenceGap (0.5 s) become one segment
// judged by its whole span; speech cut by the chunk's first or last frame is kept from minActiveFramesCount
// frames on, since it may go on beyond the chunk.
TEST(OnlineTimedSegments, ShortPausesJoinRunsAndChunkEdgesKeepCutSpeech) {
  const DiarizerManager manager;  // minSpeechDuration 1.0, minSilenceGap 0.5, minActiveFramesCount 10
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> runs;      // [first, end) frames of speaker 0
    std::vector<std::pair<int, int>> segments;  // expected [first, end) frames
  };
  // 0.5 s is 29.6 frames. A 29-frame pause (0.49 s) joins the runs and a 32-frame pause (0.54 s)
  // does not. The joined span 100 to 200 lasts 1.6875 s, and 100 to 170 lasts 1.18 s. At the
  // chunk's edges, 10 frames pass while 9 do not, whatever the duration.
  const std::vector<Case> cases = {
      {"two 0.68 s runs, 0.34 s apart", {{100, 140}, {160, 200}}, {{100, 200}}},
      {"a pause of 29 frames (0.49 s)", {{100, 140}, {169, 209}}, {{100, 209}}},
      {"pause of 0.54 s: each run alone is too short", {{100, 140}, {172, 212}}, {}},
      {"three runs bridged into 1.18 s", {{100, 120}, {130, 150}, {160, 160 + 10}}, {{100, 170}}},
      {"a lone 0.84 s run", {{300, 350}}, {}},
      {"0.17 s at the chunk's start", {{0, 10}}, {{0, 10}}},
      {"9 frames at the chunk's start", {{0, 9}}, {}},
      {"0.34 s reaching the last frame", {{569, 589}}, {{569, 589}}},
      {"pieces reaching the last frame", {{560, 566}, {570, 589}}, {{560, 589}}},
  };
  const std::vector<std::vector<float>> embeddings(3, std::vector<float>(256, 1.0f));
  const SlidingWindow window{0.0};
  for (const auto& c : cases) {
    std::vector<std::vector<float>> activity(589, std::vector<float>(3, 0.0f));
    for (const auto& [first, end] : c.runs) {
      for (int f = first; f < end; ++f) activity[static_cast<std::size_t>(f)][0] = 1;
    }
    // Only speaker 0 has an id, and its count of 100 active frames is above the minimum, so only
    // duration and edges decide each case.
    const auto segments = manager.timedSegments(activity, window, embeddings, {"1", "", ""}, {100, 0, 0});
    ASSERT_EQ(segments.size(), c.segments.size()) << c.what;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_FLOAT_EQ(segments[i].startTimeSeconds, static_cast<float>(c.segments[i].first * 0.016875))
          << c.what;
      EXPECT_FLOAT_EQ(segments[i].endTimeSeconds, static_cast<float>(c.segments[i].second * 0.016875))
          << c.what;
    }
  }
}

// ------------------------------------------------------------------------------------------ the manager

TEST_F(OnlineDiarizer, WithoutModelsNothingRuns) {
  DiarizerManager manager;
  EXPECT_FALSE(manager.isAvailable());
  try {
    // One second of audio is enough for validation, so the error comes from the missing models
    // alone.
    manager.performCompleteDiarization(std::vector<float>(16000, 0.1f));
    ADD_FAILURE();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerError::Case::notInitialized);
  }
  manager.initialize(smallModels());
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(log->contains("Initializing diarization system"));
  EXPECT_TRUE(log->contains("EmbeddingExtractor initialized with embedding model"));
  // After cleanup, the manager refuses to run again until it is reinitialized.
  manager.cleanup();
  EXPECT_THROW(manager.performCompleteDiarization(speech()), DiarizerError);
  EXPECT_TRUE(log->contains("Diarization resources cleaned up"));
}

TEST_F(OnlineDiarizer, EmptyAndShortInputAndBadConfigurations) {
  const auto models = smallModels();
  DiarizerConfig debug;
  debug.debugMode = true;
  DiarizerManager manager(debug);
  manager.initialize(models);
  // Empty audio returns no segments. With debugMode the timings are still present, all zero.
  const auto empty = manager.performCompleteDiarization(std::vector<float>{});
  EXPECT_TRUE(empty.segments.empty());
  ASSERT_TRUE(empty.timings);
  EXPECT_EQ(empty.timings->segmentationSeconds + empty.timings->embeddingExtractionSeconds, 0.0);
  EXPECT_EQ(empty.timings->audioLoadingSeconds, 0.0);
  // Half a second of speech: too short for a speaker.
  EXPECT_TRUE(manager.performCompleteDiarization(std::span(speech()).first(8000)).segments.empty());
  DiarizerConfig tooLong;
  // A 12 s chunk is accepted when the manager is built; the refusal comes when diarization runs.
  tooLong.chunkDuration = 12;
  DiarizerManager refused(tooLong);
  refused.initialize(models);
  EXPECT_THROW(refused.performCompleteDiarization(speech()), DiarizerError);
  // The second argument is the sample rate, and 0 is refused.
  EXPECT_THROW(manager.performCompleteDiarization(speech(), 0), DiarizerError);
  // None of the runs above registered a speaker.
  EXPECT_EQ(manager.speakerManager().speakerCount(), 0u);
}

TEST_F(OnlineDiarizer, ModelOutputsThatCannotBeUsedStoreNothing) {
  auto models = smallModels();
  models.embeddingModel = faulty("embedding-nan");
  DiarizerManager nanEmbeddings;
  nanEmbeddings.initialize(models);
  EXPECT_TRUE(nanEmbeddings.performCompleteDiarization(speech()).segments.empty());
  EXPECT_EQ(nanEmbeddings.speakerManager().speakerCount(), 0u);

  models = smallModels();
  models.segmentationModel = faulty("segments-nan");
  DiarizerManager nanScores;
  nanScores.initialize(models);
  EXPECT_TRUE(nanScores.performCompleteDiarization(speech()).segments.empty());
  EXPECT_EQ(nanScores.speakerManager().speakerCount(), 0u);

  models.segmentationModel = faulty("segments-8-classes");
  DiarizerManager wrongClasses;
  wrongClasses.initialize(models);
  EXPECT_THROW(wrongClasses.performCompleteDiarization(speech()), DiarizerError);
}

TEST_F(OnlineDiarizer, SpeechGetsTimedSegmentsOfRegisteredSpeakersShiftedByTheStartTime) {
  const auto models = smallModels();
  DiarizerConfig debug;
  debug.debugMode = true;
  DiarizerManager first(debug);
  first.initialize(models);
  // A known speaker is preloaded, and it must appear in the returned database next to any speakers
  // added during the run.
  first.initializeKnownSpeakers(
      {std::make_shared<Speaker>("alice", "Alice", std::vector<float>(256, 0.0625f), 1.0f)});
  const auto result = first.performCompleteDiarization(speech());
  ASSERT_FALSE(result.segments.empty());
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), first.speakerManager().speakerCount());
  EXPECT_TRUE(result.speakerDatabase->count("alice"));
  for (const auto& s : result.segments) {
    EXPECT_TRUE(first.speakerManager().hasSpeaker(s.speakerId)) << s.speakerId;
    // At least a second long, unless the speech is cut by a chunk's first or last frame.
    const double chunkStart = std::floor(s.startTimeSeconds / 10.0 + 1e-4) * 10.0;
    const bool cut = std::fabs(s.startTimeSeconds - chunkStart) < 1e-3 ||
                     std::fabs(s.endTimeSeconds - (chunkStart + 589 * 0.016875)) < 1e-3;
    EXPECT_TRUE(cut || s.endTimeSeconds - s.startTimeSeconds >= 1.0f)
        << s.startTimeSeconds << "-" << s.endTimeSeconds;
    EXPECT_LE(s.endTimeSeconds, 30.0f + 1e-3f);
  }
  ASSERT_TRUE(result.timings);
  EXPECT_GT(result.timings->segmentationSeconds, 0.0);

  DiarizerManager later;
  later.initialize(models);
  // The third argument is the start time of the audio. A fresh manager on the same audio gives the
  // same segments moved by 100 s.
  const auto shifted = later.performCompleteDiarization(speech(), 16000, 100.0);
  ASSERT_EQ(shifted.segments.size(), result.segments.size());
  for (std::size_t i = 0; i < shifted.segments.size(); ++i) {
    EXPECT_NEAR(shifted.segments[i].startTimeSeconds, result.segments[i].startTimeSeconds + 100.0f, 1e-3);
  }
  // Without debugMode the result carries neither the speaker database nor the timings.
  EXPECT_FALSE(shifted.speakerDatabase);
  EXPECT_FALSE(shifted.timings);
}

TEST_F(OnlineDiarizer, OverlappingChunksGiveEachTurnOnce) {
  DiarizerConfig overlapping;
  // A 5 s overlap on 10 s chunks means every part of the audio is seen by two chunks.
  overlapping.chunkOverlap = 5.0f;
  DiarizerManager manager(overlapping);
  manager.initialize(smallModels());
  const auto segments = manager.performCompleteDiarization(speech()).segments;
  ASSERT_FALSE(segments.empty());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    for (std::size_t j = i + 1; j < segments.size(); ++j) {
      if (segments[i].speakerId != segments[j].speakerId) continue;
      // The comparisons are strict, so one segment ending exactly where the next begins does not
      // count as an overlap.
      const bool overlap = segments[i].startTimeSeconds < segments[j].endTimeSeconds &&
                           segments[j].startTimeSeconds < segments[i].endTimeSeconds;
      EXPECT_FALSE(overlap) << segments[i].speakerId << " " << segments[i].startTimeSeconds << "-"
                            << segments[i].endTimeSeconds << " " << segments[j].startTimeSeconds << "-"
                            << segments[j].endTimeSeconds;
    }
  }
}

TEST(OnlineAudioValidation, Issues) {
  const DiarizerManager manager;
  // 8000 samples are 0.5 s, which is under the 1 s minimum, and all zeros are also too quiet.
  const auto silence = manager.validateAudio(std::vector<float>(8000, 0.0f));
  EXPECT_FLOAT_EQ(silence.durationSeconds, 0.5f);
  EXPECT_EQ(silence.issues,
            (std::vector<std::string>{"Audio too short (minimum 1 second)", "Audio too quiet or silent"}));
  EXPECT_FALSE(silence.isValid);
  // Empty audio reports three issues.
  EXPECT_EQ(manager.validateAudio(std::vector<float>{}).issues.size(), 3u);
  EXPECT_TRUE(manager.validateAudio(std::vector<float>(16000, 0.1f)).isValid);
  EXPECT_FALSE(manager.validateEmbedding({}));
  EXPECT_FALSE(manager.validateEmbedding(std::vector<float>(256, nan)));
  // The validity threshold lies between these two constant vectors: 0.04 per value fails and 0.06
  // passes. Empty and all-NaN embeddings are refused as well.
  EXPECT_FALSE(manager.validateEmbedding(std::vector<float>(4, 0.04f)));
  EXPECT_TRUE(manager.validateEmbedding(std::vector<float>(4, 0.06f)));
}

}  // namespace

// The diarizer end to end on bundles from tools/modelgen/sortformer_bundles.py: small random ones (checked
// against PyTorch) for the chunk arithmetic, and scripted ones whose speakers are tones, which must give back
// the planned timeline through the streaming and the whole-recording paths.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Sonarch/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"
#include "tests/support/ModelReference.hpp"
#include "tests/support/Prerequisites.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;

namespace {

// Both roots lie in the build tree; the fixtures below test for a file in each before any bundle
// is loaded.
const fs::path smallFolder = fs::path(TONWICK_BINARY_DIR) / "modelgen/sortformer-small/sortformer";
const fs::path scriptedRoot = fs::path(TONWICK_BINARY_DIR) / "modelgen/sortformer-scripted";

// Gaussian samples with standard deviation 0.1 from a fixed-seed Mersenne Twister, so equal counts
// give equal audio on every call; the tests that compare two diarizers or run four loads side by
// side depend on that.
std::vector<float> noise(std::size_t count, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> out(count);
  for (auto& v : out) v = normal(rng);
  return out;
}

using Turns = std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>>;

// Flattens a timeline into per-speaker (start, end) frame pairs so it compares by value with the
// plan, which is also held as four speaker rows.
Turns turnsOf(const SortformerTimeline& timeline) {
  Turns out(4);
  for (std::size_t s = 0; s < 4; ++s)
    for (const auto& segment : timeline.segments()[s])
      out[s].emplace_back(segment.startFrame, segment.endFrame);
  return out;
}

// Each test gets a diarizer already initialized from the small default bundle; the requirement
// check runs first, so initialize is never reached with the bundle absent.
class SortformerSmall : public ::testing::Test {
 protected:
  void SetUp() override {
    TONWICK_REQUIRE(fs::exists(smallFolder / "SortformerV2.mlmodelc"),
                    "the small Sortformer bundles (build the modelgen_sortformer target)", "python3-torch");
    diarizer.initialize(smallFolder / "SortformerV2.mlmodelc");
  }
  SortformerDiarizer diarizer;
};

// The plan's "turns" are [speaker, startFrame, endFrame] triples, grouped here by speaker;
// "samples" must equal the length of planned.f32, so the audio and the plan must come from the
// same generator run.
class SortformerScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    TONWICK_REQUIRE(fs::exists(scriptedRoot / "scripted.json"),
                    "the scripted Sortformer bundles (build the modelgen_sortformer target)", "python3-onnx");
    const auto plan = foundation::parseJson(foundation::readFile(scriptedRoot / "scripted.json"));
    frames = plan.at("frames").get<std::int64_t>();
    planned.assign(4, {});
    for (const auto& turn : plan.at("turns"))
      planned[turn[0].get<std::size_t>()].emplace_back(turn[1].get<std::int64_t>(),
                                                       turn[2].get<std::int64_t>());
    audio = sonarchtest::readFloatFile(scriptedRoot / "planned.f32");
    ASSERT_EQ(static_cast<std::int64_t>(audio.size()), plan.at("samples").get<std::int64_t>());
  }

  // The planned turns that start before `frame`, cut there.
  Turns plannedUntil(std::int64_t frame) const {
    // Example with frame 150: a planned turn (100, 200) becomes (100, 150), (150, 180) is dropped
    // and (20, 60) stays whole, as for a recording cut after frame 150.
    Turns out(4);
    for (std::size_t s = 0; s < 4; ++s)
      for (auto [start, end] : planned[s])
        if (start < frame) out[s].emplace_back(start, std::min(end, frame));
    return out;
  }

  std::int64_t frames = 0;
  Turns planned;
  std::vector<float> audio;
};

}  // namespace

// Runs the main model directly on each stored reference case and compares predictions and chunk
// embeddings with the PyTorch outputs to a worst absolute difference of 1e-4; the reported chunk
// length must match exactly.
TEST_F(SortformerSmall, ModelRunMatchesPyTorch) {
  const auto models =
      SortformerModels::load(SortformerConfig::defaultConfig(), smallFolder / "SortformerV2.mlmodelc");
  const auto cases = testsupport::readReference(smallFolder / "SortformerV2.reference");
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    // Each length tensor holds a single count, so element 0 is the number of valid frames.
    const auto length = static_cast<std::int64_t>(c.inputs.at("chunk_lengths").getLinear(0));
    const auto cacheLength = static_cast<std::int64_t>(c.inputs.at("spkcache_lengths").getLinear(0));
    const auto fifoLength = static_cast<std::int64_t>(c.inputs.at("fifo_lengths").getLinear(0));
    // Only the valid frames are handed over: the arrays are zero-padded by the model runner.
    auto chunk = c.inputs.at("chunk").toFloatVector();
    // Trimming to length × 128 for the chunk and length × 512 for cache and FIFO shows a chunk
    // frame is 128 values and a cache or FIFO frame 512; the runner must rebuild the padding
    // itself.
    chunk.resize(static_cast<std::size_t>(length * 128));
    auto cache = c.inputs.at("spkcache").toFloatVector();
    cache.resize(static_cast<std::size_t>(cacheLength * 512));
    auto fifo = c.inputs.at("fifo").toFloatVector();
    fifo.resize(static_cast<std::size_t>(fifoLength * 512));
    const auto out = models.runMainModel(chunk, length, cache, cacheLength, fifo, fifoLength,
                                         SortformerConfig::defaultConfig());
    EXPECT_EQ(out.chunkLength, c.outputs.at("chunk_pre_encoder_lengths_out").getLinear(0)) << c.name;
    const auto preds = c.outputs.at("speaker_preds").toFloatVector();
    const auto embs = c.outputs.at("chunk_pre_encoder_embs_out").toFloatVector();
    ASSERT_EQ(out.predictions.size(), preds.size());
    ASSERT_EQ(out.chunkEmbeddings.size(), embs.size());
    double worst = 0;
    for (std::size_t i = 0; i < preds.size(); ++i)
      worst = std::max(worst, std::fabs(double(out.predictions[i]) - preds[i]));
    for (std::size_t i = 0; i < embs.size(); ++i)
      worst = std::max(worst, std::fabs(double(out.chunkEmbeddings[i]) - embs[i]));
    EXPECT_LE(worst, 1e-4) << c.name;
  }
}

// Traces the sample counts at which chunks appear: a mel frame needs a 400-sample window advanced
// by 160, and a chunk of 6 output frames spans 48 mel frames, so an output frame is 8 × 160 = 1280
// samples.
TEST_F(SortformerSmall, StreamingChunksFollowTheFeatureArithmetic) {
  const auto audio = noise(16880 + 7440 + 7680);
  std::span<const float> all(audio);
  // No chunk before 104 mel frames: 400 + 103 x 160 = 16880 samples.
  diarizer.addAudio(all.subspan(0, 16879));
  // One sample short of the threshold must give no chunk and no processed frames.
  EXPECT_FALSE(diarizer.process());
  EXPECT_EQ(diarizer.numFramesProcessed(), 0);
  // The single sample that completes 16880 releases the first chunk.
  diarizer.addAudio(all.subspan(16879, 1));
  auto first = diarizer.process();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->startFrame, 0);
  EXPECT_EQ(first->frameCount, 6);
  // 6 frames × 4 speakers = 24 predictions; the 7 tentative frames lie past the confirmed core.
  EXPECT_EQ(first->speakerPredictions.size(), 24u);
  EXPECT_EQ(first->tentativeFrameCount, 7);
  // The first core's 6 frames have entered the FIFO.
  EXPECT_EQ(diarizer.state().fifoLength, 6);
  // The second chunk needs 47 more mel frames: 7440 new samples besides the 80 kept.
  EXPECT_FALSE(diarizer.processSamples(all.subspan(16880, 7439)));
  // Here too the last of the 7440 new samples, not the one before it, releases the chunk.
  auto second = diarizer.processSamples(all.subspan(16880 + 7439, 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->startFrame, 6);
  EXPECT_EQ(second->frameCount, 6);
  // Every later chunk: 48 mel frames, 7680 samples.
  auto third = diarizer.processSamples(all.subspan(16880 + 7440, 7680));
  // The third chunk starts at frame 12; after it the timeline holds 18 confirmed frames, with the
  // latest 7 tentative ones still on top.
  ASSERT_TRUE(third);
  EXPECT_EQ(third->startFrame, 12);
  EXPECT_EQ(diarizer.timeline().numFrames(), 18);
  EXPECT_EQ(diarizer.timeline().numTentative(), 7);

  // The stream's end: the 7 frames after the last core become confirmed.
  auto last = diarizer.flush();
  // flush turns the 7 tentative frames into a last chunk at frame 18, bringing the count to 25.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->startFrame, 18);
  EXPECT_EQ(last->frameCount, 7);
  EXPECT_EQ(diarizer.numFramesProcessed(), 25);
  EXPECT_EQ(diarizer.timeline().numFrames(), 25);

  // reset() starts the frame count over with the timeline.
  diarizer.reset();
  // After reset, exactly 16880 samples again give a chunk at frame 0, so no earlier samples or
  // frames carry over.
  EXPECT_EQ(diarizer.numFramesProcessed(), 0);
  EXPECT_EQ(diarizer.timeline().numFrames(), 0);
  auto again = diarizer.processSamples(all.subspan(0, 16880));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->startFrame, 0);
}

TEST_F(SortformerSmall, WholeRecordingsIncludeTheirTail) {
  struct Case {
    double seconds;
    std::int64_t frames, chunks;
  };
  // 10 s: 19 full chunks of 6 frames, then the tail (6 core frames and 5 of right context): 125 frames.
  // 0.5 s: no full chunk; the tail alone gives 7 frames.
  for (const auto& c : {Case{10.0, 125, 20}, Case{0.5, 7, 1}, Case{0.005, 0, 0}}) {
    // Each progress call is recorded as (samples done, total samples, chunks done).
    std::vector<std::array<std::int64_t, 3>> calls;
    const auto timeline =
        diarizer.processComplete(noise(static_cast<std::size_t>(c.seconds * 16000)),
                                 [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                   calls.push_back({done, total, chunks});
                                 });
    // 10 s is 160000 samples, 125 frames of 1280; 0.5 s is 8000 samples, under the 16880 a full
    // chunk needs, so only the tail runs; 0.005 s is 80 samples, less than one 400-sample window,
    // and gives no frames and no progress call.
    EXPECT_EQ(timeline.numFrames(), c.frames) << c.seconds;
    EXPECT_EQ(diarizer.numFramesProcessed(), c.frames) << c.seconds;
    EXPECT_EQ(static_cast<std::int64_t>(calls.size()), c.chunks) << c.seconds;
    if (c.seconds == 10.0) {
      ASSERT_EQ(calls.size(), 20u);
      // 145920 = 19 × 7680, so progress after 19 chunks counts 7680 samples per chunk; the 20th
      // call, for the tail, reports all 160000.
      EXPECT_EQ(calls[18], (std::array<std::int64_t, 3>{145920, 160000, 19}));
      EXPECT_EQ(calls[19], (std::array<std::int64_t, 3>{160000, 160000, 20}));
    }
  }
  // An empty recording yields an empty timeline rather than an error.
  EXPECT_EQ(diarizer.processComplete(std::vector<float>{}).numFrames(), 0);
}

TEST_F(SortformerSmall, AnEndedStreamTakesNoAudioUntilReset) {
  // After the end of a stream its chunk count, pre-emphasis carry and model state are the old stream's:
  // audio appended would be diarized with the wrong context, so it is refused with a clear error.
  const auto audio = noise(16880 + 7680);
  // Both ways of feeding audio must throw invalidState with a message naming reset(); either call
  // succeeding is recorded as a failure.
  const auto expectRefused = [&](const char* after) {
    for (const auto& feed : std::vector<std::function<void()>>{[&] { diarizer.addAudio(audio); },
                                                               [&] { diarizer.processSamples(audio); }}) {
      try {
        feed();
        ADD_FAILURE() << "audio was taken after " << after;
      } catch (const SortformerError& e) {
        EXPECT_EQ(e.errorCase(), SortformerError::Case::invalidState) << after;
        EXPECT_NE(std::string(e.what()).find("reset()"), std::string::npos) << e.what();
      }
    }
  };
  // Reference predictions from a separate diarizer that sees the same audio as its first stream.
  const auto fresh = [&] {
    SortformerDiarizer other;
    other.initialize(smallFolder / "SortformerV2.mlmodelc");
    return other.processSamples(audio)->speakerPredictions;
  }();

  // Element-wise comparison with a tolerance of 1e-5; differing sizes count as unequal.
  const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::fabs(a[i] - b[i]) > 1e-5f) return false;
    return true;
  };
  // flush ends the stream; afterwards feeding must be refused while the timeline stays readable.
  diarizer.processSamples(audio);
  diarizer.flush();
  const auto ended = diarizer.timeline().numFrames();
  EXPECT_GT(ended, 0);
  expectRefused("flush()");
  EXPECT_EQ(diarizer.timeline().numFrames(), ended) << "the ended stream's timeline is kept";
  diarizer.reset();
  auto again = diarizer.processSamples(audio);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->startFrame, 0);
  EXPECT_TRUE(same(again->speakerPredictions, fresh)) << "the next stream is diarized as a fresh one";

  // processComplete ends the stream as flush does, and reset again gives the fresh stream's
  // predictions.
  diarizer.processComplete(audio);
  expectRefused("processComplete()");
  diarizer.reset();
  EXPECT_TRUE(same(diarizer.processSamples(audio)->speakerPredictions, fresh));
}

TEST_F(SortformerSmall, SourceModelsCompileInAPrivateFolderPerLoad) {
  // The system temporary folder is this test's own, holding an entry of the name a shared compile folder
  // would take (another user's, say). Four loads compile side by side and leave nothing behind.
  const foundation::TemporaryDirectory temporary("tonwick-sortformer-compile");
  // The copy is named without the .mlmodelc suffix.
  const auto source = temporary.path() / "source" / "SortformerV2";
  fs::create_directories(source.parent_path());
  fs::copy(smallFolder / "SortformerV2.mlmodelc", source, fs::copy_options::recursive);
  const auto scratch = temporary.path() / "scratch";
  fs::create_directories(scratch);
  // A plain file at scratch/tonwick-sortformer holds that name before any load runs.
  foundation::writeFileAtomically(scratch / "tonwick-sortformer", std::string_view("not a folder"));
  // TMPDIR is saved and pointed at the scratch folder so that what the loads leave behind can be
  // counted, then restored, or unset if it was unset before.
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", scratch.c_str(), 1);
  // One slot per thread, so no two threads write the same string; an empty slot means that
  // thread's load compiled, ran and produced a chunk from 16880 samples.
  std::vector<std::string> failures(4);
  {
    // The jthreads join when this block closes, so every load has finished before TMPDIR is
    // restored and the failures are read.
    std::vector<std::jthread> loads;
    for (std::size_t i = 0; i < failures.size(); ++i)
      loads.emplace_back([&, i] {
        try {
          SortformerDiarizer loaded;
          loaded.initialize(source);
          if (!loaded.processSamples(noise(16880))) failures[i] = "no chunk";
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
  }
  if (previous)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  std::vector<std::string> left;
  // Only the planted file may remain: no load leaves its compile folder behind.
  for (const auto& entry : fs::directory_iterator(scratch)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"tonwick-sortformer"});
}

TEST_F(SortformerSmall, BadInputAndLifecycle) {
  // One NaN at index 123 of 20000 samples.
  auto samples = noise(20000);
  samples[123] = std::nanf("");
  // Each of the three entry points must reject the whole buffer with invalidAudioData.
  for (const auto& run : std::vector<std::function<void()>>{[&] { diarizer.addAudio(samples); },
                                                            [&] { diarizer.processSamples(samples); },
                                                            [&] { diarizer.processComplete(samples); }}) {
    try {
      run();
      ADD_FAILURE() << "a NaN sample was accepted";
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.errorCase(), SortformerError::Case::invalidAudioData);
    }
  }
  // The rejected buffers left no frames behind.
  EXPECT_EQ(diarizer.numFramesProcessed(), 0);

  diarizer.processSamples(noise(16880));
  // 16880 samples give exactly the first chunk of 6 frames.
  EXPECT_EQ(diarizer.numFramesProcessed(), 6);
  // cleanup drops both the model and the frame count.
  diarizer.cleanup();
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.numFramesProcessed(), 0);
  try {
    diarizer.process();
    FAIL() << "processed without a model";
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.errorCase(), SortformerError::Case::notInitialized);
  }
  EXPECT_THROW(diarizer.processComplete(noise(16000)), SortformerError);
  // Audio is buffered without a model; it is processed once a model is installed again.
  diarizer.addAudio(noise(16880));
  diarizer.initialize(
      SortformerModels::load(SortformerConfig::defaultConfig(), smallFolder / "SortformerV2.mlmodelc"));
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_FALSE(diarizer.process());  // initialize starts a new stream
  // A failed load leaves the model installed before it in place.
  EXPECT_THROW(diarizer.initialize(smallFolder / "missing.mlmodelc"), std::exception);
  EXPECT_TRUE(diarizer.isAvailable());
}

// For each preset, the whole-recording path and the streaming path must both reproduce the plan up
// to the cut; 30 s is 480000 samples, 375 frames of 1280, and 20 s gives 250.
TEST_F(SortformerScripted, FollowsThePlannedTimeline) {
  struct Preset {
    const char* bundle;
    const SortformerConfig& config;
    double seconds;
  };
  const Preset presets[] = {{"SortformerV2", SortformerConfig::defaultConfig(), 30},
                            {"SortformerNvidiaLowV2", SortformerConfig::nvidiaLowLatency(), 30},
                            {"SortformerNvidiaHighV2", SortformerConfig::nvidiaHighLatency(), 20}};
  for (const auto& p : presets) {
    SCOPED_TRACE(p.bundle);
    const auto count = static_cast<std::size_t>(p.seconds * 16000);
    const std::vector<float> part(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(count));
    // Integer division by 1280 samples per frame, so a partial last frame is not expected.
    const auto expected = plannedUntil(static_cast<std::int64_t>(count / 1280));
    SortformerDiarizer diarizer(p.config);
    diarizer.initialize(scriptedRoot / "sortformer" / (std::string(p.bundle) + ".mlmodelc"));

    // Whole recording.
    const auto whole = diarizer.processComplete(part);
    EXPECT_EQ(whole.numFrames(), static_cast<std::int64_t>(count / 1280));
    EXPECT_EQ(turnsOf(whole), expected);

    // Streaming in blocks of 0.3 s, then the end of the stream.
    diarizer.reset();
    // 4800 samples is 0.3 s; the last block takes whatever remains, so blocks do not line up with
    // chunk boundaries.
    for (std::size_t at = 0; at < part.size(); at += 4800)
      diarizer.processSamples(
          std::span<const float>(part).subspan(at, std::min<std::size_t>(4800, part.size() - at)));
    diarizer.flush();
    EXPECT_EQ(diarizer.numFramesProcessed(), static_cast<std::int64_t>(count / 1280));
    EXPECT_EQ(turnsOf(diarizer.timeline()), expected);
    // Only for the 30 s runs with a FIFO length of 40 is the speaker cache expected to hold 188
    // frames.
    if (p.seconds == 30 && p.config.fifoLen == 40) {
      EXPECT_EQ(diarizer.state().spkcacheLength, 188);
    }
  }
}

// The bundle under half/ gets the first 12 s: 192000 samples, 150 frames, so the plan is cut at
// 150.
TEST_F(SortformerScripted, SixteenBitEmbeddingsAreWidened) {
  SortformerDiarizer diarizer;
  diarizer.initialize(scriptedRoot / "half/SortformerV2.mlmodelc");
  const auto timeline =
      diarizer.processComplete(std::vector<float>(audio.begin(), audio.begin() + 12 * 16000));
  EXPECT_EQ(turnsOf(timeline), plannedUntil(150));
}

TEST_F(SortformerScripted, FilesAtOtherRatesAreConverted) {
  // The first 12 s at 48 kHz in stereo (each 16 kHz sample repeated three times, both channels).
  const std::size_t count = 12 * 16000;
  std::vector<float> stereo48k;
  stereo48k.reserve(count * 6);
  // Six copies per sample: three for the 48 kHz rate, each written to both interleaved channels.
  for (std::size_t i = 0; i < count; ++i)
    for (int r = 0; r < 6; ++r) stereo48k.push_back(audio[i]);
  // The process id keeps concurrent test runs from sharing one file.
  const auto file = fs::temp_directory_path() / ("tonwick-sortformer-" + std::to_string(::getpid()) + ".wav");
  sonarchtest::writeFloatWav(file, 48000, 2, stereo48k);
  SortformerDiarizer diarizer;
  diarizer.initialize(scriptedRoot / "sortformer/SortformerV2.mlmodelc");
  const auto timeline = diarizer.processComplete(file);
  // The file is removed before the checks, so failing assertions do not leave it behind.
  fs::remove(file);
  const auto expected = plannedUntil(150);
  const auto found = turnsOf(timeline);
  // Rate conversion may move turn edges, so each start and end may differ from the plan by one
  // frame, but each speaker's number of turns must match.
  for (std::size_t s = 0; s < 4; ++s) {
    ASSERT_EQ(found[s].size(), expected[s].size()) << "speaker " << s;
    for (std::size_t i = 0; i < found[s].size(); ++i) {
      EXPECT_NEAR(found[s][i].first, expected[s][i].first, 1) << "speaker " << s;
      EXPECT_NEAR(found[s][i].second, expected[s][i].second, 1) << "speaker " << s;
    }
  }
}

// A stream's turns are those of the whole recording with the same settings, with and without pads and a
// shortest pause, also when the stream ends while a speaker talks (cut at 28 s: speaker 3 is in a turn).
TEST_F(SortformerScripted, PaddedAndJoinedTurnsStreamAsTheWholeRecording) {
  struct Row {
    double seconds;
    bool padded;
  };
  // Cuts at 30, 28 and 21.5 s with the padded settings, and at 28 and 21.5 s with the defaults as
  // well.
  const Row rows[] = {{30, true}, {28, true}, {28, false}, {21.5, true}, {21.5, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "cut at " << row.seconds << " s" << (row.padded ? ", padded" : ""));
    const auto count = static_cast<std::ptrdiff_t>(row.seconds * 16000);
    const std::vector<float> part(audio.begin(), audio.begin() + count);
    const auto settings =
        row.padded ? SortformerPostProcessingConfig::fromSeconds(0.5f, 0.5f, 0.16f, 0.24f, 0.0f, 0.48f)
                   : SortformerPostProcessingConfig::defaultConfig();
    SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), settings);
    diarizer.initialize(scriptedRoot / "sortformer/SortformerV2.mlmodelc");
    const auto whole = turnsOf(diarizer.processComplete(part));
    // More than two turns in the whole recording keeps the comparison from passing on a near-empty
    // timeline.
    std::size_t turns = 0;
    for (const auto& speaker : whole) turns += speaker.size();
    EXPECT_GT(turns, 2u);
    // 21.5 s is 344000 samples, 268 whole frames by integer division.
    const auto endFrame = static_cast<std::int64_t>(count / 1280);
    if (row.seconds < 30) {
      bool talkingAtTheEnd = false;
      // A turn that reaches endFrame means a speaker is still talking at the cut.
      for (const auto& speaker : whole)
        for (const auto& turn : speaker) talkingAtTheEnd |= turn.second >= endFrame;
      EXPECT_TRUE(talkingAtTheEnd) << "the cut lies inside a turn";
    }
    diarizer.reset();
    for (std::size_t at = 0; at < part.size(); at += 4800)
      diarizer.processSamples(
          std::span<const float>(part).subspan(at, std::min<std::size_t>(4800, part.size() - at)));
    diarizer.flush();
    // Streaming and flush must give exactly the whole-recording turns, pads and joins included.
    EXPECT_EQ(turnsOf(diarizer.timeline()), whole);
  }
}

// A model without one of its outputs is an inference error naming what is missing, not a read of nothing.
TEST_F(SortformerScripted, AModelWithoutAnOutputIsRefused) {
  foundation::TemporaryDirectory scratch{"sortformer-outputs"};
  const struct {
    const char* output;
    const char* error;
  } cases[] = {
      {"speaker_preds", "Inference failed: Missing model outputs"},
      {"chunk_pre_encoder_lengths_out", "Inference failed: Missing model outputs"},
      {"chunk_pre_encoder_embs_out", "Inference failed: Missing chunk_pre_encoder_embs_out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Each case edits its own copy of the scripted bundle.
    const auto bundle = scratch.path() / c.output / "SortformerV2.mlmodelc";
    fs::create_directories(bundle.parent_path());
    fs::copy(scriptedRoot / "sortformer/SortformerV2.mlmodelc", bundle, fs::copy_options::recursive);
    onnx::ModelProto model;
    {
      std::ifstream in(bundle / "model.onnx", std::ios::binary);
      ASSERT_TRUE(model.ParseFromIstream(&in));
    }
    auto* outputs = model.mutable_graph()->mutable_output();
    const auto before = outputs->size();
    // After entry i is deleted the next one moves into slot i, hence i-- before the loop's ++i.
    for (int i = 0; i < outputs->size(); ++i)
      if (outputs->Get(i).name() == c.output) outputs->DeleteSubrange(i--, 1);
    // Exactly one output carried the name.
    ASSERT_EQ(outputs->size(), before - 1);
    {
      std::ofstream out(bundle / "model.onnx", std::ios::binary | std::ios::trunc);
      ASSERT_TRUE(model.SerializeToOstream(&out));
    }
    // The bundle's description lists the outputs too.
    auto description = foundation::parseJson(foundation::readFile(bundle / "coremldata.bin"));
    // coremldata.bin is read as JSON here; its "outputs" list is pruned by name as well, so
    // neither the graph nor the description still lists the removed output.
    auto& described = description.at("outputs");
    for (auto it = described.begin(); it != described.end();)
      it = it->at("name") == c.output ? described.erase(it) : std::next(it);
    const auto text = foundation::dumpJson(description, true);
    foundation::writeFileAtomically(bundle / "coremldata.bin", std::string_view(text));
    SortformerDiarizer diarizer;
    diarizer.initialize(bundle);
    try {
      // 16880 samples are enough for the first chunk, so the model runs within this call.
      diarizer.processSamples(std::vector<float>(audio.begin(), audio.begin() + 16880));
      ADD_FAILURE() << "a model without " << c.output << " was run";
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.errorCase(), SortformerError::Case::inferenceFailed);
      // The first two missing outputs share one message; the embeddings output has its own.
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST_F(SortformerScripted, ModelsComeFromTheModelsFolderAndOutputsAreChecked) {
  // The three scripted bundles are copied into base/sortformer, and the loader is given base as
  // its models folder.
  const auto base = fs::temp_directory_path() / ("tonwick-sortformer-models-" + std::to_string(::getpid()));
  fs::create_directories(base / "sortformer");
  for (const auto* name : {"SortformerV2", "SortformerNvidiaLowV2", "SortformerNvidiaHighV2"})
    fs::copy(scriptedRoot / "sortformer" / (std::string(name) + ".mlmodelc"),
             base / "sortformer" / (std::string(name) + ".mlmodelc"), fs::copy_options::recursive);
  // A geometry with another chunk split but the same input shapes takes the default bundle.
  const auto models =
      SortformerModels::loadFromHuggingFace(SortformerConfig::make(5, 2, 7, 40, 188, 31), base);
  // The default bundle is chosen for this geometry.
  EXPECT_EQ(models.mainModel->name(), "SortformerV2");
  try {
    // This geometry must be refused with the unsupported-configuration load error.
    SortformerModels::loadFromHuggingFace(SortformerConfig::make(6, 1, 7, 100, 188, 31), base);
    FAIL() << "an unsupported geometry was loaded";
  } catch (const SortformerError& e) {
    EXPECT_STREQ(e.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
  // base holds only the copies and is removed after use.
  fs::remove_all(base);

  // A model whose reported chunk length exceeds its embeddings is refused, not read past their end.
  SortformerDiarizer diarizer;
  // The broken bundle reports 104 encoder frames for a chunk, as the failure message states, and
  // the run must end in inferenceFailed.
  diarizer.initialize(scriptedRoot / "broken/SortformerV2.mlmodelc");
  try {
    diarizer.processSamples(std::vector<float>(audio.begin(), audio.begin() + 16880));
    FAIL() << "a chunk length of 104 encoder frames was accepted";
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.errorCase(), SortformerError::Case::inferenceFailed);
  }
}

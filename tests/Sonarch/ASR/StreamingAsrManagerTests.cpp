#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Sonarch/ASR/AsrManager.hpp"
#include "Sonarch/ASR/Streaming/SlidingWindowSchedule.hpp"
#include "Sonarch/ASR/Streaming/StreamingAsrManager.hpp"
#include "tests/Sonarch/ASR/LiveRecognitionSupport.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;
using Window = SlidingWindowSchedule::Window;

namespace {

// Every window the schedule cuts for `received` samples followed by the end of the input.
std::vector<Window> schedule(const StreamingAsrConfig& config, std::int64_t received) {
  SlidingWindowSchedule s(config);
  std::vector<Window> windows;
  while (auto w = s.nextRegular(received)) {
    windows.push_back(*w);
    s.advance(*w);
  }
  while (auto w = s.nextFlush(received)) {
    windows.push_back(*w);
    s.advance(*w);
  }
  return windows;
}

struct Run {
  std::vector<int> tokens;  // from the updates, in order
  std::vector<StreamingTranscriptionUpdate> updates;
  std::string text;
};

// Streams the audio through a started recognizer and collects every update until the stream ends.
Run stream(StreamingAsrManager& manager, const std::vector<audio::PCMBuffer>& buffers) {
  auto updates = manager.transcriptionUpdates();
  Run run;
  std::thread reader([&] {
    while (auto update = updates->receive()) run.updates.push_back(std::move(*update));
  });
  for (const auto& buffer : buffers) EXPECT_TRUE(manager.streamAudio(buffer));
  run.text = manager.finish();
  reader.join();
  for (const auto& update : run.updates)
    run.tokens.insert(run.tokens.end(), update.tokenIds.begin(), update.tokenIds.end());
  return run;
}

std::vector<int> batchTokens(const std::vector<float>& audio) {
  AsrManager batch;
  batch.initialize(livetest::loadScriptedSet());
  const auto result = batch.transcribe(audio);
  std::vector<int> tokens;
  for (const auto& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{}))
    tokens.push_back(timing.tokenId);
  return tokens;
}

}  // namespace

TEST(StreamingAsrConfigTest, PresetsSamplesAndLimits) {
  EXPECT_EQ(StreamingAsrConfig::defaultPreset(), (StreamingAsrConfig{15.0, 2.0, 10.0, 2.0, 10.0, 0.85}));
  EXPECT_EQ(StreamingAsrConfig::streamingPreset(), (StreamingAsrConfig{11.0, 1.0, 2.0, 2.0, 10.0, 0.8}));
  EXPECT_EQ(StreamingAsrConfig::custom(4.0, 0.7), (StreamingAsrConfig{4.0, 1.0, 10.0, 2.0, 10.0, 0.7}));
  EXPECT_EQ(StreamingAsrConfig::custom(1.0, 0.7).hypothesisChunkSeconds, 0.5);
  const auto preset = StreamingAsrConfig::defaultPreset();
  EXPECT_EQ(preset.chunkSamples(), 240000);
  EXPECT_EQ(preset.leftContextSamples(), 160000);
  EXPECT_EQ(preset.rightContextSamples(), 32000);
  EXPECT_EQ(StreamingAsrConfig::streamingPreset().chunkSamples(), 176000);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    StreamingAsrConfig config;
    bool valid;
  } cases[] = {{preset, true},
               {{1.0 / 16000, 0, 0, 0, 0, 0}, true},
               {{0.00001, 1, 1, 1, 1, 1}, false},  // less than one sample of chunk
               {{15, 2, -1, 2, 10, 0.85}, false},
               {{15, 2, 10, -0.5, 10, 0.85}, false},
               {{nan, 2, 10, 2, 10, 0.85}, false},
               {{15, 2, 10, 2, 10, std::numeric_limits<double>::infinity()}, false},
               {{1e9, 2, 10, 2, 10, 0.85}, false}};
  for (const auto& c : cases)
    EXPECT_EQ(c.config.validationProblem().empty(), c.valid) << c.config.chunkSeconds;
}

TEST(StreamingAsrConfigTest, ErrorTextsAndUpdateTokens) {
  EXPECT_STREQ(StreamingAsrError::streamAlreadyExists(AudioSource::system).what(),
               "A stream already exists for source: system");
  EXPECT_STREQ(StreamingAsrError::modelsNotLoaded().what(), "ASR models have not been loaded");
  EXPECT_STREQ(StreamingAsrError::bufferOverflow().what(), "Audio buffer overflow occurred");
  EXPECT_STREQ(StreamingAsrError::invalidConfiguration("x").what(), "Invalid configuration: x");
  const auto wrapped =
      StreamingAsrError::modelProcessingFailed(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_STREQ(wrapped.what(), "Model processing failed: boom");
  EXPECT_STREQ(
      StreamingAsrError::audioBufferProcessingFailed(std::make_exception_ptr(std::runtime_error("b"))).what(),
      "Audio buffer processing failed: b");

  StreamingTranscriptionUpdate update;
  update.tokenIds = {1, 2};
  EXPECT_TRUE(update.tokens().empty());
  update.tokenTimings = {{"a", 1, 0, 0.08, 1}, {" b", 2, 0.08, 0.16, 1}};
  EXPECT_EQ(update.tokens(), (std::vector<std::string>{"a", " b"}));
}

TEST(SlidingWindowScheduleTest, WindowsOfBothPresets) {
  const auto preset = StreamingAsrConfig::defaultPreset();
  const auto live = StreamingAsrConfig::streamingPreset();
  const struct {
    StreamingAsrConfig config;
    std::int64_t received;
    std::vector<Window> windows;
  } cases[] = {
      // 17 s: exactly one regular window; its centre is all of what it reports, the tail flushes nothing new.
      {preset, 272000, {{0, 0, 240000, 272000, false}, {80000, 240000, 272000, 272000, true}}},
      // No regular window yet: the tail is cut into centre pieces of at most one chunk.
      {preset, 271999, {{0, 0, 240000, 240000, false}, {80000, 240000, 271999, 271999, true}}},
      {preset,
       640000,
       {{0, 0, 240000, 272000, false},
        {80000, 240000, 480000, 512000, false},
        {320000, 480000, 640000, 640000, true}}},
      {preset, 80000, {{0, 0, 80000, 80000, true}}},
      {preset, 0, {}},
      // A tail longer than one chunk is flushed in centre pieces; only the one reaching the end is the last.
      {preset,
       800000,
       {{0, 0, 240000, 272000, false},
        {80000, 240000, 480000, 512000, false},
        {320000, 480000, 720000, 752000, false},
        {560000, 720000, 800000, 800000, true}}},
      {live,
       400000,
       {{0, 0, 176000, 208000, false},
        {144000, 176000, 352000, 384000, false},
        {320000, 352000, 400000, 400000, true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule(c.config, c.received), c.windows) << c.received;

  SlidingWindowSchedule s(preset);
  const auto first = s.nextRegular(272000);
  ASSERT_TRUE(first);
  s.advance(*first);
  EXPECT_EQ(s.keepFrom(), 80000);  // the left context of the next window
  EXPECT_FALSE(s.nextRegular(511999));
}

class ScriptedLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models = livetest::loadScriptedSet();
    ASSERT_TRUE(models.encoder);
  }
  AsrModels models;
};

TEST_F(ScriptedLiveTest, StreamedTokensEqualTheBatchPathAcrossSeams) {
  const struct {
    const char* name;
    StreamingAsrConfig config;
    std::int64_t spacing;
    std::vector<std::int64_t> seams;
  } cases[] = {
      {"default, tokens across the seams", StreamingAsrConfig::defaultPreset(), 9, {240000, 480000, 720000}},
      {"streaming, tokens across the seams",
       StreamingAsrConfig::streamingPreset(),
       9,
       {176000, 352000, 528000, 704000}},
      // Every seventh frame: tokens on the last centre frame of windows, decided there but with a duration
      // that runs past the window's end.
      {"default, every seventh frame", StreamingAsrConfig::defaultPreset(), 7, {}},
      {"streaming, every seventh frame", StreamingAsrConfig::streamingPreset(), 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = livetest::tokenPlan(3, 600, c.spacing, c.seams);
    const auto audio = livetest::plannedAudio(plan, 50.0);
    StreamingAsrManager manager(c.config);
    manager.start(models, AudioSource::microphone);
    const auto run = stream(manager, livetest::buffersOf(audio));
    EXPECT_EQ(run.tokens, livetest::ids(plan));
    EXPECT_EQ(run.text, livetest::textOf(livetest::ids(plan)));
    EXPECT_EQ(batchTokens(audio), livetest::ids(plan));
    EXPECT_EQ(manager.failedWindows(), 0);

    // Times from exact sample positions: each token starts within its run, never before it.
    std::size_t k = 0;
    double previous = -1;
    for (const auto& update : run.updates) {
      EXPECT_GE(update.timestamp.time_since_epoch().count(), 0);
      for (const auto& timing : update.tokenTimings) {
        ASSERT_LT(k, plan.size());
        const double runStart = static_cast<double>(plan[k].frame * 1280 + 320) / 16000.0;
        EXPECT_GE(timing.startTime, runStart - 1e-9) << timing.tokenId;
        EXPECT_LT(timing.startTime, runStart + 0.08) << timing.tokenId;
        EXPECT_GT(timing.startTime, previous);
        previous = timing.startTime;
        ++k;
      }
    }
    EXPECT_EQ(k, plan.size());
  }
}

// The scripted set whose answers follow the prediction network too: its encoder asks for token k + 256 c,
// where c is the number of tokens the network has been fed modulo 4 (its count, element 0 of the projection,
// is the slot the joint reads), so that a token fed two or three times shows as well as one fed twice. A copy
// of the generated set with the encoder's graph changed accordingly.
fs::path countingSet(const fs::path& folder) {
  const auto set = folder / livetest::scriptedSetDirectory().filename();
  fs::copy(livetest::scriptedSetDirectory(), set, fs::copy_options::recursive);
  const auto graphFile = set / "Encoder.mlmodelc" / "model.onnx";
  onnx::ModelProto model;
  {
    std::ifstream in(graphFile, std::ios::binary);
    EXPECT_TRUE(model.ParseFromIstream(&in)) << graphFile;
  }
  auto* graph = model.mutable_graph();
  std::vector<float> shifts(256);
  for (std::size_t k = 0; k < shifts.size(); ++k) shifts[k] = static_cast<float>(k % 4 * 256);
  auto* shift = graph->add_initializer();
  shift->set_name("count_shift");
  shift->set_data_type(onnx::TensorProto::FLOAT);
  for (const auto d : {1, 256, 1}) shift->add_dims(d);
  shift->set_raw_data(
      std::string(reinterpret_cast<const char*>(shifts.data()), shifts.size() * sizeof(float)));
  // token_rows = token x ones becomes: silent frames keep the blank, others add the shift of the slot.
  google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
  bool changed = false;
  for (const auto& node : graph->node()) {
    auto* copy = nodes.Add();
    *copy = node;
    if (node.output_size() != 1 || node.output(0) != "token_rows") continue;
    copy->set_output(0, "plain_rows");
    auto* add = nodes.Add();
    add->set_op_type("Add");
    add->set_name("add_count_shift");
    add->add_input("plain_rows");
    add->add_input("count_shift");
    add->add_output("shifted_rows");
    auto* pick = nodes.Add();
    pick->set_op_type("Where");
    pick->set_name("blank_stays");
    for (const char* input : {"silent", "plain_rows", "shifted_rows"}) pick->add_input(input);
    pick->add_output("token_rows");
    changed = true;
  }
  EXPECT_TRUE(changed) << "the scripted encoder has no token_rows";
  graph->mutable_node()->Swap(&nodes);
  std::ofstream out(graphFile, std::ios::binary | std::ios::trunc);
  model.SerializeToOstream(&out);
  return set;
}

TEST_F(ScriptedLiveTest, SeamsFeedEveryTokenToThePredictionNetworkOnce) {
  // Windows decode a few frames before their centre again; a token decided there, already reported and fed
  // to the prediction network by the window before, must not be fed to it a second time, nor may a window
  // feed the last token of the one before again when it starts: the network would then count it twice and
  // every later token come out shifted.
  const foundation::TemporaryDirectory folder("counting-set");
  const auto counting =
      AsrModels::load(countingSet(folder.path()), ml::ComputeUnits::cpuOnly, AsrModelVersion::v2);
  const struct {
    const char* name;
    StreamingAsrConfig config;
    std::int64_t spacing;
    std::vector<std::int64_t> seams;
  } cases[] = {
      {"default, tokens across the seams", StreamingAsrConfig::defaultPreset(), 9, {240000, 480000, 720000}},
      {"streaming, tokens across the seams",
       StreamingAsrConfig::streamingPreset(),
       9,
       {176000, 352000, 528000, 704000}},
      {"streaming, every third frame", StreamingAsrConfig::streamingPreset(), 3, {}},
      {"default, every seventh frame", StreamingAsrConfig::defaultPreset(), 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = livetest::tokenPlan(3, 600, c.spacing, c.seams);
    // The network's count stays below the joint's 256 slots, and every shifted id below the blank (1024).
    ASSERT_LT(plan.size(), 250u);
    std::vector<int> expected;
    for (std::size_t i = 0; i < plan.size(); ++i)
      expected.push_back(plan[i].id + static_cast<int>(i % 4) * 256);
    StreamingAsrManager manager(c.config);
    manager.start(counting, AudioSource::microphone);
    const auto run = stream(manager, livetest::buffersOf(livetest::plannedAudio(plan, 50.0)));
    EXPECT_EQ(run.tokens, expected);
    for (std::size_t i = 0; i < std::min(run.tokens.size(), expected.size()); ++i)
      if (run.tokens[i] != expected[i]) {
        ADD_FAILURE() << "token " << i << " (planned at frame " << plan[std::min(i, plan.size() - 1)].frame
                      << "): " << run.tokens[i] << " for " << expected[i];
        break;
      }
    EXPECT_EQ(manager.failedWindows(), 0);
  }
}

// The counting set (or, with `counting` false, the plain scripted set) whose tokens 200...249 are decided
// with a duration of two frames: a token heard over two frames is then decided once, at the first of them,
// by a decoding that runs through both.
fs::path twoFrameTokenSet(const fs::path& folder, bool counting = true) {
  fs::path set;
  if (counting) {
    set = countingSet(folder);
  } else {
    set = folder / livetest::scriptedSetDirectory().filename();
    fs::copy(livetest::scriptedSetDirectory(), set, fs::copy_options::recursive);
  }
  const auto graphFile = set / "Encoder.mlmodelc" / "model.onnx";
  onnx::ModelProto model;
  {
    std::ifstream in(graphFile, std::ios::binary);
    EXPECT_TRUE(model.ParseFromIstream(&in)) << graphFile;
  }
  auto* graph = model.mutable_graph();
  for (const auto& [name, value] : {std::pair{"long_from", 199.5f}, std::pair{"long_to", 249.5f}}) {
    auto* bound = graph->add_initializer();
    bound->set_name(name);
    bound->set_data_type(onnx::TensorProto::FLOAT);
    bound->set_raw_data(std::string(reinterpret_cast<const char*>(&value), sizeof value));
  }
  bool changed = false;
  for (auto& node : *graph->mutable_node())
    if (node.output_size() == 1 && node.output(0) == "duration_rows") {
      node.set_output(0, "one_frame_rows");
      changed = true;
    }
  EXPECT_TRUE(changed) << "the scripted encoder has no duration_rows";
  const auto add = [&](const char* type, std::vector<std::string> inputs, const char* output) {
    auto* node = graph->add_node();
    node->set_op_type(type);
    for (const auto& input : inputs) node->add_input(input);
    node->add_output(output);
    return node;
  };
  add("Greater", {"token", "long_from"}, "above");
  add("Less", {"token", "long_to"}, "below");
  add("And", {"above", "below"}, "is_long");
  auto* cast = add("Cast", {"is_long"}, "long_extra");
  auto* to = cast->add_attribute();
  to->set_name("to");
  to->set_type(onnx::AttributeProto::INT);
  to->set_i(onnx::TensorProto::FLOAT);
  add("Add", {"one_frame_rows", "long_extra"}, "duration_rows");
  std::ofstream out(graphFile, std::ios::binary | std::ios::trunc);
  model.SerializeToOstream(&out);
  return set;
}

TEST_F(ScriptedLiveTest, ATokenDecidedAFrameApartByTheNextWindowIsFedAndReportedOnce) {
  // A token heard over two frames, decided with a duration of two: the window that decodes through it
  // decides it at its first frame, the next window, whose decoding may begin inside it, at its second. That
  // window must still start from the state before the token (it is fed once) and not report it again.
  const foundation::TemporaryDirectory folder("two-frame-set");
  const auto set =
      AsrModels::load(twoFrameTokenSet(folder.path()), ml::ComputeUnits::cpuOnly, AsrModelVersion::v2);
  const auto config = StreamingAsrConfig::defaultPreset();
  SlidingWindowSchedule schedule(config);
  const auto everything = std::numeric_limits<std::int64_t>::max() / 4;
  const auto first = schedule.nextRegular(everything);
  ASSERT_TRUE(first);
  schedule.advance(*first);
  const auto second = schedule.nextRegular(everything);
  ASSERT_TRUE(second);
  constexpr std::int64_t frame = 1280;
  // Where the second window's decoding begins: a few frames (the longest duration and one) before its centre.
  const auto decodingStart =
      second->start + ((second->centreStart - second->start + frame - 1) / frame - 5) * frame;
  const double seconds = static_cast<double>(second->centreEnd) / 16000.0 + 2.0;
  for (std::int64_t at = decodingStart - 3 * frame; at <= decodingStart + frame; at += frame / 4) {
    SCOPED_TRACE(::testing::Message() << "two-frame token at " << at - decodingStart
                                      << " samples from the second window's first decoded frame");
    std::vector<float> audio(static_cast<std::size_t>(seconds * 16000), 0.0f);
    // One-frame tokens every nine frames, with a silent frame on both sides of the two-frame one.
    std::vector<std::pair<std::int64_t, std::int64_t>> runs{{at, 2 * frame}};
    for (std::int64_t f = 3; (f + 4) * frame < static_cast<std::int64_t>(audio.size()); f += 9) {
      const auto start = f * frame + 320;
      if (start + 2 * frame > at && start < at + 3 * frame) continue;
      runs.emplace_back(start, frame);
    }
    std::sort(runs.begin(), runs.end());
    std::vector<int> expected;
    int id = 1;
    for (const auto& [start, length] : runs) {
      const int token = length == frame ? id++ : 200;
      ASSERT_LT(id, 200);
      std::fill_n(audio.begin() + start, length, static_cast<float>(token) / 2048.0f);
      expected.push_back(token + static_cast<int>(expected.size() % 4) * 256);
    }
    StreamingAsrManager manager(config);
    manager.start(set, AudioSource::microphone);
    const auto run = stream(manager, livetest::buffersOf(audio));
    EXPECT_EQ(run.tokens, expected);
    EXPECT_EQ(manager.failedWindows(), 0);
  }
}

TEST_F(ScriptedLiveTest, AWordSaidTwiceQuicklyAcrossASeamIsReportedTwice) {
  // "no no": the same token in two runs a few frames apart, the first in the first window's centre, the
  // second in the next one's (or both in one of them). The next window decodes the first again and drops
  // it as already reported; the second is new and must be reported, however close to the first it is. The
  // seam neither loses nor adds a word: a word heard over one frame, and one heard over two (decided with a
  // duration of two, by the next window possibly a frame later), placed all over the seam; the second, on
  // the counting set too, where each of the two must also be fed to the prediction network once.
  const foundation::TemporaryDirectory folder("two-frame-set");
  for (const char* kind : {"counting", "plain"}) fs::create_directories(folder.path() / kind);
  const auto twoFrameSet = AsrModels::load(twoFrameTokenSet(folder.path() / "counting"),
                                           ml::ComputeUnits::cpuOnly, AsrModelVersion::v2);
  const auto plainTwoFrameSet = AsrModels::load(twoFrameTokenSet(folder.path() / "plain", false),
                                                ml::ComputeUnits::cpuOnly, AsrModelVersion::v2);
  const auto config = StreamingAsrConfig::defaultPreset();
  SlidingWindowSchedule schedule(config);
  const auto first = schedule.nextRegular(std::numeric_limits<std::int64_t>::max() / 4);
  ASSERT_TRUE(first);
  const std::int64_t seam = first->centreEnd;
  constexpr std::int64_t frame = 1280;
  const struct {
    const char* name;
    const AsrModels& set;
    bool counting;  // the set's ids carry the network's count (the two-frame set is a counting set)
    int said;
    std::int64_t length;
    std::vector<std::int64_t> aparts;
    std::int64_t before, after;  // where the first run lies: from this much before the seam to this after
  } cases[] = {
      {"one frame", models, false, 77, frame, {frame, frame * 3 / 2, frame * 9 / 4}, 0, 0},  // 80...180 ms
      {"two frames",
       plainTwoFrameSet,
       false,
       200,
       2 * frame,
       {2 * frame, frame * 9 / 4, frame * 5 / 2, 3 * frame},
       6 * frame,
       frame},
      {"two frames, counted",
       twoFrameSet,
       true,
       200,
       2 * frame,
       {2 * frame, frame * 9 / 4, frame * 5 / 2, 3 * frame},
       6 * frame,
       frame},
  };
  const double seconds = static_cast<double>(seam) / 16000.0 + 12.0;
  for (const auto& c : cases) {
    for (const std::int64_t apart : c.aparts) {
      for (std::int64_t at = seam - apart - c.length - c.before; at <= seam + c.after; at += frame / 4) {
        SCOPED_TRACE(::testing::Message() << c.name << ", said twice " << apart * 1000 / 16000
                                          << " ms apart, first at " << at - seam << " samples from the seam");
        std::vector<float> audio(static_cast<std::size_t>(seconds * 16000), 0.0f);
        std::vector<std::pair<std::int64_t, int>> runs{{at, c.said}, {at + apart, c.said}};
        // Other one-frame tokens every nine frames, with a silent frame between them and the pair.
        int id = 1;
        for (std::int64_t f = 3; (f + 4) * frame < static_cast<std::int64_t>(audio.size()); f += 9) {
          const auto start = f * frame + 320;
          if (start + 2 * frame > at && start < at + apart + c.length + frame) continue;
          runs.emplace_back(start, id++);
        }
        ASSERT_LT(id, 77);
        std::sort(runs.begin(), runs.end());
        std::vector<int> expected;
        for (const auto& [start, token] : runs) {
          std::fill_n(audio.begin() + start, token == c.said ? c.length : frame,
                      static_cast<float>(token) / 2048.0f);
          expected.push_back(token + (c.counting ? static_cast<int>(expected.size() % 4) * 256 : 0));
        }
        StreamingAsrManager manager(config);
        manager.start(c.set, AudioSource::microphone);
        const auto run = stream(manager, livetest::buffersOf(audio));
        EXPECT_EQ(run.tokens, expected);
        EXPECT_EQ(
            std::count_if(run.tokens.begin(), run.tokens.end(), [&](int t) { return t % 256 == c.said; }), 2);
        EXPECT_EQ(manager.failedWindows(), 0);
      }
    }
  }
}

// One window fails (the counting set's prediction network refuses the token planned in its centre); the
// windows after it go on from a fresh state: the failed window's text is lost, the next window's begins where
// its decoding begins, counted from zero, and nothing of the failed decoding (its checkpoints) is used.
TEST_F(ScriptedLiveTest, AFailedWindowIsFollowedByGoodOnesFromAFreshState) {
  const auto config = StreamingAsrConfig::defaultPreset();
  SlidingWindowSchedule schedule(config);
  const auto everything = std::numeric_limits<std::int64_t>::max() / 4;
  std::vector<SlidingWindowSchedule::Window> windows;
  for (int i = 0; i < 3; ++i) {
    const auto window = schedule.nextRegular(everything);
    ASSERT_TRUE(window);
    windows.push_back(*window);
    schedule.advance(*window);
  }
  constexpr std::int64_t frame = 1280;
  const auto thirdDecodingStart =
      windows[2].start + ((windows[2].centreStart - windows[2].start + frame - 1) / frame - 5) * frame;
  // Tokens every nine frames, none within two frames of where the third window's decoding begins.
  std::vector<livetest::PlannedToken> plan;
  const double seconds = static_cast<double>(windows[2].centreEnd) / 16000.0 + 3.0;
  int id = 1;
  for (std::int64_t f = 3; (f + 5) * frame < static_cast<std::int64_t>(seconds * 16000); f += 9)
    if (std::abs(f * frame + 320 - thirdDecodingStart) > 2 * frame) plan.push_back({id++, f});
  std::size_t failing = 0;  // the first token in the second window's centre, 2 s into it
  while (plan[failing].frame * frame < windows[1].centreStart + 32000) ++failing;
  const int refused = plan[failing].id + static_cast<int>(failing % 4) * 256;

  const foundation::TemporaryDirectory folder("failing-window-set");
  const auto set = countingSet(folder.path());
  {
    const auto graphFile = set / "Decoder.mlmodelc" / "model.onnx";
    onnx::ModelProto model;
    {
      std::ifstream in(graphFile, std::ios::binary);
      ASSERT_TRUE(model.ParseFromIstream(&in)) << graphFile;
    }
    auto* graph = model.mutable_graph();
    const auto constant = [&](const char* name, int type, const void* value, std::size_t bytes, bool vector) {
      auto* tensor = graph->add_initializer();
      tensor->set_name(name);
      tensor->set_data_type(type);
      if (vector) tensor->add_dims(1);
      tensor->set_raw_data(std::string(static_cast<const char*>(value), bytes));
    };
    const std::int32_t refusedValue = refused;
    const std::int64_t outOfRange = 100;
    const float probeValue = 0;
    constant("refused_token", onnx::TensorProto::INT32, &refusedValue, sizeof refusedValue, false);
    constant("out_of_range", onnx::TensorProto::INT64, &outOfRange, sizeof outOfRange, false);
    constant("probe_values", onnx::TensorProto::FLOAT, &probeValue, sizeof probeValue, true);
    bool changed = false;
    for (auto& node : *graph->mutable_node())
      for (int o = 0; o < node.output_size(); ++o)
        if (node.output(o) == "h_out") {
          node.set_output(o, "h_counted");
          changed = true;
        }
    ASSERT_TRUE(changed) << "the prediction network has no h_out";
    const auto add = [&](const char* type, std::vector<std::string> inputs, const char* output) {
      auto* node = graph->add_node();
      node->set_op_type(type);
      for (const auto& input : inputs) node->add_input(input);
      node->add_output(output);
      return node;
    };
    add("Equal", {"targets", "refused_token"}, "is_refused");
    auto* cast = add("Cast", {"is_refused"}, "refused_flag");
    auto* to = cast->add_attribute();
    to->set_name("to");
    to->set_type(onnx::AttributeProto::INT);
    to->set_i(onnx::TensorProto::INT64);
    add("Mul", {"refused_flag", "out_of_range"}, "probe_index");
    add("Gather", {"probe_values", "probe_index"}, "probe");  // out of range for the refused token
    add("Add", {"h_counted", "probe"}, "h_out");
    std::ofstream out(graphFile, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(model.SerializeToOstream(&out));
  }
  const auto models = AsrModels::load(set, ml::ComputeUnits::cpuOnly, AsrModelVersion::v2);

  std::vector<int> expected;
  std::size_t afterFailure = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto position = plan[i].frame * frame + 320;
    if (position < windows[1].centreStart) {
      expected.push_back(plan[i].id + static_cast<int>(i % 4) * 256);
    } else if (position >= thirdDecodingStart) {
      expected.push_back(plan[i].id + static_cast<int>(afterFailure++ % 4) * 256);
    }
  }
  StreamingAsrManager manager(config);
  manager.start(models, AudioSource::microphone);
  const auto run = stream(manager, livetest::buffersOf(livetest::plannedAudio(plan, seconds)));
  EXPECT_EQ(run.tokens, expected);
  EXPECT_EQ(manager.failedWindows(), 1);
  EXPECT_GT(manager.decodedWindows(), 2);
}

TEST_F(ScriptedLiveTest, ConfirmedAndVolatileText) {
  const auto plan = livetest::tokenPlan(10, 560, 50);
  const auto audio = livetest::plannedAudio(plan, 46.0);
  // Windows of the default preset report 0-15 s, 15-30 s, 30-45 s, then the tail 45-46 s.
  std::vector<std::string> windowTexts(4);
  for (const auto& token : plan) {
    const auto window = static_cast<std::size_t>((token.frame * 1280 + 320) / 240000);
    windowTexts[window] += (windowTexts[window].empty() ? "w" : " w") + std::to_string(token.id);
  }
  {
    StreamingAsrManager manager;
    manager.start(models, AudioSource::system);
    const auto run = stream(manager, livetest::buffersOf(audio));
    ASSERT_EQ(run.updates.size(), 4u);
    for (const auto& update : run.updates) EXPECT_TRUE(update.isConfirmed || update.text.empty());
    // Each confident window promotes the one before it; the empty last window (confidence 0.1) is not
    // confident, so the third window's text is dropped from both transcripts and the empty text stays
    // volatile.
    EXPECT_EQ(manager.confirmedTranscript(), windowTexts[0] + " " + windowTexts[1]);
    EXPECT_EQ(manager.volatileTranscript(), "");
    EXPECT_FALSE(run.updates[3].isConfirmed);
    EXPECT_EQ(run.updates[3].confidence, 0.1f);
    EXPECT_EQ(run.updates[0].confidence, 0.95f);
  }
  {
    // Below the threshold nothing is confirmed, yet the final text holds every token.
    auto config = StreamingAsrConfig::defaultPreset();
    config.confirmationThreshold = 0.99;
    StreamingAsrManager manager(config);
    manager.start(models, AudioSource::system);
    const auto run = stream(manager, livetest::buffersOf(audio));
    EXPECT_EQ(manager.confirmedTranscript(), "");
    EXPECT_EQ(run.text, livetest::textOf(livetest::ids(plan)));
  }
  {
    // 5 s: one flush window, too little context to confirm.
    const auto shortPlan = livetest::tokenPlan(5, 50, 10);
    StreamingAsrManager manager;
    manager.start(models, AudioSource::microphone);
    const auto run = stream(manager, livetest::buffersOf(livetest::plannedAudio(shortPlan, 5.0)));
    ASSERT_EQ(run.updates.size(), 1u);
    EXPECT_FALSE(run.updates[0].isConfirmed);
    EXPECT_EQ(manager.confirmedTranscript(), "");
    EXPECT_EQ(manager.volatileTranscript(), livetest::textOf(livetest::ids(shortPlan)));
  }
}

TEST_F(ScriptedLiveTest, OtherFormatsAreConverted) {
  const auto plan = livetest::tokenPlan(3, 280, 11);
  const auto audio = livetest::plannedAudio(plan, 24.0);
  std::vector<float> tripled;
  for (const float v : audio) tripled.insert(tripled.end(), 3, v);
  const struct {
    const char* name;
    std::vector<audio::PCMBuffer> buffers;
  } cases[] = {{"stereo 16 kHz", livetest::buffersOf(audio, 16000, 2)},
               {"stereo 48 kHz in 0.1 s buffers", livetest::buffersOf(tripled, 48000, 2, 4800)},
               {"empty buffers between", [&] {
                  auto buffers = livetest::buffersOf(audio);
                  audio::PCMBuffer empty(audio::Format::standard(16000, 1), 16);
                  buffers.insert(buffers.begin() + 2, empty);
                  buffers.push_back(empty);
                  return buffers;
                }()}};
  for (const auto& c : cases) {
    StreamingAsrManager manager(StreamingAsrConfig::streamingPreset());
    manager.start(models, AudioSource::microphone);
    EXPECT_EQ(stream(manager, c.buffers).tokens, livetest::ids(plan)) << c.name;
  }
}

TEST_F(ScriptedLiveTest, ResetDiscardsTheOldSessionAndKeepsAllOfTheNew) {
  const auto before = livetest::plannedAudio(livetest::tokenPlan(3, 240, 7), 20.0);
  auto after = livetest::tokenPlan(2, 240, 13);
  for (auto& token : after) token.id += 500;
  StreamingAsrManager manager(StreamingAsrConfig::streamingPreset());
  manager.start(models, AudioSource::microphone);
  auto updates = manager.transcriptionUpdates();
  // The old audio is still queued or being decoded when the reset comes.
  for (const auto& buffer : livetest::buffersOf(before)) manager.streamAudio(buffer);
  manager.reset();
  EXPECT_EQ(manager.confirmedTranscript(), "");
  EXPECT_EQ(manager.volatileTranscript(), "");
  for (const auto& buffer : livetest::buffersOf(livetest::plannedAudio(after, 20.0)))
    manager.streamAudio(buffer);
  EXPECT_EQ(manager.finish(), livetest::textOf(livetest::ids(after)));
}

TEST_F(ScriptedLiveTest, UpdateStreamsFollowTheCurrentReader) {
  const auto plan = livetest::tokenPlan(3, 490, 9);
  const auto buffers = livetest::buffersOf(livetest::plannedAudio(plan, 40.0));
  StreamingAsrManager manager(StreamingAsrConfig::streamingPreset());
  manager.start(models, AudioSource::microphone);
  auto stale = manager.transcriptionUpdates();
  auto current = manager.transcriptionUpdates();
  stale->finish();  // the replaced reader stops: the current one stays connected
  std::vector<int> received;
  std::thread reader([&] {
    while (auto update = current->receive())
      received.insert(received.end(), update->tokenIds.begin(), update->tokenIds.end());
  });
  for (const auto& buffer : buffers) manager.streamAudio(buffer);
  manager.finish();
  reader.join();  // the stream ended after the last update
  EXPECT_EQ(received, livetest::ids(plan));
  EXPECT_FALSE(stale->receive());
}

TEST_F(ScriptedLiveTest, LifecycleErrors) {
  StreamingAsrManager manager(StreamingAsrConfig::streamingPreset());
  EXPECT_EQ(manager.finish(), "");  // never started, no audio
  StreamingAsrManager started(StreamingAsrConfig::streamingPreset());
  started.start(models, AudioSource::system);
  EXPECT_EQ(started.source(), AudioSource::system);
  try {
    started.start(models, AudioSource::system);
    ADD_FAILURE() << "a second start was accepted";
  } catch (const StreamingAsrError& e) {
    EXPECT_EQ(e.errorCase(), StreamingAsrError::Case::streamAlreadyExists);
  }
  const auto plan = livetest::tokenPlan(3, 60, 9);
  for (const auto& buffer : livetest::buffersOf(livetest::plannedAudio(plan, 6.0)))
    started.streamAudio(buffer);
  const auto text = started.finish();
  EXPECT_EQ(text, livetest::textOf(livetest::ids(plan)));
  EXPECT_FALSE(started.streamAudio(livetest::buffersOf({0.5f})[0]));  // after finish: dropped
  EXPECT_EQ(started.finish(), text);

  for (const auto& config :
       {StreamingAsrConfig{0, 1, 1, 1, 1, 1}, StreamingAsrConfig{15, 2, -1, 2, 10, 0.85}}) {
    StreamingAsrManager invalid(config);
    try {
      invalid.start(models, AudioSource::microphone);
      ADD_FAILURE() << "an invalid configuration was accepted";
    } catch (const StreamingAsrError& e) {
      EXPECT_EQ(e.errorCase(), StreamingAsrError::Case::invalidConfiguration);
    }
  }
}

TEST_F(ScriptedLiveTest, TheWindowMustFitTheModel) {
  // The same set with a front end that declares 15 s windows.
  foundation::TemporaryDirectory dir{"live-window"};
  const auto set = dir.path() / "parakeet-tdt-0.6b-v2-coreml";
  fs::copy(livetest::scriptedSetDirectory(), set, fs::copy_options::recursive);
  const auto descriptionFile = set / "Preprocessor.mlmodelc" / "coremldata.bin";
  auto description = foundation::Json::parse(foundation::readFile(descriptionFile));
  for (auto& input : description["inputs"])
    if (input["name"] == "audio_signal")
      input["shapeConstraint"] = {{"type", "enumerated"}, {"shapes", {{1, 240000}}}};
  const auto text = description.dump();
  foundation::writeFileAtomically(descriptionFile, std::string_view(text));
  const auto fixed = AsrModels::load(set, ml::ComputeUnits::cpuOnly, AsrModelVersion::v2);
  EXPECT_EQ(StreamingAsrManager::modelWindowSamples(fixed), 240000);
  EXPECT_EQ(StreamingAsrManager::modelWindowSamples(models), std::nullopt);

  StreamingAsrManager tooWide;  // 27 s windows
  EXPECT_EQ(sonarchtest::errorText([&] { tooWide.start(fixed, AudioSource::microphone); }),
            "Invalid configuration: left context + chunk + right context is 432000 samples, more than the "
            "model's window of 240000 samples");
  StreamingAsrManager fitting(StreamingAsrConfig::streamingPreset());  // exactly 15 s
  fitting.start(fixed, AudioSource::microphone);
  const auto plan = livetest::tokenPlan(3, 200, 9);
  for (const auto& buffer : livetest::buffersOf(livetest::plannedAudio(plan, 17.0)))
    fitting.streamAudio(buffer);
  EXPECT_EQ(fitting.finish(), livetest::textOf(livetest::ids(plan)));
}

TEST_F(ScriptedLiveTest, FinishReportsWhenEveryWindowFailed) {
  // A joint whose token output has two elements fails every decode.
  auto broken = models;
  broken.joint =
      ml::Model::load(fs::path(TONWICK_BINARY_DIR) / "modelgen/tdt-scripted/JointDecisionWide.mlmodelc");
  StreamingAsrManager manager(StreamingAsrConfig::streamingPreset());
  manager.start(broken, AudioSource::microphone);
  for (const auto& buffer : livetest::buffersOf(livetest::plannedAudio(livetest::tokenPlan(3, 300, 9), 30.0)))
    manager.streamAudio(buffer);
  try {
    manager.finish();
    ADD_FAILURE() << "finish returned text although every window failed";
  } catch (const StreamingAsrError& e) {
    EXPECT_EQ(e.errorCase(), StreamingAsrError::Case::modelProcessingFailed);
    EXPECT_NE(std::string(e.what()).find("unexpected tensor shapes"), std::string::npos) << e.what();
  }
  EXPECT_EQ(manager.decodedWindows(), 0);
  EXPECT_EQ(manager.failedWindows(), 3);
}

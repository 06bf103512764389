/*
 * Tests the TDT decoder against scripted decoder and joint bundles whose answers are written into
 * the encoder output, so each test plans exactly which token, confidence and duration class the
 * joint reports. Plan builds that encoder output in either layout, loadScripted loads the bundles
 * from the build tree, and the fixture's decode builds a fresh TdtDecoderV3 per call. Only the
 * TdtDecoderState passed in carries over between calls: its timeJump, lastToken, hidden state and
 * cached projection decide where and how the next chunk starts. Standalone tests then cover the
 * decoder projection copy, EncoderFrameView and the state's reset and update.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/ML/Model.hpp"
#include "Sonarch/ASR/ANEOptimizer.hpp"
#include "Sonarch/ASR/TDT/TdtDecoderV3.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

namespace {

// Decision defaults to this id, so any frame and count with no planned entry makes the scripted
// joint report no emission.
constexpr int blank = 8192;

// The scripted bundles answer from the encoder frame: for the k-th token fed to the prediction network,
// element k is the token, 256 + k its probability and 512 + k its duration class.
struct Decision {
  int token = blank;
  float prob = 0.5f;
  // A duration class, not a frame count, though in these tests class k moves k frames: frame 8
  // with class 4 ends at 12, two past a 10-frame chunk. Class 5 is rejected as out of range.
  int durationIndex = 1;
};

struct Plan {
  int frames = 10;
  // (frame, count k) -> decision; everything else is a blank of one frame.
  struct Entry {
    int frame;
    int count;
    Decision decision;
  };
  // Searched linearly for each frame and count; if two entries share a key, the later one wins.
  std::vector<Entry> decisions;

  // Channel-major output is [1, 1024, frames] and time-major is [1, frames, 1024]. Only counts 0
  // to 255 can be planned, since each count owns one slot in each of the three 256-wide bands;
  // elements 768 to 1023 are never written.
  ml::MultiArray encoderOutput(bool timeMajor = false) const {
    ml::MultiArray out(timeMajor ? Shape{1, frames, 1024} : Shape{1, 1024, frames}, ml::DataType::Float32);
    for (int t = 0; t < frames; ++t) {
      for (int k = 0; k < 256; ++k) {
        Decision d;
        for (const auto& e : decisions) {
          if (e.frame == t && e.count == k) d = e.decision;
        }
        // Hides the layout so the three writes below are the same for both shapes.
        const auto put = [&](int element, double value) {
          if (timeMajor) {
            out.set({0, t, element}, value);
          } else {
            out.set({0, element, t}, value);
          }
        };
        put(k, d.token);
        put(256 + k, d.prob);
        put(512 + k, d.durationIndex);
      }
    }
    return out;
  }
};

fs::path scriptedDir() {
  // TONWICK_BINARY_DIR comes from the build, so the bundles exist only after the generating target
  // has run.
  return fs::path(TONWICK_BINARY_DIR) / "modelgen/tdt-scripted";
}

// ADD_FAILURE is non-fatal, so a missing bundle returns null and SetUp's assertion ends the test
// instead.
std::shared_ptr<ml::Model> loadScripted(const std::string& name) {
  const auto path = scriptedDir() / (name + ".mlmodelc");
  if (!fs::exists(path)) {
    ADD_FAILURE() << "missing " << path
                  << ": build the modelgen_tdt_scripted target (python3-onnx, python3-numpy)";
    return nullptr;
  }
  return ml::Model::load(path);
}

// Per-call overrides of decodeWithTimings' arguments; the -1 sentinels resolve to the plan's frame
// count in decode.
struct Call {
  int sequenceLength = -1;  // -1: the plan's frame count
  int audioFrames = -1;
  int contextAdjustment = 0;
  bool lastChunk = false;
  int globalOffset = 0;
};

class TdtDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    decoder = loadScripted("Decoder");
    joint = loadScripted("JointDecision");
    // A fatal failure in SetUp skips the test body, so every test can dereference both models.
    ASSERT_TRUE(decoder && joint);
  }

  // decoderModel, when given, replaces the fixture's decoder for this call only; timeMajor picks
  // the encoder layout. The decoder object itself is rebuilt each time, so nothing but state
  // persists.
  TdtHypothesis decode(const Plan& plan, TdtDecoderState& state, const Call& call = {},
                       const TdtConfig& tdt = TdtConfig::defaultConfig(),
                       const ml::Model* decoderModel = nullptr, bool timeMajor = false) {
    ASRConfig config;
    config.tdtConfig = tdt;
    const TdtDecoderV3 tdtDecoder(config);
    const int length = call.sequenceLength < 0 ? plan.frames : call.sequenceLength;
    const int audio = call.audioFrames < 0 ? plan.frames : call.audioFrames;
    return tdtDecoder.decodeWithTimings(plan.encoderOutput(timeMajor), length, audio,
                                        decoderModel ? *decoderModel : *decoder, *joint, state,
                                        call.contextAdjustment, call.lastChunk, call.globalOffset);
  }

  std::shared_ptr<ml::Model> decoder;
  std::shared_ptr<ml::Model> joint;
};

}  // namespace

// Table-driven: each case runs on a fresh state and checks tokens, timestamps, the resulting jump
// and lastToken. For example, in the first case token 5 at frame 2 with class 1 moves to frame 3,
// token 6 at frame 5 with class 2 moves to 7, and blanks run out the 10 frames, leaving a jump of
// 0. In the zero-duration case the default config emits two tokens on frame 2 and then forces a
// step, so count 2 is never asked at frame 2.
TEST_F(TdtDecoderTest, DecodingRules) {
  TdtConfig oneSymbol = TdtConfig::defaultConfig();
  oneSymbol.maxSymbolsPerStep = 1;
  TdtConfig twoTokens = TdtConfig::defaultConfig();
  twoTokens.maxTokensPerChunk = 2;
  const struct {
    const char* name;
    Plan plan;
    Call call;
    TdtConfig tdt;
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::optional<int> timeJump;
  } cases[] = {
      {"tokens with durations",
       {10, {{2, 0, {5, 0.8f, 1}}, {5, 1, {6, 0.6f, 2}}}},
       {},
       {},
       {5, 6},
       {2, 5},
       0},
      {"global offset stamps", {10, {{2, 0, {5, 0.8f, 1}}}}, {.globalOffset = 100}, {}, {5}, {102}, 0},
      {"blank of duration 0 advances one frame",
       {10, {{0, 0, {blank, 0.5f, 0}}, {1, 0, {5, 0.5f, 1}}}},
       {},
       {},
       {5},
       {1},
       0},
      {"zero-duration tokens: at most two a frame",
       {10, {{2, 0, {5, 0.5f, 0}}, {2, 1, {6, 0.5f, 0}}, {2, 2, {7, 0.5f, 0}}}},
       {},
       {},
       {5, 6},
       {2, 2},
       0},
      {"one symbol a step moves on a frame",
       {10, {{2, 0, {5, 0.5f, 0}}, {3, 1, {6, 0.5f, 0}}}},
       {},
       oneSymbol,
       {5, 6},
       {2, 3},
       0},
      {"a duration past the end is not emitted", {10, {{8, 0, {5, 0.5f, 4}}}}, {}, {}, {}, {}, 2},
      {"only the frames of real audio", {10, {{7, 0, {5, 0.5f, 1}}}}, {.audioFrames = 6}, {}, {}, {}, 0},
      {"the chunk cap ends the loop",
       {10, {{1, 0, {5, 0.5f, 1}}, {2, 1, {6, 0.5f, 1}}, {3, 2, {7, 0.5f, 1}}}},
       {},
       twoTokens,
       {5, 6},
       {1, 2},
       -6},
      {"negative context adjustment is clamped once a jump is known",
       {10, {{0, 0, {5, 0.5f, 1}}}},
       {},
       {},
       {5},
       {0},
       0},
      {"tail pass of the last chunk",
       {10, {{9, 0, {5, 0.5f, 1}}}},
       {.lastChunk = true},
       {},
       {5},
       {9},
       std::nullopt},
      {"last chunk ending in silence", {10, {}}, {.lastChunk = true}, {}, {}, {}, std::nullopt},
  };
  // SCOPED_TRACE labels any failure with the case name, since all cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TdtDecoderState state;
    const auto hypothesis = decode(c.plan, state, c.call, c.tdt);
    EXPECT_EQ(hypothesis.ySequence, c.tokens);
    EXPECT_EQ(hypothesis.timestamps, c.timestamps);
    // One confidence per token is expected, while decodeWithTimings is expected to leave
    // tokenDurations empty.
    EXPECT_EQ(hypothesis.tokenConfidences.size(), c.tokens.size());
    EXPECT_TRUE(hypothesis.tokenDurations.empty());
    EXPECT_EQ(state.timeJump, c.timeJump);
    // lastToken is checked only when something was emitted; with no tokens its value is not
    // asserted here.
    if (!c.tokens.empty()) {
      EXPECT_EQ(hypothesis.lastToken, c.tokens.back());
      EXPECT_EQ(state.lastToken, c.tokens.back());
    }
  }
}

// Three starts over one 40-frame plan. With a known jump of 0 the test expects only token 6 at
// frame 25, so neither frame 0 nor frame 24 is decoded.
TEST_F(TdtDecoderTest, StartPosition) {
  Plan plan{40, {{24, 0, {5, 0.5f, 1}}, {25, 0, {6, 0.5f, 1}}, {0, 0, {7, 0.5f, 1}}}};
  TdtDecoderState state;
  state.timeJump = 0;
  EXPECT_EQ(decode(plan, state).ySequence, (std::vector<int>{6}));

  TdtDecoderState jumped;
  // A jump of 3 plus an adjustment of -5 would start at -2; with a jump known the start is
  // expected to clamp to frame 0, where token 7 lies.
  jumped.timeJump = 3;
  EXPECT_EQ(decode(plan, jumped, {.contextAdjustment = -5}).timestamps.front(), 0);

  TdtDecoderState beyond;
  // A jump past the 40 frames yields nothing and leaves the jump as it was.
  beyond.timeJump = 45;
  const auto empty = decode(plan, beyond);
  EXPECT_TRUE(empty.ySequence.empty());
  EXPECT_FALSE(empty.lastToken);
  EXPECT_EQ(beyond.timeJump, 45);

  // Without a known jump the adjustment is taken as the start unclamped, and frame -2 raises the
  // range error.
  TdtDecoderState fresh;
  EXPECT_EQ(sonarchtest::errorText([&] { decode(plan, fresh, {.contextAdjustment = -2}); }),
            "ASR processing failed: Encoder frame index out of range: -2");
}

TEST_F(TdtDecoderTest, TooShortOutputLeavesTheStateAlone) {
  // Lengths 0 and 1 both end before any decoding, so the result is empty with score 0.
  for (int length : {0, 1}) {
    TdtDecoderState state;
    state.timeJump = 4;
    // Marker values: if the decoder wrote to the state at all, the jump or this element would
    // change.
    state.hiddenState.setLinear(3, 2.5);
    const auto hypothesis = decode(Plan{}, state, {.sequenceLength = length});
    EXPECT_TRUE(hypothesis.ySequence.empty());
    EXPECT_EQ(hypothesis.score, 0);
    EXPECT_EQ(state.timeJump, 4);
    EXPECT_EQ(state.hiddenState.getLinear(3), 2.5);
  }
}

TEST_F(TdtDecoderTest, ConsecutiveChunksContinueOneSequence) {
  // First chunk: a token at frame 8 of duration 4 carries decoding 2 frames past its end.
  TdtDecoderState state;
  // Token 5 at frame 3 with class 4 moves to frame 7, where token 6 with class 4 would end at 11,
  // past the 10 frames. It is dropped and the jump becomes 11 - 10 = 1; the score is the one
  // confidence 0.9.
  const auto first = decode(Plan{10, {{3, 0, {5, 0.9f, 4}}, {7, 1, {6, 0.7f, 4}}}}, state);
  EXPECT_EQ(first.ySequence, (std::vector<int>{5}));
  EXPECT_NEAR(first.score, 0.9f, 1e-6);
  EXPECT_EQ(state.timeJump, 1);
  EXPECT_EQ(state.lastToken, 5);
  EXPECT_FALSE(state.predictorOutput);
  // The state kept one fed token; the next chunk feeds the last token again (count 2) and starts at frame 1.
  EXPECT_EQ(state.hiddenState.getLinear(0), 1);
  // The entry at frame 0 lies before the start at frame 1 and is never asked; token 8 at frame 1
  // is stamped 1 + 10 = 11. Because this is the last chunk, the jump is cleared afterwards.
  const auto second = decode(Plan{10, {{0, 2, {7, 0.5f, 1}}, {1, 2, {8, 0.5f, 1}}}}, state,
                             {.lastChunk = true, .globalOffset = 10});
  EXPECT_EQ(second.ySequence, (std::vector<int>{8}));
  EXPECT_EQ(second.timestamps, (std::vector<int>{11}));
  EXPECT_FALSE(state.timeJump);
}

TEST_F(TdtDecoderTest, SeamCheckpointsFeedNothingAgainAndAMissStopsAtOnce) {
  // Tokens 5, 6, 7 and 9 at frames 2, 4, 8 and 15, each decided for the count of tokens fed before it.
  const Plan plan{20,
                  {{2, 0, {5, 0.9f, 1}}, {4, 1, {6, 0.9f, 1}}, {8, 2, {7, 0.9f, 1}}, {15, 3, {9, 0.9f, 1}}}};
  const auto encoder = plan.encoderOutput();
  const TdtDecoderV3 tdtDecoder(ASRConfig{});
  // Copies the decoder so measureInto affects only this run. start is passed as the context
  // adjustment, which here sets the first frame since the state has no jump.
  const auto run = [&](TdtDecoderState& state, int start, TdtSeamCheckpoints& checkpoints,
                       PredictionTimes* times = nullptr) {
    TdtDecoderV3 measured = tdtDecoder;
    measured.measureInto(times);
    return measured.decodeWithTimings(encoder, plan.frames, plan.frames, *decoder, *joint, state, start,
                                      false, 0, &checkpoints);
  };
  TdtDecoderState state;
  TdtSeamCheckpoints taken;
  // Checkpoints are recorded only for tokens decided at frame 4 or later, which is why token 5 at
  // frame 2 has none.
  taken.fromFrame = 4;
  EXPECT_EQ(run(state, 0, taken).ySequence, (std::vector<int>{5, 6, 7, 9}));
  ASSERT_EQ(taken.entries.size(), 3u);
  // Each checkpoint holds the projection of the last token fed before its own (its count).
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& entry = taken.entries[i];
    EXPECT_EQ(entry.frame, (std::vector<int>{4, 8, 15})[i]);
    EXPECT_EQ(entry.token, (std::vector<int>{6, 7, 9})[i]);
    EXPECT_EQ(entry.state.lastToken, (std::vector<int>{5, 6, 7})[i]);
    ASSERT_TRUE(entry.state.predictorOutput);
    // The scripted decoder reports the number of tokens fed so far, so entry i holds i + 1.
    EXPECT_EQ(entry.state.predictorOutput->getLinear(0), static_cast<double>(i + 1));
  }
  // The state written back keeps no projection; the one of the last token fed is handed over.
  EXPECT_FALSE(state.predictorOutput);
  ASSERT_TRUE(taken.projection);
  EXPECT_EQ(taken.projection->getLinear(0), 4);
  EXPECT_FALSE(taken.missed);

  // From the checkpoint before token 7, decoding at frame 8 decides it again: nothing was fed twice.
  TdtDecoderState resumed = taken.entries[1].state;
  // A copied state shares its arrays with the stored checkpoint, as ResetAndUpdate shows, so
  // cloning keeps this run from altering taken.entries.
  resumed.hiddenState = resumed.hiddenState.clone();
  resumed.cellState = resumed.cellState.clone();
  TdtSeamCheckpoints again;
  // Frame 100 lies past the 20 frames, so this run records no checkpoints.
  again.fromFrame = 100;
  again.expected = TdtSeamCheckpoints::Expected{7, 7, 8};
  EXPECT_EQ(run(resumed, 8, again).ySequence, (std::vector<int>{7, 9}));
  EXPECT_FALSE(again.missed);

  // A token that does not come by its last frame: decoding stops there, with no more tokens fed.
  TdtDecoderState missing = taken.entries[1].state;
  missing.hiddenState = missing.hiddenState.clone();
  missing.cellState = missing.cellState.clone();
  TdtSeamCheckpoints miss;
  // Token 42 never comes, so decoding is expected to stop at the expectation's last frame with
  // only 7 emitted and the miss flagged.
  miss.expected = TdtSeamCheckpoints::Expected{42, 7, 9};
  PredictionTimes times;
  EXPECT_EQ(run(missing, 8, miss, &times).ySequence, (std::vector<int>{7}));
  EXPECT_TRUE(miss.missed);
  EXPECT_EQ(times.decoderCalls, 1);  // token 7 only
  EXPECT_LE(times.jointCalls, 3);    // frames 8 and 9
}

TEST_F(TdtDecoderTest, ConfidencesAreClamped) {
  TdtDecoderState state;
  const auto hypothesis =
      decode(Plan{10, {{1, 0, {5, 1.5f, 1}}, {2, 1, {6, -0.5f, 1}}, {3, 2, {7, std::nanf(""), 1}}}}, state);
  // 1.5 clamps to 1, -0.5 to 0 and NaN to 0; the score of 1.0 is what these clamped values give.
  EXPECT_EQ(hypothesis.tokenConfidences, (std::vector<float>{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(hypothesis.score, 1.0f);
}

TEST_F(TdtDecoderTest, BadDurationClassAndWideOutputs) {
  TdtDecoderState state;
  EXPECT_EQ(sonarchtest::errorText([&] {
              // Class 5 is the first index past the accepted classes, so this plan fails on its
              // first token.
              decode(Plan{10, {{1, 0, {5, 0.5f, 5}}}}, state);
            }),
            "ASR processing failed: Duration bin index out of range: 5");
  auto wide = loadScripted("JointDecisionWide");
  ASSERT_TRUE(wide);
  // The swap makes the fixture's decode use the wide bundle; its outputs fail the joint shape
  // check before any token.
  std::swap(joint, wide);
  TdtDecoderState other;
  EXPECT_EQ(sonarchtest::errorText([&] { decode(Plan{}, other); }),
            "ASR processing failed: Joint decision returned unexpected tensor shapes");
}

TEST_F(TdtDecoderTest, SeamPunctuationDropsTheCachedProjection) {
  // Each case starts with a cached projection. The three ids the test names seam punctuation must
  // drop it after decoding, while token 42 keeps it.
  for (const auto& [token, keeps] :
       std::vector<std::pair<int, bool>>{{7883, false}, {7952, false}, {7948, false}, {42, true}}) {
    TdtDecoderState state;
    state.lastToken = 1;
    state.predictorOutput = ml::MultiArray({1, 640, 1}, ml::DataType::Float32);
    decode(Plan{10, {{2, 0, {token, 0.5f, 1}}}}, state);
    EXPECT_EQ(state.lastToken, token);
    EXPECT_EQ(state.predictorOutput.has_value(), keeps) << token;
  }
}

TEST_F(TdtDecoderTest, LayoutsOfProjectionAndEncoderOutputAgree) {
  // Traced: 5 at frame 2 moves to 3; at frame 5, 6 with class 0 stays and 9 with class 2 moves on
  // to 7, giving timestamps 2, 5 and 5.
  const Plan plan{10, {{2, 0, {5, 0.8f, 1}}, {5, 1, {6, 0.6f, 0}}, {5, 2, {9, 0.6f, 2}}}};
  auto transposed = loadScripted("DecoderTransposed");
  ASSERT_TRUE(transposed);
  std::vector<std::vector<int>> results;
  for (const auto& [model, timeMajor] : std::vector<std::pair<const ml::Model*, bool>>{
           {decoder.get(), false}, {transposed.get(), false}, {decoder.get(), true}}) {
    TdtDecoderState state;
    const auto hypothesis = decode(plan, state, {}, TdtConfig::defaultConfig(), model, timeMajor);
    results.push_back(hypothesis.ySequence);
    results.push_back(hypothesis.timestamps);
  }
  EXPECT_EQ(results[0], (std::vector<int>{5, 6, 9}));
  EXPECT_EQ(results[1], (std::vector<int>{2, 5, 5}));
  // Results alternate tokens and timestamps for each run, so i % 2 compares every later run with
  // the first one.
  for (std::size_t i = 2; i < results.size(); ++i) EXPECT_EQ(results[i], results[i % 2]);
}

TEST(DecoderProjectionTest, CopiesBothLayoutsAndRejectsOthers) {
  // Prepared from one aligned step buffer; each source layout must land on the same [0, i, 0]
  // positions, checked every 97th element after clearing.
  const auto step = ANEOptimizer::createANEAlignedArray({1, 640, 1}, ml::DataType::Float32);
  ml::MultiArray column({1, 640, 1}, ml::DataType::Float32);
  ml::MultiArray row({1, 1, 640}, ml::DataType::Float32);
  for (int i = 0; i < 640; ++i) {
    column.setLinear(i, i * 0.5);
    row.setLinear(i, i * 0.5);
  }
  for (const auto* source : {&column, &row}) {
    step.fill(0);
    populatePreparedDecoderProjection(*source, step);
    for (int i = 0; i < 640; i += 97) EXPECT_EQ(step.get({0, i, 0}), i * 0.5);
  }
  const struct {
    ml::MultiArray source;
    const char* text;
  } cases[] = {
      {ml::MultiArray({640}, ml::DataType::Float32), "Invalid decoder projection rank: [640]"},
      {ml::MultiArray({2, 640, 1}, ml::DataType::Float32), "Unsupported decoder batch dimension: 2"},
      {ml::MultiArray({1, 640, 1}, ml::DataType::Float16), "Unsupported decoder projection type: Float16"},
      {ml::MultiArray({1, 512, 1}, ml::DataType::Float32),
       "Decoder projection hidden size mismatch: [1, 512, 1]"},
      {ml::MultiArray({1, 640, 2}, ml::DataType::Float32),
       "Decoder projection time axis must be 1: [1, 640, 2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sonarchtest::errorText([&] { populatePreparedDecoderProjection(c.source, step); }),
              std::string("ASR processing failed: ") + c.text);
  }
  // The destination shape is checked as well as the source's.
  EXPECT_EQ(sonarchtest::errorText([&] {
              populatePreparedDecoderProjection(column, ml::MultiArray({1, 320, 1}, ml::DataType::Float32));
            }),
            "ASR processing failed: Prepared decoder step shape mismatch: 1x320x1");
}

TEST(EncoderFrameViewTest, LayoutsCountsAndErrors) {
  ml::MultiArray channelMajor({1, 1024, 188}, ml::DataType::Float32);
  ml::MultiArray timeMajor({1, 188, 1024}, ml::DataType::Float32);
  // Only every 17th frame and 31st channel is set, each to t * 1000 + h, so a copied value shows
  // which frame and channel it came from.
  for (int t = 0; t < 188; t += 17) {
    for (int h = 0; h < 1024; h += 31) {
      channelMajor.set({0, h, t}, t * 1000 + h);
      timeMajor.set({0, t, h}, t * 1000 + h);
    }
  }
  // count() is the valid length given, not the array's frame axis: 100 for b although it has 188
  // frames.
  const EncoderFrameView a(channelMajor, 188);
  const EncoderFrameView b(timeMajor, 100);
  EXPECT_EQ(a.count(), 188);
  EXPECT_EQ(b.count(), 100);
  std::vector<float> fa(2048), fb(1024);
  // Stride 2 writes every other float, hence fa's 2048 entries for 1024 channels; both layouts
  // must give the same values.
  a.copyFrame(34, fa.data(), 2);
  b.copyFrame(34, fb.data(), 1);
  for (int h = 0; h < 1024; ++h)
    EXPECT_EQ(fa[static_cast<std::size_t>(2 * h)], fb[static_cast<std::size_t>(h)]);
  // Frame 34 and channel 31 are both sampled: 34 * 1000 + 31 = 34031.
  EXPECT_EQ(fb[31], 34031);

  const std::string prefix = "ASR processing failed: ";
  // Index 100 equals b's valid length, so the last usable frame is 99.
  EXPECT_EQ(sonarchtest::errorText([&] { b.copyFrame(100, fb.data(), 1); }),
            prefix + "Encoder frame index out of range: 100");
  const struct {
    ml::MultiArray array;
    std::int64_t validLength;
    const char* text;
  } cases[] = {
      {ml::MultiArray({1024, 4}, ml::DataType::Float32), 4, "Invalid encoder output shape: [1024, 4]"},
      {ml::MultiArray({2, 1024, 4}, ml::DataType::Float32), 4, "Unsupported batch dimension: 2"},
      {ml::MultiArray({1, 512, 188}, ml::DataType::Float32), 4,
       "Encoder hidden size mismatch: [1, 512, 188]"},
      {ml::MultiArray({1, 1024, 188}, ml::DataType::Float32), 0, "Encoder output has no frames"},
      {ml::MultiArray({1, 1024, 4}, ml::DataType::Float16), 4, "Unsupported encoder output type: Float16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sonarchtest::errorText([&] { EncoderFrameView(c.array, c.validLength); }), prefix + c.text);
  }
}

TEST(TdtDecoderStateTest, ResetAndUpdate) {
  TdtDecoderState state;
  // Two layers of 640 give 1280 elements, the bound of the loop below.
  EXPECT_EQ(state.hiddenState.shape(), (Shape{2, 1, 640}));
  state.hiddenState.fill(1);
  state.cellState.fill(2);
  state.lastToken = 3;
  state.timeJump = 1;
  state.predictorOutput = ml::MultiArray({1, 640, 1}, ml::DataType::Float32);
  const auto hidden = state.hiddenState;
  state.reset();
  // Reset zeroes the existing arrays in place rather than allocating new ones, so an earlier copy
  // still shares storage.
  EXPECT_TRUE(state.hiddenState.sharesStorage(hidden));
  EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);
  for (int i = 0; i < 1280; ++i) {
    ASSERT_EQ(state.hiddenState.getLinear(i), 0);
    ASSERT_EQ(state.cellState.getLinear(i), 0);
  }
  const ml::MultiArray newHidden({2, 1, 640}, ml::DataType::Float32, 7);
  const auto oldCell = state.cellState;
  // Only h_out is provided: the hidden state takes over that array's storage and the cell state is
  // left untouched.
  state.update(ml::DictionaryFeatureProvider{{"h_out", newHidden}});
  EXPECT_TRUE(state.hiddenState.sharesStorage(newHidden));
  EXPECT_TRUE(state.cellState.sharesStorage(oldCell));
}

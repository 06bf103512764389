// Results kept across runs: which parts of a graph qualify, that kept results never change what a run
// returns (callers rewriting arrays in place, writing into outputs, several threads at once), and that the
// memory they take stays within the limit.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/MemoPlan.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

namespace fs = std::filesystem;
using namespace ml::onnx;

namespace {

// ---- Planning
// ----------------------------------------------------------------------------------------------

struct PlanCase {
  const char* name;
  std::vector<MemoPlan::Step> steps;
  MemoPlan::Policy policy;
  std::vector<MemoPlan::Part> expected;  // inputs, steps, frontier
};

// Slots: 0 = "enc", 1 = "tok" (graph inputs), 2 = weight (constant), 3.. = values; the output is slot 9.
TEST(MemoPlan, FindsThePartsThatDependOnSomeInputsOnly) {
  const MemoPlan::Policy standard{};
  MemoPlan::Policy anything;
  anything.requireHeavyWork = false;
  anything.allowWholeGraph = true;
  const std::vector<PlanCase> cases = {
      {"projection of enc read by a step of both inputs",
       {{"MatMul", {0, 2}, {3}}, {"Relu", {3}, {4}}, {"MatMul", {1, 4}, {9}}},
       standard,
       {{{0}, {0, 1}, {4}}}},
      {"a value of the part read outside it twice and also a graph output",
       {{"MatMul", {0, 2}, {3}}, {"Relu", {3}, {9}}, {"Add", {1, 3}, {5}}, {"Mul", {5, 9}, {6}}},
       standard,
       {{{0}, {0, 1}, {3, 9}}}},
      {"parts of each input alone, and of both",
       {{"MatMul", {0, 2}, {3}}, {"MatMul", {1, 2}, {4}}, {"MatMul", {3, 4}, {5}}, {"Add", {5, 1}, {9}}},
       standard,
       {{{0}, {0}, {3}}, {{1}, {1}, {4}}}},
      {"nothing but cheap steps", {{"Relu", {0}, {3}}, {"Add", {1, 3}, {9}}}, standard, {}},
      {"cheap steps when anything goes",
       {{"Relu", {0}, {3}}, {"Add", {1, 3}, {9}}},
       anything,
       {{{0}, {0}, {3}}, {{0, 1}, {1}, {9}}}},
      {"the whole graph depends on enc alone", {{"MatMul", {0, 2}, {3}}, {"Relu", {3}, {9}}}, standard, {}},
      {"the whole graph when allowed",
       {{"MatMul", {0, 2}, {3}}, {"Relu", {3}, {9}}},
       anything,
       {{{0}, {0, 1}, {9}}}},
      {"a random step and all after it",
       {{"RandomNormalLike", {0}, {3}, true}, {"MatMul", {3, 2}, {4}}, {"Add", {1, 4}, {9}}},
       standard,
       {}},
      // The shape of enc (slot 3) slices the weight, which is then projected: those steps depend on the
      // shape alone, whatever enc holds; the shape step itself runs with enc, and steps reading enc as well
      // as its shape depend on enc alone.
      {"a projection of a constant sliced to an input's shape",
       {{"Shape", {0}, {3}, false, true},
        {"Slice", {2, 3}, {4}},
        {"MatMul", {4, 2}, {5}},
        {"Add", {0, 1}, {6}},
        {"MatMul", {6, 5}, {9}}},
       standard,
       {{{}, {1, 2}, {5}, {3}}}},
      {"a shape read with what it describes",
       {{"Shape", {0}, {3}, false, true},
        {"Reshape", {0, 3}, {4}},
        {"MatMul", {4, 2}, {5}},
        {"Add", {1, 5}, {9}}},
       standard,
       {{{0}, {0, 1, 2}, {5}, {}}}},
      {"a shape and an input together",
       {{"Shape", {0}, {3}, false, true},
        {"Slice", {2, 3}, {4}},
        {"MatMul", {4, 1}, {5}},
        {"MatMul", {0, 5}, {9}}},
       standard,
       {{{1}, {2}, {5}, {3}}}},
      {"the shape of a random value is no random value",
       {{"RandomNormalLike", {0}, {3}, true},
        {"Shape", {3}, {4}, false, true},
        {"Slice", {2, 4}, {5}},
        {"MatMul", {5, 2}, {6}},
        {"Add", {3, 6}, {7}},
        {"Add", {1, 7}, {9}}},
       standard,
       {{{}, {2, 3}, {6}, {4}}}},
  };
  for (const PlanCase& c : cases) {
    MemoPlan::Graph g;
    g.steps = c.steps;
    g.inputSlots = {0, 1};
    g.outputSlots = {9};
    g.slotCount = 10;
    g.isConstant.assign(10, 0);
    g.isConstant[2] = 1;
    const MemoPlan plan = MemoPlan::build(g, c.policy);
    ASSERT_EQ(plan.parts().size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(plan.parts()[i].inputs, c.expected[i].inputs) << c.name;
      EXPECT_EQ(plan.parts()[i].steps, c.expected[i].steps) << c.name;
      EXPECT_EQ(plan.parts()[i].frontier, c.expected[i].frontier) << c.name;
      EXPECT_EQ(plan.parts()[i].keys, c.expected[i].keys) << c.name;
    }
  }
}

TEST(MemoPlan, RunsOnlyWhatTheReusedPartsDoNotCover) {
  // s0 Cast(enc) -> 3, s1 MatMul(3, W) -> 4 [part of enc]; s2 Shape(3) -> 5 feeds only the part; s3 Add(tok,
  // 4).
  MemoPlan::Graph g;
  g.steps = {{"Cast", {0}, {3}}, {"MatMul", {3, 2}, {4}}, {"Mul", {1, 2}, {5}}, {"Add", {5, 4}, {9}}};
  g.inputSlots = {0, 1};
  g.outputSlots = {9};
  g.slotCount = 10;
  g.isConstant.assign(10, 0);
  g.isConstant[2] = 1;
  const MemoPlan plan = MemoPlan::build(g, {});
  ASSERT_EQ(plan.parts().size(), 1u);
  EXPECT_EQ(plan.stepsToRun({1}), (std::vector<char>{0, 0, 1, 1}));
  EXPECT_EQ(plan.stepsToRun({0}), (std::vector<char>{1, 1, 1, 1}));
}

// ---- Small graphs through the executor -------------------------------------------------------------------

Tensor random(Shape shape, std::mt19937& rng) {
  Tensor t(ElementType::float32, std::move(shape));
  std::normal_distribution<float> n(0, 1);
  for (auto& v : t.span<float>()) v = n(rng);
  return t;
}

bool sameBytes(const Tensor& a, const Tensor& b) {
  return a.type() == b.type() && a.shape() == b.shape() &&
         std::memcmp(a.rawData(), b.rawData(), a.byteSize()) == 0;
}

using mltest::addNode;

// "view" is enc reshaped (a view of the caller's own memory), "proj" = view W is a graph output; both are
// read by out = tok proj + tok view.
Graph crossGraph() {
  Graph g;
  g.opsets[""] = 17;
  std::mt19937 rng(2);
  g.initializers["W"] = random({8, 8}, rng);
  Tensor shape(ElementType::int64, {2});
  shape.data<std::int64_t>()[0] = 8;
  shape.data<std::int64_t>()[1] = 8;
  g.initializers["shape"] = shape;
  addNode(g, "Reshape", {"enc", "shape"}, "view");
  addNode(g, "MatMul", {"view", "W"}, "proj");
  addNode(g, "MatMul", {"tok", "proj"}, "a");
  addNode(g, "MatMul", {"tok", "view"}, "b");
  addNode(g, "Add", {"a", "b"}, "out");
  g.inputs.push_back({"enc", {ElementType::float32, Shape{64}}, {}});
  g.inputs.push_back({"tok", {ElementType::float32, Shape{1, 8}}, {}});
  g.outputs.push_back({"out", {ElementType::float32, Shape{1, 8}}, {}});
  g.outputs.push_back({"proj", {ElementType::float32, Shape{8, 8}}, {}});
  return g;
}

// The graph's executor keeping no results, to compare with.
Executor keepingNothing(Graph g, std::string name) {
  Executor::Options off;
  off.memoizeInputSubgraphs = false;
  return Executor(std::move(g), std::move(name), off);
}

TEST(MemoExecutor, KeptResultsFollowContentNotMemory) {
  Executor kept(crossGraph(), "Cross");
  const Executor plain = keepingNothing(crossGraph(), "Cross");
  std::mt19937 rng(9);
  // Two caller buffers for "enc", rewritten in place between runs. The set kept from buffer X holding A must
  // serve Y holding A after X has moved on to B; outputs the caller writes into must not reach the set.
  Tensor x = random({64}, rng), y = random({64}, rng);
  const Tensor a = random({64}, rng), b = random({64}, rng);
  const std::vector<std::pair<Tensor*, const Tensor*>> sequence = {{&x, &a}, {&x, &a}, {&x, &b},
                                                                   {&y, &a}, {&x, &b}, {&y, &a}};
  for (std::size_t round = 0; round < sequence.size(); ++round) {
    Tensor& enc = *sequence[round].first;
    std::memcpy(enc.rawData(), sequence[round].second->rawData(), enc.byteSize());
    Tensor tok = random({1, 8}, rng);
    auto r = kept.run({enc, tok});
    auto e = plain.run({enc, tok});
    ASSERT_TRUE(sameBytes(r[0], e[0])) << "round " << round;
    ASSERT_TRUE(sameBytes(r[1], e[1])) << "round " << round;
    for (auto& v : r[1].span<float>()) v = 1e6f;  // the caller scribbles over what it received
  }
  const auto stats = kept.memoStatistics();
  EXPECT_GE(stats.reused, 2u);
  EXPECT_EQ(stats.keptSets, 2u);
  EXPECT_GT(stats.keptBytes, 0u);
  kept.clearMemo();
  EXPECT_EQ(kept.memoStatistics().keptBytes, 0u);
  EXPECT_EQ(plain.memoStatistics().keptSets, 0u);
}

// A part reading a large input and a small one (an encoder output and a position's table, say) is kept once
// both repeat, though its large input is only sampled when the small one repeats; with the small one new at
// every run, nothing is kept. proj = Reshape(enc, [512, 8]) pos is that part; out = tok proj.
TEST(MemoExecutor, PartsOfSmallAndLargeInputsAreKeptWhenBothRepeat) {
  Graph g;
  g.opsets[""] = 17;
  Tensor shape(ElementType::int64, {2});
  shape.data<std::int64_t>()[0] = 512;
  shape.data<std::int64_t>()[1] = 8;
  g.initializers["shape"] = shape;
  addNode(g, "Reshape", {"enc", "shape"}, "view");
  addNode(g, "MatMul", {"view", "pos"}, "proj");
  addNode(g, "MatMul", {"tok", "proj"}, "out");
  g.inputs.push_back({"enc", {ElementType::float32, Shape{4096}}, {}});  // 16 KB
  g.inputs.push_back({"pos", {ElementType::float32, Shape{8, 8}}, {}});  // 256 bytes
  g.inputs.push_back({"tok", {ElementType::float32, Shape{1, 512}}, {}});
  g.outputs.push_back({"out", {ElementType::float32, Shape{1, 8}}, {}});
  Executor kept(g, "Mixed");
  const Executor plain = keepingNothing(g, "Mixed");
  std::mt19937 rng(5);
  const Tensor enc = random({4096}, rng);
  Tensor pos = random({8, 8}, rng);
  const auto step = [&] {
    const Tensor tok = random({1, 512}, rng);
    ASSERT_TRUE(sameBytes(kept.run({enc, pos, tok})[0], plain.run({enc, pos, tok})[0]));
  };
  for (int run = 0; run < 6; ++run) step();
  const std::uint64_t reused = kept.memoStatistics().reused;
  EXPECT_GE(reused, 2u);
  for (int run = 0; run < 6; ++run) {
    pos = random({8, 8}, rng);
    step();
  }
  EXPECT_EQ(kept.memoStatistics().reused, reused);
}

// x [1, T, 8] times a constant table [16, 8] cut to x's length T and projected through W [8, 8]: the
// projection depends on T alone (as an encoder's relative-position projections do on its window's length).
Graph positionGraph() {
  Graph g;
  g.opsets[""] = 17;
  std::mt19937 rng(4);
  g.initializers["table"] = random({16, 8}, rng);
  g.initializers["W"] = random({8, 8}, rng);
  const auto ints = [&](const char* name, std::vector<std::int64_t> values) {
    Tensor t(ElementType::int64, {static_cast<std::int64_t>(values.size())});
    std::copy(values.begin(), values.end(), t.data<std::int64_t>());
    g.initializers[name] = t;
  };
  ints("zero", {0});
  ints("one", {1});
  ints("two", {2});
  addNode(g, "Shape", {"x"}, "shape");
  addNode(g, "Slice", {"shape", "one", "two"}, "length");
  addNode(g, "Slice", {"table", "zero", "length", "zero"}, "rows");
  addNode(g, "MatMul", {"rows", "W"}, "positions");
  addNode(g, "Mul", {"x", "positions"}, "y");
  GraphValue x;
  x.name = "x";
  x.info.type = ElementType::float32;
  x.info.shape = Shape{1, -1, 8};
  x.dimensionNames = {"", "T", ""};
  g.inputs.push_back(x);
  GraphValue y = x;
  y.name = "y";
  g.outputs.push_back(y);
  return g;
}

TEST(MemoExecutor, PartsOfAShapeAloneFollowTheShape) {
  Executor kept(positionGraph(), "Positions");
  const Executor plain = keepingNothing(positionGraph(), "Positions");
  std::mt19937 rng(12);
  // Lengths repeat and alternate; the content of x changes at every run.
  const std::vector<std::int64_t> lengths = {5, 5, 5, 9, 5, 9, 9, 16, 5, 9, 16, 16};
  for (std::size_t round = 0; round < lengths.size(); ++round) {
    const Tensor x = random({1, lengths[round], 8}, rng);
    const auto r = kept.run({x});
    const auto e = plain.run({x});
    ASSERT_TRUE(sameBytes(r[0], e[0])) << "round " << round << ", length " << lengths[round];
  }
  const auto stats = kept.memoStatistics();
  // The first length is kept once it has repeated; once kept results serve, later lengths are kept at once;
  // every later run of a kept length is served.
  EXPECT_EQ(stats.keptSets, 3u);
  EXPECT_EQ(stats.computed, 4u);
  EXPECT_EQ(stats.reused, 8u);
  EXPECT_EQ(plain.memoStatistics().keptSets, 0u);
}

// ---- The generated Whisper decoders
// ------------------------------------------------------------------------

fs::path whisperTest() {
  return fs::path(TONWICK_BINARY_DIR) / "modelgen" / "whisper" / "test";
}

ml::MultiArray randomArray(const ml::FeatureDescription& f, std::uint32_t seed) {
  ml::MultiArray a(f.shape, f.dataType);
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0, 1);
  for (std::int64_t i = 0; i < a.count(); ++i) a.setLinear(i, n(rng));
  return a;
}

// Every output of every step of a window, as floats in step order.
using Window = std::vector<std::vector<float>>;

// Decodes `steps` tokens the way the engine does: one set of arrays rewritten in place at each step, the
// cache filled from the step's updates. `audio` is used as given (callers rewrite it between windows).
Window decode(const ml::Model& decoder, const ml::MultiArray& audio, int steps, int firstToken) {
  const auto& d = decoder.description();
  ml::MultiArray ids(d.input("input_ids")->shape, ml::DataType::Int32, 0);
  ml::MultiArray length(d.input("cache_length")->shape, ml::DataType::Int32, 0);
  ml::MultiArray keys(d.input("key_cache")->shape, d.input("key_cache")->dataType, 0);
  ml::MultiArray values(d.input("value_cache")->shape, d.input("value_cache")->dataType, 0);
  ml::MultiArray update(d.input("kv_cache_update_mask")->shape, ml::DataType::Int32, 0);
  ml::MultiArray padding(d.input("decoder_key_padding_mask")->shape,
                         d.input("decoder_key_padding_mask")->dataType, -10000);
  ml::DictionaryFeatureProvider inputs{{"input_ids", ids},
                                       {"cache_length", length},
                                       {"key_cache", keys},
                                       {"value_cache", values},
                                       {"kv_cache_update_mask", update},
                                       {"encoder_output_embeds", audio},
                                       {"decoder_key_padding_mask", padding}};
  Window window;
  for (int p = 0; p < steps; ++p) {
    ids.setLinear(0, firstToken + 11 * p);
    length.setLinear(0, p);
    if (p > 0) update.setLinear(p - 1, 0);
    update.setLinear(p, 1);
    padding.setLinear(p, 0);
    auto out = decoder.prediction(inputs);
    for (const auto& [name, value] : out.entries())
      window.push_back(value.multiArrayValue()->toFloatVector());
    const auto k = out.featureValue("key_cache_updates")->multiArrayValue();
    const auto v = out.featureValue("value_cache_updates")->multiArrayValue();
    for (std::int64_t e = 0; e < keys.shape()[1]; ++e) {
      keys.set({0, e, 0, p}, k->getLinear(e));
      values.set({0, e, 0, p}, v->getLinear(e));
    }
  }
  return window;
}

bool sameWindow(const Window& a, const Window& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0)
      return false;
  return true;
}

ml::ModelConfiguration withoutKeeping() {
  ml::ModelConfiguration c;
  c.memoizesRepeatedInputs = false;
  return c;
}

TEST(MemoDecoder, StepsAreBitIdenticalWithAndWithoutKeptResults) {
  for (const fs::path& folder : {whisperTest(), whisperTest() / "float32"}) {
    SCOPED_TRACE(folder.string());
    auto kept = ml::Model::load(folder / "TextDecoder.mlmodelc");
    auto plain = ml::Model::load(folder / "TextDecoder.mlmodelc", withoutKeeping());
    const auto& info = *kept->description().input("encoder_output_embeds");
    // One encoder-output array for every window, rewritten in place: windows 0 and 2 share their content.
    ml::MultiArray audio(info.shape, info.dataType);
    const std::vector<std::uint32_t> seeds = {1, 2, 1, 3};
    for (std::size_t w = 0; w < seeds.size(); ++w) {
      audio.copyFrom(randomArray(info, seeds[w]));
      const int first = 50258 + static_cast<int>(w);
      ASSERT_TRUE(sameWindow(decode(*kept, audio, 5, first), decode(*plain, audio, 5, first)))
          << "window " << w;
    }
    const auto stats = kept->memoizationStatistics();
    EXPECT_GE(stats.reused,
              3u * 4u);  // the projections of the audio at least, after each window's first steps
    EXPECT_LE(stats.keptBytes, stats.memoryLimit);
    EXPECT_EQ(plain->memoizationStatistics().reused + plain->memoizationStatistics().computed, 0u);
  }
}

// An encoder output declared read-only is known again by its memory: its values are not compared again (so
// rewriting them through data(), which breaks the promise, goes unseen: the test's way of showing it).
// Caller memory wrapped without a deleter is compared like any input, since it may be freed and reused
// while kept results still point at it.
TEST(MemoDecoder, ReadOnlyInputsAreKnownByTheirMemory) {
  const fs::path bundle = whisperTest() / "TextDecoder.mlmodelc";
  auto plain = ml::Model::load(bundle, withoutKeeping());
  const auto& info = *plain->description().input("encoder_output_embeds");
  const ml::MultiArray a = randomArray(info, 1), b = randomArray(info, 2);
  const int first = 50258;
  const Window withA = decode(*plain, a, 3, first), withB = decode(*plain, b, 3, first);
  ASSERT_FALSE(sameWindow(withA, withB));
  // A window over A (its projections kept on the way), then one over the same array rewritten to B.
  const auto secondWindow = [&](const ml::MultiArray& audio) {
    auto kept = ml::Model::load(bundle);
    std::memcpy(audio.data(), a.data(), a.byteExtent());
    audio.makeReadOnly();
    EXPECT_TRUE(sameWindow(decode(*kept, audio, 3, first), withA));
    std::memcpy(audio.data(), b.data(), b.byteExtent());
    const Window second = decode(*kept, audio, 3, first);
    EXPECT_GE(kept->memoizationStatistics().reused, 1u);
    return second;
  };
  EXPECT_TRUE(sameWindow(secondWindow(ml::MultiArray(info.shape, info.dataType)), withA));
  std::vector<std::uint8_t> memory(a.byteExtent());
  EXPECT_TRUE(
      sameWindow(secondWindow(ml::MultiArray::wrap(memory.data(), info.shape, info.dataType)), withB));
}

TEST(MemoDecoder, ConcurrentWindowsEachGetTheirOwnResults) {
  const fs::path bundle = whisperTest() / "TextDecoder.mlmodelc";
  auto kept = ml::Model::load(bundle);
  auto plain = ml::Model::load(bundle, withoutKeeping());
  const auto& info = *kept->description().input("encoder_output_embeds");
  constexpr int kWindows = 4, kSteps = 5, kRounds = 2;
  std::vector<Window> expected;
  for (int w = 0; w < kWindows; ++w)
    expected.push_back(decode(*plain, randomArray(info, 40 + w), kSteps, 50300 + w));
  std::vector<std::string> failures(kWindows);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWindows; ++w)
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round)
        if (!sameWindow(decode(*kept, randomArray(info, 40 + w), kSteps, 50300 + w),
                        expected[static_cast<std::size_t>(w)]))
          failures[static_cast<std::size_t>(w)] += "round " + std::to_string(round) + " differs; ";
    });
  for (auto& t : threads) t.join();
  for (int w = 0; w < kWindows; ++w) EXPECT_EQ(failures[static_cast<std::size_t>(w)], "") << "window " << w;
  EXPECT_GT(kept->memoizationStatistics().reused, 0u);
}

TEST(MemoDecoder, KeptMemoryStaysWithinTheLimit) {
  const fs::path bundle = whisperTest() / "TextDecoder.mlmodelc";
  auto plain = ml::Model::load(bundle, withoutKeeping());
  const auto& info = *plain->description().input("encoder_output_embeds");
  // The size of one kept set, from an unbounded model.
  std::size_t setBytes = 0;
  {
    auto probe = ml::Model::load(bundle);
    decode(*probe, randomArray(info, 5), 3, 50258);
    setBytes = probe->memoizationStatistics().keptBytes;
    ASSERT_GT(setBytes, 0u);
  }
  struct Case {
    std::size_t limit;
    std::size_t maxSets;
  };
  for (const Case c : {Case{setBytes / 2, 0}, Case{setBytes + setBytes / 2, 1}, Case{setBytes * 3, 3}}) {
    ml::ModelConfiguration config;
    config.memoizationMemoryLimit = c.limit;
    auto kept = ml::Model::load(bundle, config);
    for (std::uint32_t w = 0; w < 4; ++w) {
      const auto audio = randomArray(info, 60 + w);
      const int first =
          50258 + 100 * static_cast<int>(w);  // no token repeats: only the audio's part keeps sets
      ASSERT_TRUE(sameWindow(decode(*kept, audio, 4, first), decode(*plain, audio, 4, first)))
          << "limit " << c.limit << ", window " << w;
      const auto stats = kept->memoizationStatistics();
      EXPECT_LE(stats.keptBytes, c.limit);
      EXPECT_LE(stats.keptSets, c.maxSets);
    }
    if (c.maxSets == 0) {
      EXPECT_GT(kept->memoizationStatistics().notKept, 0u);
    }
    kept->discardMemoizedResults();
    EXPECT_EQ(kept->memoizationStatistics().keptBytes, 0u);
  }
}

}  // namespace

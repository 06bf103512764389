#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;

namespace {

Attribute intsAttr(std::vector<std::int64_t> v) {
  Attribute a;
  a.type = Attribute::Type::ints;
  a.ints = std::move(v);
  return a;
}

Tensor random(Shape shape, std::mt19937& rng, float scale = 1.0f) {
  Tensor t(ElementType::float32, std::move(shape));
  std::normal_distribution<float> d(0, scale);
  for (auto& v : t.span<float>()) v = d(rng);
  return t;
}

Tensor int64s(std::vector<std::int64_t> values) {
  Tensor t(ElementType::int64, {static_cast<std::int64_t>(values.size())});
  std::copy(values.begin(), values.end(), t.data<std::int64_t>());
  return t;
}

// One transformer block as PyTorch exports it (opset 17): projections, head split by Reshape+Transpose,
// Q K^T through a second Transpose, scale, additive mask, softmax, merge, MLP with the erf GELU pattern.
// `weightsAsOutput` also returns the attention weights (which must keep the unfused path correct).
Graph block(std::int64_t t, std::int64_t w, std::int64_t heads, bool weightsAsOutput) {
  Graph g;
  g.opsets[""] = 17;
  std::mt19937 rng(11);
  int counter = 0;
  auto node = [&](std::string op, std::vector<std::string> in) -> NodeInfo& {
    NodeInfo n;
    n.opType = std::move(op);
    n.name = n.opType + std::to_string(counter++);
    n.opset = 17;
    n.inputs = std::move(in);
    n.outputs = {n.name + ":0"};
    g.nodes.push_back(std::move(n));
    return g.nodes.back();
  };
  auto weight = [&](const std::string& name, Shape shape) {
    g.initializers[name] = random(std::move(shape), rng, 0.2f);
    return name;
  };
  auto linear = [&](const std::string& x, const std::string& p, std::int64_t in, std::int64_t out) {
    return node("Add", {node("MatMul", {x, weight(p + "W", {in, out})}).outputs[0], weight(p + "b", {out})})
        .outputs[0];
  };
  const std::int64_t d = w / heads;
  g.initializers["split"] = int64s({1, t, heads, d});
  g.initializers["merge"] = int64s({1, t, w});
  g.initializers["scale"] = Tensor::scalar<float>(ElementType::float32, 0.125f);
  g.initializers["sqrt2"] = Tensor::scalar<float>(ElementType::float32, 1.4142135f);
  g.initializers["one"] = Tensor::scalar<float>(ElementType::float32, 1.0f);
  g.initializers["half"] = Tensor::scalar<float>(ElementType::float32, 0.5f);
  auto split = [&](const std::string& x) {
    auto& tr = node("Transpose", {node("Reshape", {x, "split"}).outputs[0]});
    tr.attributes["perm"] = intsAttr({0, 2, 1, 3});
    return tr.outputs[0];
  };
  const std::string q = split(linear("x", "q", w, w)), k = split(linear("x", "k", w, w)),
                    v = split(linear("x", "v", w, w));
  auto& kt = node("Transpose", {k});
  kt.attributes["perm"] = intsAttr({0, 1, 3, 2});
  const std::string scores = node("Mul", {node("MatMul", {q, kt.outputs[0]}).outputs[0], "scale"}).outputs[0];
  auto& sm = node("Softmax", {node("Add", {scores, "mask"}).outputs[0]});
  const std::string weights = sm.outputs[0];
  auto& merged = node("Transpose", {node("MatMul", {weights, v}).outputs[0]});
  merged.attributes["perm"] = intsAttr({0, 2, 1, 3});
  const std::string h = linear(node("Reshape", {merged.outputs[0], "merge"}).outputs[0], "o", w, w);
  const std::string m = linear(h, "fc1", w, 2 * w);
  const std::string erf = node("Erf", {node("Div", {m, "sqrt2"}).outputs[0]}).outputs[0];
  const std::string gelu =
      node("Mul", {node("Mul", {m, node("Add", {erf, "one"}).outputs[0]}).outputs[0], "half"}).outputs[0];
  g.nodes.back().outputs[0] = "y";
  (void)gelu;
  g.inputs.push_back({"x", {ElementType::float32, Shape{1, t, w}}, {}});
  g.inputs.push_back({"mask", {ElementType::float32, Shape{t, t}}, {}});
  g.outputs.push_back({"y", {ElementType::float32, Shape{1, t, 2 * w}}, {}});
  if (weightsAsOutput) g.outputs.push_back({weights, {ElementType::float32, Shape{1, heads, t, t}}, {}});
  return g;
}

std::vector<Tensor> runBlock(bool fuse, bool weightsAsOutput, std::int64_t t,
                             std::vector<std::string>* ops = nullptr, std::int64_t heads = 4,
                             bool matrixUnit = false) {
  Executor::Options options;
  options.fuse = fuse;
  const ml::ScopedMatrixUnit allowUnit(matrixUnit);
  Executor e(block(t, 64, heads, weightsAsOutput), "Block", options);
  if (ops) *ops = e.plannedOperators();
  std::mt19937 rng(5);
  Tensor x = random({1, t, 64}, rng);
  Tensor mask = Tensor::zeros(ElementType::float32, {t, t});
  for (std::int64_t i = 0; i < t; ++i)
    for (std::int64_t j = i + 1; j < t; ++j) mask.data<float>()[i * t + j] = -INFINITY;  // causal
  return e.run({x, mask});
}

// The largest |a - b| relative to |b|, with values below 0.1 in magnitude judged against 0.1 (float32
// rounding differences of reordered sums are absolute, not relative, near zero).
double maxRelativeError(const Tensor& a, const Tensor& b) {
  double worst = 0;
  for (std::int64_t i = 0; i < a.count(); ++i) {
    const double x = a.data<float>()[i], y = b.data<float>()[i];
    worst = std::max(worst, std::fabs(x - y) / std::max(0.1, std::fabs(y)));
  }
  return worst;
}

// An attention graph of T query rows against S positions, H heads of d, with its softmax weights also an
// output when asked.
using AttentionGraph = Graph (*)(std::int64_t t, std::int64_t s, std::int64_t heads, std::int64_t d,
                                 bool weightsAsOutput);

// Builds each case (T, S, H, d) with and without the weights as an output, runs it unfused and fused (nothing
// kept between runs; the fused graph at one and three threads) on the same random inputs and expects the
// results within `tolerance`. `checkPlan` looks at the fused graph's operators.
void expectFusedMatchesPlain(AttentionGraph build, const std::vector<std::array<std::int64_t, 4>>& cases,
                             unsigned seed, double tolerance,
                             const std::function<void(const std::vector<std::string>&, bool weightsAsOutput,
                                                      const std::string&)>& checkPlan) {
  for (const auto& c : cases)
    for (bool weightsAsOutput : {false, true}) {
      const std::int64_t t = c[0], s = c[1], heads = c[2], d = c[3];
      const std::string what = std::to_string(t) + " rows, " + std::to_string(s) + " positions, " +
                               std::to_string(heads) + " heads of " + std::to_string(d) +
                               (weightsAsOutput ? ", weights out" : "");
      Executor::Options on, off;
      on.memoizeInputSubgraphs = off.memoizeInputSubgraphs = false;
      off.fuse = false;
      const Graph g = build(t, s, heads, d, weightsAsOutput);
      Executor fused(g, "Fused", on), plain(g, "Plain", off);
      checkPlan(fused.plannedOperators(), weightsAsOutput, what);
      std::mt19937 rng(seed);
      std::vector<Tensor> in;
      for (const auto& input : g.inputs) in.push_back(random(*input.info.shape, rng));
      const auto want = plain.run(in);
      // The fused graph also with its products allowed on the matrix unit (where the processor has one).
      for (const bool unit : {false, true})
        for (std::size_t threads : {1u, 3u}) {
          ml::ScopedThreadLimit limit(threads);
          const ml::ScopedMatrixUnit allowUnit(unit);
          const auto got = fused.run(in);
          ASSERT_EQ(got.size(), want.size()) << what;
          for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].shape(), want[i].shape()) << what;
            EXPECT_LT(maxRelativeError(got[i], want[i]), tolerance)
                << what << ", output " << i << ", " << threads << " threads" << (unit ? ", matrix unit" : "");
          }
        }
    }
}

TEST(Fusion, FusedBlockMatchesTheUnfusedGraph) {
  // 150 positions: more than one row tile of the attention kernel, with a ragged last tile; 1 and 3: a
  // decoder step's few rows.
  for (std::int64_t t : {1, 3, 150}) {
    std::vector<std::string> ops;
    auto fused = runBlock(true, false, t, &ops);
    auto plain = runBlock(false, false, t);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.Attention"), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Transpose"), 0);  // every transpose folded into a product
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Erf"), 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.FusedMatMul"), 5);
    ASSERT_EQ(fused[0].shape(), plain[0].shape());
    EXPECT_LT(maxRelativeError(fused[0], plain[0]), 1e-4) << t;
  }
  // With the products allowed on the matrix unit (where the processor has one; a precision a little below
  // float32's): heads of 32, whose keys and values are split once for all the tiles of queries, over
  // ragged tiles.
  for (std::int64_t t : {150, 200}) {
    auto fused = runBlock(true, false, t, nullptr, 2, true);
    auto plain = runBlock(false, false, t, nullptr, 2, false);
    ASSERT_EQ(fused[0].shape(), plain[0].shape());
    EXPECT_LT(maxRelativeError(fused[0], plain[0]), 1e-3) << t << " rows, matrix unit";
  }
}

// Slices with constant bounds of a value whose shape is known: contiguous blocks are handed on in place,
// others copied; either way the results are the input's elements, later nodes never write into the caller's
// array through a block of it, and a second run follows the new contents.
TEST(Executor, SlicesOfKnownShapesMatchTheirElements) {
  struct Case {
    std::vector<std::int64_t> starts, ends, axes, steps;
  };
  const Case cases[] = {
      {{2}, {4}, {1}, {}},  // a layer's rows of a stacked cache: a block
      {{-2}, {std::numeric_limits<std::int64_t>::max()}, {1}, {}},  // clamped end
      {{1, 0}, {3, 2}, {1, 2}, {}},                                 // inner axis cut: copied
      {{0}, {6}, {1}, {2}},                                         // every other row: copied
      {{0, 5}, {1, 6}, {0, 1}, {}},                                 // one row
  };
  const Shape shape{1, 6, 4};
  Graph g;
  g.opsets[""] = 17;
  g.inputs.push_back({"cache", {ElementType::float32, shape}, {}});
  g.initializers["bias"] = Tensor::scalar<float>(ElementType::float32, 0.5f);
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const std::string n = std::to_string(c);
    g.initializers["starts" + n] = int64s(cases[c].starts);
    g.initializers["ends" + n] = int64s(cases[c].ends);
    g.initializers["axes" + n] = int64s(cases[c].axes);
    std::vector<std::string> in{"cache", "starts" + n, "ends" + n, "axes" + n};
    if (!cases[c].steps.empty()) {
      g.initializers["steps" + n] = int64s(cases[c].steps);
      in.push_back("steps" + n);
    }
    mltest::addNode(g, "Slice", in, "part" + n);
    // Even outputs are the slices plus 0.5 (an Add that may write in place), odd ones the slices as they are.
    if (c % 2 == 0) mltest::addNode(g, "Add", {"part" + n, "bias"}, "out" + n);
    g.outputs.push_back({c % 2 == 0 ? "out" + n : "part" + n, {ElementType::float32, std::nullopt}, {}});
  }
  Executor e(g, "Slices");
  std::mt19937 rng(4);
  for (int run = 0; run < 2; ++run) {
    const Tensor cache = random(shape, rng);
    const Tensor before = cache.clone();
    const auto outs = e.run({cache});
    for (std::size_t c = 0; c < std::size(cases); ++c) {
      // The expected elements, index by index.
      std::int64_t begin[3] = {0, 0, 0}, end[3] = {1, 6, 4}, step[3] = {1, 1, 1};
      for (std::size_t i = 0; i < cases[c].axes.size(); ++i) {
        const auto a = static_cast<std::size_t>(cases[c].axes[i]);
        const std::int64_t dim = shape[a];
        begin[a] = std::clamp<std::int64_t>(
            cases[c].starts[i] < 0 ? cases[c].starts[i] + dim : cases[c].starts[i], 0, dim);
        end[a] = std::clamp<std::int64_t>(cases[c].ends[i], 0, dim);
        if (!cases[c].steps.empty()) step[a] = cases[c].steps[i];
      }
      std::vector<float> want;
      for (std::int64_t i = begin[0]; i < end[0]; i += step[0])
        for (std::int64_t j = begin[1]; j < end[1]; j += step[1])
          for (std::int64_t k = begin[2]; k < end[2]; k += step[2])
            want.push_back(before.data<float>()[(i * 6 + j) * 4 + k] + (c % 2 == 0 ? 0.5f : 0.0f));
      ASSERT_EQ(outs[c].count(), static_cast<std::int64_t>(want.size())) << "case " << c;
      for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(outs[c].data<float>()[i], want[i]) << "case " << c << ", element " << i;
    }
    for (std::int64_t i = 0; i < cache.count(); ++i)
      ASSERT_EQ(cache.data<float>()[i], before.data<float>()[i]) << "the caller's array changed at " << i;
  }
}

TEST(Fusion, ObservableIntermediatesStayUnfused) {
  std::vector<std::string> ops;
  auto fused = runBlock(true, true, 40, &ops);
  auto plain = runBlock(false, true, 40);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.Attention"), 0);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Softmax"), 1);
  EXPECT_LT(maxRelativeError(fused[0], plain[0]), 1e-4);
  EXPECT_LT(maxRelativeError(fused[1], plain[1]), 1e-5);
  // Causal mask: the first row attends to itself only.
  EXPECT_FLOAT_EQ(fused[1].data<float>()[0], 1.0f);
  EXPECT_FLOAT_EQ(fused[1].data<float>()[1], 0.0f);
}

TEST(Executor, BuffersAreReusedAcrossRunsAndRunsAreIndependent) {
  Executor e(block(20, 64, 4, false), "Block");
  std::mt19937 rng(3);
  Tensor x = random({1, 20, 64}, rng);
  Tensor mask = Tensor::zeros(ElementType::float32, {20, 20});
  auto first = e.run({x, mask})[0].clone();
  // Concurrent runs on one executor give the same answer as a lone run.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int r = 0; r < 10; ++r)
        if (maxRelativeError(e.run({x, mask})[0], first) > 0) ++mismatches;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Wrong arity is refused.
  EXPECT_THROW(e.run({x}), ml::ModelError);
}

TEST(ThreadPool, CoversEveryIndexOnceAndPropagatesErrors) {
  auto& pool = ml::ThreadPool::shared();
  EXPECT_GE(pool.threadCount(), 1u);
  EXPECT_FALSE(ml::ThreadPool::setThreadCount(3));  // fixed once in use
  std::vector<std::atomic<int>> hits(10007);
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c)
    callers.emplace_back([&] {
      ml::parallelFor(10007, 7, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) hits[static_cast<std::size_t>(i)]++;
        // Nested loops finish too (the caller works on its own loop).
        ml::parallelFor(3, 1, [](std::int64_t, std::int64_t) {});
      });
    });
  for (auto& c : callers) c.join();
  for (auto& h : hits) ASSERT_EQ(h.load(), 3);
  EXPECT_THROW(ml::parallelFor(100, 1,
                               [](std::int64_t b, std::int64_t) {
                                 if (b >= 50) throw std::runtime_error("boom");
                               }),
               std::runtime_error);
  // A limit of one thread runs the body once, inline.
  ml::ScopedThreadLimit one(1);
  int calls = 0;
  const auto self = std::this_thread::get_id();
  ml::parallelFor(1000, 1, [&](std::int64_t b, std::int64_t e) {
    ++calls;
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 1000);
    EXPECT_EQ(std::this_thread::get_id(), self);
  });
  EXPECT_EQ(calls, 1);
}

// Work nested in a loop's chunks sees the limit of the thread that started the loop, on every thread that
// helps with it, so kernels inside split their work alike wherever they run; the helpers forget it after.
TEST(ThreadPool, ALimitReachesTheLoopsChunksOnEveryThread) {
  for (const std::size_t limit : {std::size_t{0}, std::size_t{2}}) {
    const ml::ScopedThreadLimit scoped(limit);
    std::mutex mutex;
    std::set<std::size_t> seen;
    ml::parallelFor(64, 1, [&](std::int64_t, std::int64_t) {
      std::lock_guard lock(mutex);
      seen.insert(ml::ScopedThreadLimit::current());
    });
    EXPECT_EQ(seen, std::set<std::size_t>{limit});
  }
  std::mutex mutex;
  std::set<std::size_t> after;
  ml::parallelFor(64, 1, [&](std::int64_t, std::int64_t) {
    std::lock_guard lock(mutex);
    after.insert(ml::ScopedThreadLimit::current());
  });
  EXPECT_EQ(after, std::set<std::size_t>{0});
}

// A limit another thread may change is read when each loop starts; the tighter of it and a scoped limit
// wins; the loop's chunks keep the value it started with, on every thread.
TEST(ThreadPool, ASharedLimitIsReadWhenEachLoopStarts) {
  struct Case {
    std::size_t shared, scoped, expected;
  };
  std::atomic<std::size_t> shared{0};
  {
    const ml::ScopedSharedThreadLimit scopedShared(shared);
    for (const Case c :
         {Case{2, 0, 2}, Case{3, 0, 3}, Case{0, 0, 0}, Case{3, 2, 2}, Case{2, 3, 2}, Case{1, 0, 1}}) {
      shared.store(c.shared);
      const ml::ScopedThreadLimit scoped(c.scoped);
      EXPECT_EQ(ml::ScopedThreadLimit::current(), c.expected) << c.shared << " " << c.scoped;
      std::mutex mutex;
      std::set<std::size_t> seen;
      std::set<std::thread::id> threads;
      ml::parallelFor(256, 1, [&](std::int64_t begin, std::int64_t) {
        if (begin == 0) shared.store(c.shared + 1);  // too late for this loop
        std::lock_guard lock(mutex);
        seen.insert(ml::ScopedThreadLimit::current());
        threads.insert(std::this_thread::get_id());
      });
      EXPECT_EQ(seen, std::set<std::size_t>{c.expected}) << c.shared << " " << c.scoped;
      if (c.expected) {
        EXPECT_LE(threads.size(), c.expected) << c.shared << " " << c.scoped;
      }
    }
  }
  EXPECT_EQ(ml::ScopedThreadLimit::current(), 0u);
}

}  // namespace

namespace {

// out = tok x relu(enc W): the relu(enc W) part depends on "enc" alone and is reused while "enc" repeats.
Graph crossGraph() {
  Graph g;
  g.opsets[""] = 17;
  std::mt19937 rng(2);
  g.initializers["W"] = random({8, 8}, rng);
  auto add = [&](std::string op, std::vector<std::string> in, std::string out) -> NodeInfo& {
    return mltest::addNode(g, std::move(op), std::move(in), std::move(out));
  };
  add("MatMul", {"enc", "W"}, "proj");
  add("Relu", {"proj"}, "k");
  add("MatMul", {"tok", "k"}, "out");
  g.inputs.push_back({"enc", {ElementType::float32, Shape{8, 8}}, {}});
  g.inputs.push_back({"tok", {ElementType::float32, Shape{1, 8}}, {}});
  g.outputs.push_back({"out", {ElementType::float32, Shape{1, 8}}, {}});
  return g;
}

TEST(Executor, ReusedInputSubgraphsFollowTheInputsContent) {
  Executor cached(crossGraph(), "Cross");
  Executor::Options off;
  off.memoizeInputSubgraphs = false;
  Executor plain(crossGraph(), "Cross", off);
  std::mt19937 rng(9);
  // The caller keeps one buffer for "enc" and rewrites it in place, as a decoder does between windows.
  Tensor enc = random({8, 8}, rng);
  for (int round = 0; round < 4; ++round) {
    if (round == 2)
      for (auto& v : enc.span<float>()) v = -v;  // same memory, new content
    Tensor tok = random({1, 8}, rng);
    auto a = cached.run({enc, tok})[0];
    auto b = plain.run({enc, tok})[0];
    ASSERT_EQ(maxRelativeError(a, b), 0.0) << "round " << round;
  }
}

}  // namespace

namespace {

// y = Reshape(x, [Shape(x)[0], -1]): the shape arithmetic folds away when x's shape is static.
Graph shapeGraph(std::int64_t firstDim) {
  Graph g;
  g.opsets[""] = 17;
  g.initializers["zero"] = int64s({0});
  g.initializers["minusOne"] = int64s({-1});
  auto add = [&](std::string op, std::vector<std::string> in, std::string out) -> NodeInfo& {
    return mltest::addNode(g, std::move(op), std::move(in), std::move(out));
  };
  add("Relu", {"x"}, "r");
  add("Shape", {"r"}, "shape");
  add("Gather", {"shape", "zero"}, "first");
  add("Concat", {"first", "minusOne"}, "target").attributes["axis"] = [] {
    Attribute a;
    a.type = Attribute::Type::int_;
    a.i = 0;
    return a;
  }();
  add("Reshape", {"r", "target"}, "y");
  g.inputs.push_back({"x", {ElementType::float32, Shape{firstDim, 3, 4}}, {}});
  g.outputs.push_back({"y", {ElementType::float32, std::nullopt}, {}});
  return g;
}

TEST(Executor, ShapeArithmeticOfStaticShapesFoldsAway) {
  Executor fixed(shapeGraph(2), "Shapes");
  auto ops = fixed.plannedOperators();
  EXPECT_EQ(ops, (std::vector<std::string>{"Relu", "Reshape"}));
  std::mt19937 rng(4);
  auto y = fixed.run({random({2, 3, 4}, rng)})[0];
  EXPECT_EQ(y.shape(), (Shape{2, 12}));
  // A declared shape is enforced, since the plan relies on it.
  EXPECT_THROW(fixed.run({random({3, 3, 4}, rng)}), ml::ModelError);
  // With a dynamic first dimension the arithmetic stays and follows the input.
  Executor dynamic(shapeGraph(-1), "Shapes");
  EXPECT_GT(dynamic.plannedOperators().size(), 2u);
  EXPECT_EQ(dynamic.run({random({5, 3, 4}, rng)})[0].shape(), (Shape{5, 12}));
}

}  // namespace

namespace {

// softmax(q k * 0.5 + mask) v with keys/values shared by all heads (their batch broadcasts) and a mask that
// widens the batch: shapes the tiled attention kernel hands to its step-by-step path.
Graph sharedKeyAttention() {
  Graph g;
  g.opsets[""] = 17;
  g.initializers["scale"] = Tensor::scalar<float>(ElementType::float32, 0.5f);
  auto add = [&](std::string op, std::vector<std::string> in, std::string out) -> NodeInfo& {
    return mltest::addNode(g, std::move(op), std::move(in), std::move(out));
  };
  add("MatMul", {"q", "k"}, "qk");
  add("Mul", {"qk", "scale"}, "scaled");
  add("Add", {"scaled", "mask"}, "masked");
  add("Softmax", {"masked"}, "w");
  add("MatMul", {"w", "v"}, "y");
  g.inputs.push_back({"q", {ElementType::float32, Shape{1, 3, 5, 8}}, {}});
  g.inputs.push_back({"k", {ElementType::float32, Shape{1, 1, 8, 7}}, {}});
  g.inputs.push_back({"v", {ElementType::float32, Shape{1, 1, 7, 4}}, {}});
  g.inputs.push_back({"mask", {ElementType::float32, Shape{2, 1, 5, 7}}, {}});
  g.outputs.push_back({"y", {ElementType::float32, Shape{2, 3, 5, 4}}, {}});
  return g;
}

TEST(Fusion, AttentionShapesOutsideTheTiledPathStayCorrect) {
  Executor fused(sharedKeyAttention(), "Shared");
  Executor::Options off;
  off.fuse = false;
  Executor plain(sharedKeyAttention(), "Shared", off);
  auto ops = fused.plannedOperators();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.Attention"), 1);
  std::mt19937 rng(8);
  std::vector<Tensor> in{random({1, 3, 5, 8}, rng), random({1, 1, 8, 7}, rng), random({1, 1, 7, 4}, rng),
                         random({2, 1, 5, 7}, rng)};
  auto a = fused.run(in)[0];
  auto b = plain.run(in)[0];
  ASSERT_EQ(a.shape(), (Shape{2, 3, 5, 4}));
  ASSERT_EQ(a.shape(), b.shape());
  EXPECT_LT(maxRelativeError(a, b), 1e-5);
}

}  // namespace

namespace {

// A decoder step's cross-attention as exported: a few query rows [1, T, H, d] against keys and values of all
// heads interleaved by position ([1, S, H, d], as the projections of the encoder output give them), heads
// split by Transposes, scale, softmax, heads merged. With the weights also an output (alignment heads) the
// chain stays unfused and the two products take the few-row path of plain products.
Graph crossAttentionStep(std::int64_t t, std::int64_t s, std::int64_t heads, std::int64_t d,
                         bool weightsAsOutput) {
  Graph g;
  g.opsets[""] = 17;
  g.initializers["scale"] = Tensor::scalar<float>(ElementType::float32, 0.125f);
  auto add = [&](std::string op, std::vector<std::string> in, std::string out) -> NodeInfo& {
    return mltest::addNode(g, std::move(op), std::move(in), std::move(out));
  };
  add("Transpose", {"q"}, "qh").attributes["perm"] = intsAttr({0, 2, 1, 3});
  add("Transpose", {"k"}, "kt").attributes["perm"] = intsAttr({0, 2, 3, 1});
  add("Transpose", {"v"}, "vh").attributes["perm"] = intsAttr({0, 2, 1, 3});
  add("MatMul", {"qh", "kt"}, "qk");
  add("Mul", {"qk", "scale"}, "scaled");
  add("Softmax", {"scaled"}, "w");
  add("MatMul", {"w", "vh"}, "o");
  add("Transpose", {"o"}, "y").attributes["perm"] = intsAttr({0, 2, 1, 3});
  g.inputs.push_back({"q", {ElementType::float32, Shape{1, t, heads, d}}, {}});
  g.inputs.push_back({"k", {ElementType::float32, Shape{1, s, heads, d}}, {}});
  g.inputs.push_back({"v", {ElementType::float32, Shape{1, s, heads, d}}, {}});
  g.outputs.push_back({"y", {ElementType::float32, Shape{1, t, heads, d}}, {}});
  if (weightsAsOutput) g.outputs.push_back({"w", {ElementType::float32, Shape{1, heads, t, s}}, {}});
  return g;
}

TEST(Fusion, FewRowCrossAttentionMatchesUnfusedAtOneAndThreeThreads) {
  // (T, S, H, d): a Whisper step (1 row, 1500 positions, 6 heads of 64), four rows large enough to be split
  // over threads, odd sizes.
  expectFusedMatchesPlain(
      crossAttentionStep,
      {{1, 1500, 6, 64}, {4, 1500, 8, 64}, {3, 37, 8, 64}, {1, 5, 3, 17}, {4, 129, 5, 33}, {2, 1, 1, 1}}, 17,
      1e-5, [](const std::vector<std::string>& ops, bool weightsAsOutput, const std::string& what) {
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.Attention"), weightsAsOutput ? 0 : 1) << what;
      });
}

}  // namespace

namespace {

// Transposes of float32, float16 and int64 values against index arithmetic, at one and three threads: the
// last two output dimensions swapped (copied in square tiles, edges not multiples of the tile), other
// permutations, and size-1 dimensions among them.
TEST(Executor, TransposesMatchIndexArithmeticAtOneAndThreeThreads) {
  struct Case {
    Shape shape;
    std::vector<std::int64_t> perm;
  };
  const Case cases[] = {
      {{1, 384, 224}, {0, 2, 1}},
      {{3, 300, 517}, {0, 2, 1}},
      {{17, 9}, {1, 0}},
      {{8, 8}, {1, 0}},
      {{7, 40}, {1, 0}},
      {{2, 5, 33, 19}, {0, 3, 1, 2}},
      {{4, 1, 23, 31}, {3, 1, 2, 0}},
      {{6, 10, 12}, {1, 0, 2}},
      {{1, 1500, 6, 64}, {0, 2, 3, 1}},
  };
  for (const Case& c : cases)
    for (ElementType type : {ElementType::float32, ElementType::float16, ElementType::int64}) {
      Graph g;
      g.opsets[""] = 17;
      mltest::addNode(g, "Transpose", {"x"}, "y").attributes["perm"] = intsAttr(c.perm);
      g.inputs.push_back({"x", {type, c.shape}, {}});
      g.outputs.push_back({"y", {type, std::nullopt}, {}});
      Executor::Options options;
      options.memoizeInputSubgraphs = false;
      Executor e(std::move(g), "Transpose", options);
      Tensor x(type, c.shape);
      const std::size_t size = elementByteSize(type);
      auto* bytes = static_cast<unsigned char*>(x.rawData());
      for (std::size_t i = 0; i < x.byteSize(); ++i)
        bytes[i] = static_cast<unsigned char>((i * 131 + i / size) % 251);
      std::vector<std::int64_t> inStrides(c.shape.size(), 1);
      for (std::size_t d = c.shape.size(); d-- > 1;) inStrides[d - 1] = inStrides[d] * c.shape[d];
      Shape outShape;
      for (auto p : c.perm) outShape.push_back(c.shape[static_cast<std::size_t>(p)]);
      for (std::size_t threads : {1u, 3u}) {
        ml::ScopedThreadLimit limit(threads);
        const Tensor y = e.run({x})[0];
        ASSERT_EQ(y.shape(), outShape);
        const auto* got = static_cast<const unsigned char*>(y.rawData());
        std::vector<std::int64_t> index(outShape.size(), 0);
        for (std::int64_t o = 0; o < y.count(); ++o) {
          std::int64_t rem = o, from = 0;
          for (std::size_t d = outShape.size(); d-- > 0;) {
            from += (rem % outShape[d]) * inStrides[static_cast<std::size_t>(c.perm[d])];
            rem /= outShape[d];
          }
          ASSERT_EQ(std::memcmp(got + static_cast<std::size_t>(o) * size,
                                bytes + static_cast<std::size_t>(from) * size, size),
                    0)
              << shapeString(c.shape) << " of " << elementTypeName(type) << " at " << o << ", " << threads
              << " threads";
        }
      }
    }
}

}  // namespace

namespace {

// A decoder's cross-attention as exported: the query from the decoder state x [1, T, W], keys and values
// projected from a long sequence a [1, S, W] (the encoder output), heads split by Reshape and Transposes,
// both operands scaled, softmax, heads merged. With the weights also an output (alignment heads) the chain
// is not fused into one attention node.
Graph projectedCrossAttention(std::int64_t t, std::int64_t s, std::int64_t heads, std::int64_t d,
                              bool weightsAsOutput) {
  const std::int64_t w = heads * d;
  Graph g;
  g.opsets[""] = 17;
  std::mt19937 rng(23);
  // Weights at the scale of trained ones (unit-variance projections of unit-variance inputs).
  const float scale = 1.0f / std::sqrt(static_cast<float>(w));
  for (const char* name : {"wq", "wk", "wv"}) g.initializers[name] = random({w, w}, rng, scale);
  for (const char* name : {"bq", "bv"}) g.initializers[name] = random({w}, rng, 0.3f);
  g.initializers["scale"] =
      Tensor::scalar<float>(ElementType::float32, std::pow(static_cast<float>(d), -0.25f));
  g.initializers["queryHeads"] = int64s({1, t, heads, d});
  g.initializers["heads"] = int64s({1, s, heads, d});
  g.initializers["merged"] = int64s({1, t, w});
  auto add = [&](std::string op, std::vector<std::string> in, std::string out) -> NodeInfo& {
    return mltest::addNode(g, std::move(op), std::move(in), std::move(out));
  };
  add("MatMul", {"x", "wq"}, "q0");
  add("Add", {"q0", "bq"}, "q1");
  add("Reshape", {"q1", "queryHeads"}, "q2");
  add("Transpose", {"q2"}, "q3").attributes["perm"] = intsAttr({0, 2, 1, 3});
  add("Mul", {"q3", "scale"}, "q");
  add("MatMul", {"a", "wk"}, "k0");
  add("Reshape", {"k0", "heads"}, "k1");
  add("Transpose", {"k1"}, "k2").attributes["perm"] = intsAttr({0, 2, 1, 3});
  add("Transpose", {"k2"}, "k3").attributes["perm"] = intsAttr({0, 1, 3, 2});
  add("Mul", {"k3", "scale"}, "k");
  add("MatMul", {"a", "wv"}, "v0");
  add("Add", {"v0", "bv"}, "v1");
  add("Reshape", {"v1", "heads"}, "v2");
  add("Transpose", {"v2"}, "v").attributes["perm"] = intsAttr({0, 2, 1, 3});
  add("MatMul", {"q", "k"}, "scores");
  add("Softmax", {"scores"}, "weights");
  add("MatMul", {"weights", "v"}, "o");
  add("Transpose", {"o"}, "o1").attributes["perm"] = intsAttr({0, 2, 1, 3});
  add("Reshape", {"o1", "merged"}, "y");
  g.inputs.push_back({"x", {ElementType::float32, Shape{1, t, w}}, {}});
  g.inputs.push_back({"a", {ElementType::float32, Shape{1, s, w}}, {}});
  g.outputs.push_back({"y", {ElementType::float32, Shape{1, t, w}}, {}});
  if (weightsAsOutput) g.outputs.push_back({"weights", {ElementType::float32, Shape{1, heads, t, s}}, {}});
  return g;
}

TEST(Fusion, ProjectedCrossAttentionMatchesTheProjectionsAtOneAndThreeThreads) {
  // (T, S, H, d): a Whisper-tiny step, a few rows, odd sizes.
  expectFusedMatchesPlain(
      projectedCrossAttention, {{1, 1500, 6, 64}, {3, 200, 8, 16}, {1, 7, 3, 5}, {4, 33, 1, 9}}, 29, 1e-4,
      [](const std::vector<std::string>& ops, bool, const std::string& what) {
        // The sequence's projections are gone: the one product left is the query's.
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.ProjectedAttention"), 1) << what;
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.FusedMatMul") +
                      std::count(ops.begin(), ops.end(), "MatMul"),
                  1)
            << what;
      });
}

// Self-attention has as many query rows as positions: carrying every row back through the key weights would
// cost more than the projections it saves, so the projections stay.
TEST(Fusion, SelfAttentionKeepsItsProjections) {
  Graph g = projectedCrossAttention(12, 12, 2, 4, false);
  g.nodes.front().inputs[0] = "a";  // the query read from the sequence itself
  g.inputs.erase(g.inputs.begin());
  Executor::Options on;
  on.memoizeInputSubgraphs = false;
  Executor fused(std::move(g), "Self", on);
  const auto ops = fused.plannedOperators();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.ProjectedAttention"), 0);

  // A later decoder layer's query is computed from the sequence too (through the layers before it), but
  // projected from the decoder's own state: that is still cross-attention, rewritten.
  Graph layered = projectedCrossAttention(1, 12, 2, 4, false);
  layered.inputs.erase(layered.inputs.begin());
  mltest::addNode(layered, "ReduceMean", {"a"}, "x").attributes["axes"] = intsAttr({1});
  Executor cross(std::move(layered), "Layered", on);
  const auto crossOps = cross.plannedOperators();
  EXPECT_EQ(std::count(crossOps.begin(), crossOps.end(), "tonwick.ProjectedAttention"), 1);
}

// The parts of a decoder that depend on the sequence alone (here its transpose from the encoder's layout,
// [1, W, S] in float16) are kept between steps when a projected attention reads them, and a step with kept
// parts gives the same bits. The sequence stays in float16: the attention widens it as it reads it.
TEST(Fusion, ProjectedCrossAttentionKeepsItsPreparedSequence) {
  Graph g = projectedCrossAttention(1, 40, 2, 8, false);
  g.inputs[1] = {"a16", {ElementType::float16, Shape{1, 16, 40}}, {}};
  Graph front;
  mltest::addNode(front, "Cast", {"a16"}, "aByDimension").attributes["to"] =
      mltest::integer(static_cast<std::int64_t>(ElementType::float32));
  mltest::addNode(front, "Transpose", {"aByDimension"}, "a").attributes["perm"] = intsAttr({0, 2, 1});
  g.nodes.insert(g.nodes.begin(), front.nodes.begin(), front.nodes.end());
  Executor::Options plainOptions;
  plainOptions.memoizeInputSubgraphs = false;
  Executor kept(g, "Kept"), plain(g, "Plain", plainOptions);
  const auto ops = kept.plannedOperators();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Cast"), 0);
  std::mt19937 rng(31);
  Tensor a16(ElementType::float16, {1, 16, 40});
  const Tensor a32 = random({1, 16, 40}, rng);
  for (std::int64_t i = 0; i < a32.count(); ++i)
    a16.data<std::uint16_t>()[i] = ml::floatToHalf(a32.data<float>()[i]);
  for (int step = 0; step < 4; ++step) {
    const std::vector<Tensor> in{random({1, 1, 16}, rng), a16};
    const auto a = kept.run(in)[0], b = plain.run(in)[0];
    ASSERT_EQ(std::memcmp(a.rawData(), b.rawData(), a.byteSize()), 0) << "step " << step;
  }
  EXPECT_GT(kept.memoStatistics().reused, 0u);
}

}  // namespace

namespace {

// A projected attention node given half-precision operands computes in float32 and answers in half
// precision: the float32 node's results, rounded.
TEST(Fusion, ProjectedAttentionTakesHalfPrecisionOperands) {
  auto graph = [](ElementType type) {
    Graph g;
    g.opsets[""] = 17;
    g.opsets["tonwick"] = 1;
    std::mt19937 rng(37);
    g.initializers["wk"] = random({12, 12}, rng, 0.3f);
    g.initializers["wv"] = random({12, 12}, rng, 0.3f);
    g.initializers["bv"] = random({12}, rng, 0.3f);
    NodeInfo& n = mltest::addNode(g, "ProjectedAttention", {"q", "a", "wk", "wv", "bv"}, "y");
    n.domain = "tonwick";
    n.outputs.push_back("w");
    n.attributes["heads"] = [] {
      Attribute a;
      a.type = Attribute::Type::int_;
      a.i = 3;
      return a;
    }();
    n.attributes["permQ"] = intsAttr({0, 2, 1, 3});
    g.inputs.push_back({"q", {type, Shape{1, 2, 3, 4}}, {}});
    g.inputs.push_back({"a", {type, Shape{1, 9, 12}}, {}});
    g.outputs.push_back({"y", {type, std::nullopt}, {}});
    g.outputs.push_back({"w", {type, std::nullopt}, {}});
    return g;
  };
  std::mt19937 rng(41);
  Tensor q = random({1, 2, 3, 4}, rng), a = random({1, 9, 12}, rng);
  // Rounds t to half precision in place and gives the halves.
  auto halve = [](Tensor& t) {
    Tensor h(ElementType::float16, t.shape());
    for (std::int64_t i = 0; i < t.count(); ++i) {
      h.data<std::uint16_t>()[i] = ml::floatToHalf(t.data<float>()[i]);
      t.data<float>()[i] = ml::halfToFloat(h.data<std::uint16_t>()[i]);
    }
    return h;
  };
  const Tensor q16 = halve(q), a16 = halve(a);
  Executor full(graph(ElementType::float32), "Full"), half(graph(ElementType::float16), "Half");
  const auto want = full.run({q, a});
  const auto got = half.run({q16, a16});
  ASSERT_EQ(want.size(), 2u);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(got[i].type(), ElementType::float16);
    ASSERT_EQ(got[i].shape(), want[i].shape());
    for (std::int64_t k = 0; k < got[i].count(); ++k)
      ASSERT_NEAR(ml::halfToFloat(got[i].data<std::uint16_t>()[k]), want[i].data<float>()[k],
                  1e-3 * (1 + std::fabs(want[i].data<float>()[k])))
          << "output " << i << " at " << k;
  }
}

// Float16 projection weights are read as they are stored, widened in registers: the bits of the same weights
// in float32, with A in either type, at every head count the kernels group differently.
TEST(Fusion, ProjectedAttentionReadsHalfPrecisionWeightsAsStored) {
  for (std::int64_t heads : {1, 3, 6, 8, 9}) {
    const std::int64_t d = 5, w = heads * d;
    std::mt19937 rng(43);
    Tensor wk = random({w, w}, rng, 0.3f), wv = random({w, w}, rng, 0.3f), bv = random({w}, rng, 0.3f);
    Tensor wk16(ElementType::float16, wk.shape()), wv16(ElementType::float16, wv.shape());
    for (auto [wide, narrow] : {std::pair{&wk, &wk16}, std::pair{&wv, &wv16}})
      for (std::int64_t i = 0; i < wide->count(); ++i) {
        narrow->data<std::uint16_t>()[i] = ml::floatToHalf(wide->data<float>()[i]);
        wide->data<float>()[i] = ml::halfToFloat(narrow->data<std::uint16_t>()[i]);
      }
    auto graph = [&](const Tensor& k, const Tensor& v) {
      Graph g;
      g.opsets[""] = 17;
      g.opsets["tonwick"] = 1;
      g.initializers["wk"] = k;
      g.initializers["wv"] = v;
      g.initializers["bv"] = bv;
      NodeInfo& n = mltest::addNode(g, "ProjectedAttention", {"q", "a", "wk", "wv", "bv"}, "y");
      n.domain = "tonwick";
      n.attributes["heads"] = mltest::integer(heads);
      g.inputs.push_back({"q", {ElementType::float32, Shape{1, heads, 2, d}}, {}});
      g.inputs.push_back({"a", {ElementType::float32, Shape{1, 70, w}}, {}});
      g.outputs.push_back({"y", {ElementType::float32, std::nullopt}, {}});
      return g;
    };
    Executor wide(graph(wk, wv), "Wide"), narrow(graph(wk16, wv16), "Narrow");
    const std::vector<Tensor> in{random({1, heads, 2, d}, rng), random({1, 70, w}, rng)};
    const Tensor want = wide.run(in)[0], got = narrow.run(in)[0];
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_EQ(std::memcmp(got.rawData(), want.rawData(), want.byteSize()), 0) << heads << " heads";
  }
}

}  // namespace

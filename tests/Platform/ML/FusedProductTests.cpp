#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;

namespace {

// Whisper's attention: Q and K^T each scaled by d^-1/4 before their product, V after the softmax.
// `scaleShape` is the shape of the scale constant; `scaledKeysOut` also returns the scaled keys.
Graph scaledAttention(Shape scaleShape, bool scaledKeysOut) {
  Graph g;
  g.opsets[""] = 17;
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
  Tensor scale(ElementType::float32, scaleShape);
  for (auto& v : scale.span<float>()) v = 0.42f;
  g.initializers["scale"] = scale;
  auto& kt = node("Transpose", {"k"});
  Attribute perm;
  perm.type = Attribute::Type::ints;
  perm.ints = {0, 1, 3, 2};
  kt.attributes["perm"] = perm;
  const std::string keys = node("Mul", {kt.outputs[0], "scale"}).outputs[0];
  const std::string queries = node("Mul", {"scale", "q"}).outputs[0];
  const std::string probs = node("Softmax", {node("MatMul", {queries, keys}).outputs[0]}).outputs[0];
  node("MatMul", {probs, "v"}).outputs[0] = "y";
  const ValueInfo info{ElementType::float32, Shape{1, 2, 37, 8}};
  for (const char* name : {"q", "k", "v"}) g.inputs.push_back({name, info, {}});
  g.outputs.push_back({"y", info, {}});
  if (scaledKeysOut) g.outputs.push_back({keys, {ElementType::float32, Shape{1, 2, 8, 37}}, {}});
  return g;
}

TEST(Fusion, ScalarScalesOfProductOperandsFoldIntoTheProduct) {
  struct Case {
    Shape scaleShape;
    bool scaledKeysOut;
    int mulsLeft;
  };
  // A scalar (or [1]) scale folds; a constant of higher rank (it could widen the operand) or a scaled operand
  // that is also an output stays.
  for (const Case& c :
       {Case{{}, false, 0}, Case{{1}, false, 0}, Case{{1, 1, 1, 1}, false, 2}, Case{{}, true, 1}}) {
    std::mt19937 rng(4);
    std::normal_distribution<float> dist(0, 1);
    std::vector<Tensor> inputs;
    for (int i = 0; i < 3; ++i) {
      Tensor t(ElementType::float32, {1, 2, 37, 8});
      for (auto& v : t.span<float>()) v = dist(rng);
      inputs.push_back(t);
    }
    Executor fused(scaledAttention(c.scaleShape, c.scaledKeysOut), "Scaled");
    Executor::Options off;
    off.fuse = false;
    Executor plain(scaledAttention(c.scaleShape, c.scaledKeysOut), "Scaled", off);
    const auto ops = fused.plannedOperators();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Mul"), c.mulsLeft) << c.scaleShape.size();
    if (c.mulsLeft == 0) {
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "Transpose"), 0);
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.Attention"), 1);
    }
    const auto a = fused.run(inputs), b = plain.run(inputs);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t o = 0; o < a.size(); ++o) {
      ASSERT_EQ(a[o].shape(), b[o].shape());
      for (std::int64_t i = 0; i < a[o].count(); ++i)
        ASSERT_NEAR(a[o].data<float>()[i], b[o].data<float>()[i],
                    1e-5f * (1 + std::fabs(b[o].data<float>()[i])));
    }
  }
}

}  // namespace

namespace {

// x [1, 250, 200] times a weight ([200, 130], or [130, 200] through a Transpose), + bias, then Relu (or not),
// then + r (an input of shape `residual`, when given).
Graph linearRelu(bool transposedWeight, bool relu = true, Shape residual = {}) {
  Graph g;
  g.opsets[""] = 17;
  std::mt19937 rng(8);
  std::normal_distribution<float> dist(0, 0.1f);
  Tensor w(ElementType::float32, transposedWeight ? Shape{130, 200} : Shape{200, 130}),
      b(ElementType::float32, {130});
  for (auto& v : w.span<float>()) v = dist(rng);
  for (auto& v : b.span<float>()) v = dist(rng);
  g.initializers["w"] = w;
  g.initializers["b"] = b;
  auto node = [&](std::string op, std::vector<std::string> in, std::string out) -> NodeInfo& {
    NodeInfo n;
    n.opType = std::move(op);
    n.name = out + "_node";
    n.opset = 17;
    n.inputs = std::move(in);
    n.outputs = {std::move(out)};
    g.nodes.push_back(std::move(n));
    return g.nodes.back();
  };
  std::string weight = "w";
  if (transposedWeight) {
    Attribute perm;
    perm.type = Attribute::Type::ints;
    perm.ints = {1, 0};
    node("Transpose", {"w"}, "wt").attributes["perm"] = perm;
    weight = "wt";
  }
  node("MatMul", {"x", weight}, "xw");
  node("Add", {"xw", "b"}, "xwb");
  const std::string last = residual.empty() ? "y" : "h";
  if (relu)
    node("Relu", {"xwb"}, last);
  else
    g.nodes.back().outputs[0] = last;
  g.inputs.push_back({"x", {ElementType::float32, Shape{1, 250, 200}}, {}});
  Shape out{1, 250, 130};
  if (!residual.empty()) {
    node("Add", {"r", "h"}, "y");
    g.inputs.push_back({"r", {ElementType::float32, residual}, {}});
    if (residual.size() == 3 && residual[0] > 1) out[0] = residual[0];
  }
  g.outputs.push_back({"y", {ElementType::float32, out}, {}});
  return g;
}

// On several threads a big product packs its weight once and shares it (own kernel); on one thread it goes
// to OpenBLAS. Both must agree with the unfused graph, for a weight read directly and through a transpose.
TEST(Fusion, ProductsSharedAcrossThreadsMatchOneThread) {
  std::mt19937 rng(2);
  std::normal_distribution<float> dist(0, 1);
  Tensor x(ElementType::float32, {1, 250, 200});
  for (auto& v : x.span<float>()) v = dist(rng);
  for (bool transposed : {false, true}) {
    Executor fused(linearRelu(transposed), "Linear");
    Executor::Options off;
    off.fuse = false;
    Executor plain(linearRelu(transposed), "Linear", off);
    const auto ops = fused.plannedOperators();
    ASSERT_EQ(ops, std::vector<std::string>{"tonwick.FusedMatMul"});
    Tensor reference = plain.run({x})[0];
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
      ml::ScopedThreadLimit limit(threads);
      Tensor y = fused.run({x})[0];
      ASSERT_EQ(y.shape(), reference.shape());
      for (std::int64_t i = 0; i < y.count(); ++i)
        ASSERT_NEAR(y.data<float>()[i], reference.data<float>()[i], 1e-5f)
            << transposed << " " << threads << " at " << i;
    }
  }
}

// A residual Add after a product is done by the product: directly when the addend has the result's shape
// (OpenBLAS on one thread, the shared kernel on several), after it when the addend broadcasts or widens the
// result, and not at all when an activation comes between.
TEST(Fusion, ResidualAddsFoldIntoProducts) {
  struct Case {
    Shape residual;
    bool relu;
    std::vector<std::string> ops;
  };
  const Case cases[] = {{{1, 250, 130}, false, {"tonwick.FusedMatMul"}},
                        {{250, 130}, false, {"tonwick.FusedMatMul"}},
                        {{2, 250, 130}, false, {"tonwick.FusedMatMul"}},
                        {{1, 250, 130}, true, {"tonwick.FusedMatMul", "Add"}}};
  std::mt19937 rng(6);
  std::normal_distribution<float> dist(0, 1);
  Tensor x(ElementType::float32, {1, 250, 200});
  for (auto& v : x.span<float>()) v = dist(rng);
  for (const Case& c : cases) {
    Tensor r(ElementType::float32, c.residual);
    for (auto& v : r.span<float>()) v = dist(rng);
    Executor fused(linearRelu(false, c.relu, c.residual), "Residual");
    Executor::Options off;
    off.fuse = false;
    Executor plain(linearRelu(false, c.relu, c.residual), "Residual", off);
    EXPECT_EQ(fused.plannedOperators(), c.ops) << c.residual.size() << c.relu;
    Tensor reference = plain.run({x, r})[0];
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
      ml::ScopedThreadLimit limit(threads);
      Tensor y = fused.run({x, r})[0];
      ASSERT_EQ(y.shape(), reference.shape());
      for (std::int64_t i = 0; i < y.count(); ++i)
        ASSERT_NEAR(y.data<float>()[i], reference.data<float>()[i], 1e-5f)
            << c.residual.size() << " " << threads << " at " << i;
    }
  }
}

}  // namespace

namespace {

// x W + b, scaled by a constant (Mul or Div), then a residual added: a feed-forward half-step.
Graph scaledLinear(const char* scaleOp, float scale, bool relu, bool residual) {
  Graph g;
  g.opsets[""] = 17;
  std::mt19937 rng(8);
  std::normal_distribution<float> dist(0, 1);
  Tensor w(ElementType::float32, {200, 130}), b(ElementType::float32, {130}), s(ElementType::float32, {});
  for (auto& v : w.span<float>()) v = dist(rng);
  for (auto& v : b.span<float>()) v = dist(rng);
  s.data<float>()[0] = scale;
  g.initializers["w"] = w;
  g.initializers["b"] = b;
  g.initializers["s"] = s;
  const auto node = [&](const char* op, std::vector<std::string> in, const char* out) {
    mltest::addNode(g, op, std::move(in), out);
  };
  node("MatMul", {"x", "w"}, "xw");
  node("Add", {"b", "xw"}, "xwb");
  if (relu) node("Relu", {"xwb"}, "xwbr");
  node(scaleOp, {relu ? "xwbr" : "xwb", "s"}, residual ? "h" : "y");
  const ValueInfo out{ElementType::float32, Shape{1, 250, 130}};
  g.inputs.push_back({"x", {ElementType::float32, Shape{1, 250, 200}}, {}});
  if (residual) {
    node("Add", {"r", "h"}, "y");
    g.inputs.push_back({"r", out, {}});
  }
  g.outputs.push_back({"y", out, {}});
  return g;
}

// A scale after the bias folds into the product (the bias scaled with it), and the residual Add behind it
// then folds as well; not across an activation.
TEST(Fusion, ScalesAfterABiasFoldIntoTheProduct) {
  struct Case {
    const char* op;
    float scale;
    bool relu, residual;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"Mul", 0.5f, false, true, {"tonwick.FusedMatMul"}},
      {"Div", 3.0f, false, false, {"tonwick.FusedMatMul"}},
      {"Mul", -1.7f, false, false, {"tonwick.FusedMatMul"}},
      {"Mul", 0.5f, true, true, {"tonwick.FusedMatMul", "Mul", "Add"}},
  };
  std::mt19937 rng(9);
  std::normal_distribution<float> dist(0, 1);
  Tensor x(ElementType::float32, {1, 250, 200}), r(ElementType::float32, {1, 250, 130});
  for (auto& v : x.span<float>()) v = dist(rng);
  for (auto& v : r.span<float>()) v = dist(rng);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.scale) + (c.relu ? " relu" : ""));
    Executor fused(scaledLinear(c.op, c.scale, c.relu, c.residual), "Scaled");
    Executor::Options off;
    off.fuse = false;
    Executor plain(scaledLinear(c.op, c.scale, c.relu, c.residual), "Scaled", off);
    EXPECT_EQ(fused.plannedOperators(), c.ops);
    std::vector<Tensor> inputs{x};
    if (c.residual) inputs.push_back(r);
    const Tensor reference = plain.run(inputs)[0];
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
      ml::ScopedThreadLimit limit(threads);
      const Tensor y = fused.run(inputs)[0];
      ASSERT_EQ(y.shape(), reference.shape());
      for (std::int64_t i = 0; i < y.count(); ++i)
        ASSERT_NEAR(y.data<float>()[i], reference.data<float>()[i],
                    1e-4f * (1 + std::abs(reference.data<float>()[i])))
            << threads << " threads at " << i;
    }
  }
}

}  // namespace

namespace {

Tensor int64s(std::vector<std::int64_t> values) {
  Tensor t(ElementType::int64, {static_cast<std::int64_t>(values.size())});
  std::copy(values.begin(), values.end(), t.data<std::int64_t>());
  return t;
}

// Relative-position attention of a conformer: content scores Q K plus position scores Q P shifted by one
// per row (pad, reshape, slice, reshape, slice), summed, scaled, softmax, times V, heads merged.
Graph relativeAttention(const char* scaleOp, float scale, bool positionScoresOut) {
  constexpr std::int64_t heads = 2, t = 12, d = 8;
  Graph g;
  g.opsets[""] = 17;
  Tensor s(ElementType::float32, {});
  s.data<float>()[0] = scale;
  g.initializers["s"] = s;
  g.initializers["pads"] = int64s({0, 0, 0, 1, 0, 0, 0, 0});
  g.initializers["tall"] = int64s({1, heads, 2 * t, t});
  g.initializers["wide"] = int64s({1, heads, t, 2 * t - 1});
  g.initializers["one"] = int64s({1});
  g.initializers["zero"] = int64s({0});
  g.initializers["end"] = int64s({1 << 30});
  g.initializers["t"] = int64s({t});
  g.initializers["axis2"] = int64s({2});
  g.initializers["axis3"] = int64s({3});
  using mltest::addNode;
  addNode(g, "MatMul", {"q", "k"}, "content");
  addNode(g, "MatMul", {"q", "p"}, "position");
  addNode(g, "Pad", {"position", "pads"}, "padded");
  addNode(g, "Reshape", {"padded", "tall"}, "tall_scores");
  addNode(g, "Slice", {"tall_scores", "one", "end", "axis2"}, "dropped");
  addNode(g, "Reshape", {"dropped", "wide"}, "wide_scores");
  addNode(g, "Slice", {"wide_scores", "zero", "t", "axis3"}, "shifted");
  addNode(g, "Add", {"content", "shifted"}, "sum");
  addNode(g, scaleOp, {"sum", "s"}, "scaled");
  addNode(g, "Softmax", {"scaled"}, "weights");
  addNode(g, "MatMul", {"weights", "v"}, "heads");
  Attribute perm;
  perm.type = Attribute::Type::ints;
  perm.ints = {0, 2, 1, 3};
  addNode(g, "Transpose", {"heads"}, "y").attributes["perm"] = perm;
  g.inputs.push_back({"q", {ElementType::float32, Shape{1, heads, t, d}}, {}});
  g.inputs.push_back({"k", {ElementType::float32, Shape{1, heads, d, t}}, {}});
  g.inputs.push_back({"p", {ElementType::float32, Shape{1, heads, d, 2 * t - 1}}, {}});
  g.inputs.push_back({"v", {ElementType::float32, Shape{1, heads, t, d}}, {}});
  g.outputs.push_back({"y", {ElementType::float32, Shape{1, t, heads, d}}, {}});
  if (positionScoresOut)
    g.outputs.push_back({"position", {ElementType::float32, Shape{1, heads, t, 2 * t - 1}}, {}});
  return g;
}

// The scale of the summed scores goes into both products, and the whole becomes one attention with the
// shifted position scores as its mask; not when the position scores are wanted elsewhere as well.
TEST(Fusion, ScaledSumsOfScoresBecomeAttentionWithAMask) {
  struct Case {
    const char* op;
    float scale;
    bool positionScoresOut;
    bool fused;
  };
  const Case cases[] = {
      {"Div", 2.83f, false, true}, {"Mul", 0.35f, false, true}, {"Div", 2.83f, true, false}};
  std::mt19937 rng(10);
  std::normal_distribution<float> dist(0, 1);
  std::vector<Tensor> inputs;
  for (Shape shape : {Shape{1, 2, 12, 8}, Shape{1, 2, 8, 12}, Shape{1, 2, 8, 23}, Shape{1, 2, 12, 8}}) {
    Tensor x(ElementType::float32, shape);
    for (auto& v : x.span<float>()) v = dist(rng);
    inputs.push_back(x);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.positionScoresOut ? " with the position scores out" : ""));
    Executor fused(relativeAttention(c.op, c.scale, c.positionScoresOut), "Relative");
    Executor::Options off;
    off.fuse = false;
    Executor plain(relativeAttention(c.op, c.scale, c.positionScoresOut), "Relative", off);
    const auto ops = fused.plannedOperators();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.Attention"), c.fused ? 1 : 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), c.op), c.fused ? 0 : 1);
    const auto reference = plain.run(inputs);
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
      ml::ScopedThreadLimit limit(threads);
      const auto y = fused.run(inputs);
      ASSERT_EQ(y.size(), reference.size());
      for (std::size_t o = 0; o < y.size(); ++o) {
        ASSERT_EQ(y[o].shape(), reference[o].shape());
        for (std::int64_t i = 0; i < y[o].count(); ++i)
          ASSERT_NEAR(y[o].data<float>()[i], reference[o].data<float>()[i], 1e-5f)
              << "output " << o << ", " << threads << " threads at " << i;
      }
    }
  }
}

}  // namespace

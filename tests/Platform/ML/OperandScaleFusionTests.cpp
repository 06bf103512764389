/*
 * Checks that a constant scale multiplying both operands of an attention product folds into the
 * product when fusion is on, and that fused and unfused runs agree. scaledAttention builds the
 * graph node by node: K is transposed, K and Q are each multiplied by the scale, and the result
 * flows through MatMul, Softmax and a second MatMul with V. Each case builds the graph twice, once
 * for an executor with default options and once with fusion off. It counts the Mul nodes left in
 * the fused plan, then compares every output of the two executors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "Platform/ML/Onnx/Executor.hpp"

using namespace ml::onnx;

namespace {

// Whisper's attention: Q and K^T each scaled by d^-1/4 before their product, V after the softmax.
// `scaleShape` is the shape of the scale constant; `scaledKeysOut` also returns the scaled keys.
Graph scaledAttention(Shape scaleShape, bool scaledKeysOut) {
  Graph g;
  g.opsets[""] = 17;
  int counter = 0;
  // Each node is named by its op type and a running counter, and its single output is that name
  // plus ":0".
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
  // Every element is 0.42, so the scale is uniform whatever scaleShape is.
  for (auto& v : scale.span<float>()) v = 0.42f;
  g.initializers["scale"] = scale;
  auto& kt = node("Transpose", {"k"});
  Attribute perm;
  perm.type = Attribute::Type::ints;
  // The permutation swaps the last two axes, so k [1, 2, 37, 8] becomes [1, 2, 8, 37].
  perm.ints = {0, 1, 3, 2};
  kt.attributes["perm"] = perm;
  const std::string keys = node("Mul", {kt.outputs[0], "scale"}).outputs[0];
  // The scale is the first Mul operand here but the second one for the keys, so both operand
  // orders are covered.
  const std::string queries = node("Mul", {"scale", "q"}).outputs[0];
  const std::string probs = node("Softmax", {node("MatMul", {queries, keys}).outputs[0]}).outputs[0];
  // Renaming the last product's output to "y" makes it the graph output.
  node("MatMul", {probs, "v"}).outputs[0] = "y";
  const ValueInfo info{ElementType::float32, Shape{1, 2, 37, 8}};
  for (const char* name : {"q", "k", "v"}) g.inputs.push_back({name, info, {}});
  g.outputs.push_back({"y", info, {}});
  // Observing the scaled keys gives their Mul a consumer outside the product.
  if (scaledKeysOut) g.outputs.push_back({keys, {ElementType::float32, Shape{1, 2, 8, 37}}, {}});
  return g;
}

TEST(Fusion, ScalarScalesOfProductOperandsFoldIntoTheProduct) {
  struct Case {
    Shape scaleShape;
    bool scaledKeysOut;
    int mulsLeft;
  };
  // A scalar (or [1]) scale folds; a constant of higher rank (it could widen the operand) or a scaled operand that is also an output stays.
  for (const Case& c : {Case{{}, false, 0}, Case{{1}, false, 0}, Case{{1, 1, 1, 1}, false, 2}, Case{{}, true, 1}}) {
    // Reseeded for each case, so every case draws the same q, k and v.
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
    // With fusion off, this executor is the reference.
    Executor plain(scaledAttention(c.scaleShape, c.scaledKeysOut), "Scaled", off);
    const auto ops = fused.plannedOperators();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Mul"), c.mulsLeft) << c.scaleShape.size();
    if (c.mulsLeft == 0) {
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "Transpose"), 0);
      // When both scales fold, the transpose is absorbed too and the product runs as one attention
      // node.
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.Attention"), 1);
    }
    const auto a = fused.run(inputs), b = plain.run(inputs);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t o = 0; o < a.size(); ++o) {
      ASSERT_EQ(a[o].shape(), b[o].shape());
      // The tolerance is relative: 1e-5 times (1 + |reference|).
      for (std::int64_t i = 0; i < a[o].count(); ++i)
        ASSERT_NEAR(a[o].data<float>()[i], b[o].data<float>()[i], 1e-5f * (1 + std::fabs(b[o].data<float>()[i])));
    }
  }
}

}  // namespace

// Sigmoid gates (SiLU, GLU) fused by the executor, and element-wise kernels split over threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;
using mltest::addNode;

namespace {

// The fixed seed makes the fused and unfused executors see identical values. A normal distribution
// with a default spread of 4 reaches well into both flat ends of the sigmoid.
Tensor randomTensor(Shape shape, std::uint32_t seed, float spread = 4.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0, spread);
  Tensor t(ElementType::float32, std::move(shape));
  for (auto& v : t.span<float>()) v = dist(rng);
  return t;
}

// The tolerance grows with the reference value: for b = 10 the allowed gap is 2e-6 * 11 = 2.2e-5.
// ASSERT stops at the first mismatch.
void expectClose(const Tensor& a, const Tensor& b, const std::string& what) {
  ASSERT_EQ(a.shape(), b.shape()) << what;
  for (std::int64_t i = 0; i < a.count(); ++i)
    ASSERT_NEAR(a.data<float>()[i], b.data<float>()[i], 2e-6f * (1 + std::fabs(b.data<float>()[i])))
        << what << " at " << i;
}

enum class Gate { siluOfProduct, siluOfProductUsedTwice, glu, siluOfInput, broadcastGate };

// The graphs the conformer's feed-forward and convolution modules export, and two that must not fuse
// completely.
Graph gateGraph(Gate gate) {
  Graph g;
  g.opsets[""] = 17;
  const Shape x{1, 40, 48};
  g.inputs.push_back({"x", {ElementType::float32, x}, {}});
  Shape out = x;
  switch (gate) {
    // Both product cases build the same MatMul, Add and SiLU chain and differ only in whether "h"
    // is also exported.
    case Gate::siluOfProduct:
    case Gate::siluOfProductUsedTwice: {
      // The small spread of 0.2 keeps the product's values moderate for the 48-term sums.
      g.initializers["w"] = randomTensor({48, 64}, 3, 0.2f);
      g.initializers["b"] = randomTensor({64}, 4, 0.2f);
      addNode(g, "MatMul", {"x", "w"}, "xw");
      addNode(g, "Add", {"xw", "b"}, "h");
      addNode(g, "Sigmoid", {"h"}, "s");
      addNode(g, "Mul", {"h", "s"}, "y");
      out = {1, 40, 64};
      // Exporting "h" forces the biased product to be materialized, so the sigmoid gate cannot be
      // absorbed into the product.
      if (gate == Gate::siluOfProductUsedTwice) g.outputs.push_back({"h", {ElementType::float32, out}, {}});
      break;
    }
    case Gate::glu: {
      // Two sizes of 24 split x's last dimension of 48 into value half "a" and gate half "g".
      Tensor split(ElementType::int64, {2});
      split.data<std::int64_t>()[0] = split.data<std::int64_t>()[1] = 24;
      g.initializers["split"] = split;
      // addNode gives the Split its first output "a"; the gate output "g" is appended as a second
      // output.
      NodeInfo& s = addNode(g, "Split", {"x", "split"}, "a");
      s.outputs.push_back("g");
      Attribute axis;
      axis.type = Attribute::Type::int_;
      axis.i = 2;
      s.attributes["axis"] = axis;
      addNode(g, "Sigmoid", {"g"}, "s");
      addNode(g, "Mul", {"a", "s"}, "y");
      out = {1, 40, 24};
      break;
    }
    case Gate::siluOfInput:
      addNode(g, "Sigmoid", {"x"}, "s");
      // The sigmoid comes first in Mul here, the reverse operand order of the product cases.
      addNode(g, "Mul", {"s", "x"}, "y");
      break;
    case Gate::broadcastGate:
      // The gate comes from a constant of shape [48] broadcast over x's last dimension.
      g.initializers["c"] = randomTensor({48}, 5);
      addNode(g, "Sigmoid", {"c"}, "s");
      addNode(g, "Mul", {"x", "s"}, "y");
      break;
  }
  // "y" is inserted at the front so it stays output 0 even when "h" was pushed earlier.
  g.outputs.insert(g.outputs.begin(), {"y", {ElementType::float32, out}, {}});
  return g;
}

TEST(Fusion, SigmoidGatesFuseAndMatchTheUnfusedGraph) {
  struct Case {
    Gate gate;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {Gate::siluOfProduct, {"tonwick.FusedMatMul"}},
      // The product's result is also an output: it is kept, the gate fuses on its own.
      {Gate::siluOfProductUsedTwice, {"tonwick.FusedMatMul", "tonwick.MulSigmoid"}},
      {Gate::glu, {"Split", "tonwick.MulSigmoid"}},
      {Gate::siluOfInput, {"tonwick.MulSigmoid"}},
      // A constant gate is folded at load.
      {Gate::broadcastGate, {"Mul"}},
  };
  const Tensor x = randomTensor({1, 40, 48}, 7);
  for (const Case& c : cases) {
    // The enum's integer value labels failures, since Gate has no name function.
    const std::string what = "case " + std::to_string(static_cast<int>(c.gate));
    Executor fused(gateGraph(c.gate), "Gate");
    Executor::Options off;
    off.fuse = false;
    Executor plain(gateGraph(c.gate), "Gate", off);
    EXPECT_EQ(fused.plannedOperators(), c.ops) << what;
    const auto reference = plain.run({x});
    // Every thread count is compared against the single unfused reference.
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
      ml::ScopedThreadLimit limit(threads);
      const auto y = fused.run({x});
      ASSERT_EQ(y.size(), reference.size());
      for (std::size_t o = 0; o < y.size(); ++o) expectClose(y[o], reference[o], what);
    }
  }
}

// One node over inputs of `shape` (the second input of a binary node broadcasts from `other`).
Graph oneNode(const std::string& op, const std::string& domain, const Shape& shape, int inputs,
              const Shape& other) {
  Graph g;
  g.opsets[""] = 17;
  // Registering the "tonwick" domain lets the custom MulSigmoid node resolve.
  g.opsets["tonwick"] = 1;
  std::vector<std::string> names{"a"};
  g.inputs.push_back({"a", {ElementType::float32, shape}, {}});
  if (inputs == 2) {
    names.push_back("b");
    g.inputs.push_back({"b", {ElementType::float32, other}, {}});
  }
  NodeInfo& n = addNode(g, op, names, "y");
  n.domain = domain;
  // LayerNormalization takes scale and bias sized to the last dimension as initializers, so its
  // inputs are rewritten while the graph still has only input "a".
  if (op == "LayerNormalization") {
    g.initializers["scale"] = randomTensor({shape.back()}, 11, 1.0f);
    g.initializers["bias"] = randomTensor({shape.back()}, 12, 1.0f);
    n.inputs = {"a", "scale", "bias"};
  }
  g.outputs.push_back({"y", {ElementType::float32, shape}, {}});
  return g;
}

// Element-wise kernels and row kernels give the same bits whether their work is split or not, on shapes
// around the vector widths and the split thresholds.
TEST(ElementwiseSplits, ResultsDoNotDependOnTheThreadCount) {
  struct Op {
    const char* name;
    const char* domain;
    int inputs;
    bool rows;  // the second input is a row broadcast over the first
  };
  const Op ops[] = {{"Sigmoid", "", 1, false},
                    {"Relu", "", 1, false},
                    {"Tanh", "", 1, false},
                    {"Exp", "", 1, false},
                    {"Add", "", 2, false},
                    {"Mul", "", 2, true},
                    {"MulSigmoid", "tonwick", 2, false},
                    {"MulSigmoid", "tonwick", 2, true},
                    {"Softmax", "", 1, false},
                    {"LayerNormalization", "", 1, false}};
  // Sizes range from 7 elements in {1, 7} to 1,028,000 in {4, 1000, 257}.
  const Shape shapes[] = {{1, 7}, {3, 17}, {188, 1024}, {1, 188, 4096}, {4, 1000, 257}, {1, 8, 188, 188}};
  for (const Op& op : ops) {
    for (const Shape& shape : shapes) {
      // A row case broadcasts a vector of the last dimension, e.g. [17] over [3, 17].
      const Shape other = op.rows ? Shape{shape.back()} : shape;
      Executor exec(oneNode(op.name, op.domain, shape, op.inputs, other), "Split");
      std::vector<Tensor> inputs;
      inputs.push_back(randomTensor(shape, 21));
      if (op.inputs == 2) inputs.push_back(randomTensor(other, 22));
      Tensor one, three;
      {
        ml::ScopedThreadLimit limit(1);
        one = exec.run(inputs)[0];
      }
      {
        ml::ScopedThreadLimit limit(3);
        three = exec.run(inputs)[0];
      }
      ASSERT_EQ(one.shape(), three.shape());
      // Float32 takes 4 bytes per element, so count * 4 covers the whole buffer. Byte equality is
      // stricter than the tolerance used in expectClose.
      EXPECT_EQ(std::memcmp(one.rawData(), three.rawData(), static_cast<std::size_t>(one.count()) * 4), 0)
          << op.name << " " << op.rows << " on " << shape.size() << "-d " << shape.back();
    }
  }
}

// The vector sigmoid against the definition, across the range where it saturates.
TEST(ElementwiseSplits, SigmoidAndItsGatedFormsFollowTheDefinition) {
  Tensor x(ElementType::float32, {1, 4003});
  // Index 0 starts at -110 and index 4002 reaches -110 + 0.055 * 4002 = 110.11, spanning both
  // saturated ends.
  for (std::int64_t i = 0; i < x.count(); ++i) x.data<float>()[i] = -110.0f + 0.055f * static_cast<float>(i);
  // The first two samples are replaced by -inf and +inf to cover the limits exactly.
  x.data<float>()[0] = -std::numeric_limits<float>::infinity();
  x.data<float>()[1] = std::numeric_limits<float>::infinity();
  Executor sigmoid(oneNode("Sigmoid", "", x.shape(), 1, {}), "Sigmoid");
  // Feeding x as both inputs makes MulSigmoid compute x times sigmoid(x).
  Executor silu(oneNode("MulSigmoid", "tonwick", x.shape(), 2, x.shape()), "Silu");
  const Tensor s = sigmoid.run({x})[0];
  const Tensor y = silu.run({x, x})[0];
  for (std::int64_t i = 0; i < x.count(); ++i) {
    const double v = x.data<float>()[i];
    const double expected = 1.0 / (1.0 + std::exp(-v));
    // The absolute 1e-30 term matters near -110, where the expected sigmoid is about e^-110, below
    // what float can represent, so a float result of 0 still passes.
    ASSERT_NEAR(s.data<float>()[i], expected, 1e-6 * expected + 1e-30) << v;
    // Infinite inputs are skipped for the gated check: at -inf the double product is -inf times 0,
    // which is NaN.
    if (std::isfinite(v)) {
      ASSERT_NEAR(y.data<float>()[i], v * expected, 1e-6 * std::fabs(v * expected) + 1e-30) << v;
    }
  }
}

}  // namespace

// Depthwise convolutions that run as kernels of their own, each with the unfused nodes' values and the same
// bits at one and three threads, while other convolutions keep their nodes:
//   - a conformer's convolution along time, spelled Transpose -> depthwise Conv [-> SiLU] -> Transpose (or a
//     product reading the transposed result), as one tonwick.TimeMajorDepthwiseConv node;
//   - a depthwise 3x3 convolution at stride 2 with one zero row and column around (a speech encoder's
//     subsampling) as tonwick.StridedDepthwiseConv.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Executor.hpp"
#include "tests/Platform/ML/FusionChecks.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;

namespace {

// Describes a time-major input [batch, time, channels] fed to a grouped 1-D convolution with
// `kernel` taps and the given pads.
struct Module {
  const char* what;
  std::int64_t batch, time, channels, kernel, padBegin, padEnd;
  bool silu;
  bool product;  // a MatMul reads the transposed result (else the Transpose is the output)
  // A group of 0 means one group per channel (depthwise). As the last aggregate fields, {"stride
  // 2", ..., 0, 2} sets stride 2 and keeps depthwise.
  std::int64_t group = 0, stride = 1;  // group 0: one per channel
};

// Builds Transpose to channels-first, then Conv, optional SiLU, and Transpose back to time-major,
// optionally followed by a MatMul. Weights, bias and the MatMul matrix are drawn from `rng` in
// that order.
Graph module(const Module& m, std::mt19937& rng) {
  std::normal_distribution<float> dist(0, 0.3f);
  Graph g;
  g.opsets[""] = 17;
  const std::int64_t group = m.group ? m.group : m.channels;
  // The weight is [C, C / group, K], which is [C, 1, K] when depthwise.
  Tensor w(ElementType::float32, {m.channels, m.channels / group, m.kernel});
  for (auto& v : w.span<float>()) v = dist(rng);
  Tensor b(ElementType::float32, {m.channels});
  for (auto& v : b.span<float>()) v = dist(rng);
  g.initializers["w"] = w;
  g.initializers["b"] = b;
  using mltest::addNode;
  addNode(g, "Transpose", {"x"}, "channels").attributes["perm"] = mltest::ints({0, 2, 1});
  auto& conv = addNode(g, "Conv", {"channels", "w", "b"}, "conv");
  conv.attributes["group"] = mltest::integer(group);
  conv.attributes["kernel_shape"] = mltest::ints({m.kernel});
  conv.attributes["pads"] = mltest::ints({m.padBegin, m.padEnd});
  conv.attributes["strides"] = mltest::ints({m.stride});
  std::string last = "conv";
  if (m.silu) {
    // SiLU is spelled as conv * sigmoid(conv); both nodes read "conv".
    addNode(g, "Sigmoid", {"conv"}, "gate");
    addNode(g, "Mul", {"conv", "gate"}, "silu");
    last = "silu";
  }
  // The back-transpose is the graph output unless a product follows it.
  addNode(g, "Transpose", {last}, m.product ? "time" : "y").attributes["perm"] = mltest::ints({0, 2, 1});
  if (m.product) {
    // The constant [C, 24] makes the product's output [batch, time, 24].
    Tensor p(ElementType::float32, {m.channels, 24});
    for (auto& v : p.span<float>()) v = dist(rng);
    g.initializers["p"] = p;
    addNode(g, "MatMul", {"time", "p"}, "y");
  }
  g.inputs.push_back({"x", {ElementType::float32, Shape{m.batch, m.time, m.channels}}, {}});
  g.outputs.push_back({"y", {ElementType::float32, std::nullopt}, {}});
  return g;
}

TEST(Fusion, TimeMajorDepthwiseConvolutionsMatchTheUnfusedNodes) {
  // In "fewer steps than taps", 2 steps with 9 taps and pads 4, 4 still give 2 + 8 - 9 + 1 = 2
  // steps. In the causal case, pads 2, 0 with 3 taps keep 7 steps.
  const Module cases[] = {
      {"an encoder window's module", 1, 188, 1024, 9, 4, 4, true, true},
      {"causal, channels off the vector width", 2, 7, 13, 3, 2, 0, true, false},
      {"without an activation", 1, 20, 40, 5, 2, 2, false, true},
      {"one tap", 3, 4, 17, 1, 0, 0, true, false},
      {"fewer steps than taps", 1, 2, 32, 9, 4, 4, true, true},
  };
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0, 1);
  for (const Module& m : cases) {
    SCOPED_TRACE(m.what);
    std::mt19937 weights(rng());
    std::mt19937 same = weights;
    Executor::Options off;
    off.fuse = false;
    Executor fused(module(m, weights), "Module");
    Executor plain(module(m, same), "Module", off);
    const auto ops = fused.plannedOperators();
    // Both transposes and the Conv must be absorbed into the single TimeMajorDepthwiseConv node.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.TimeMajorDepthwiseConv"), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Transpose") + std::count(ops.begin(), ops.end(), "Conv"),
              0);
    Tensor x(ElementType::float32, {m.batch, m.time, m.channels});
    for (auto& v : x.span<float>()) v = dist(rng);
    const Tensor want = plain.run({x})[0];
    mltest::expectNearTheUnfusedAtOneAndThreeThreads(fused, x, want, 1e-5f);
  }
}

// In "shorter output", pads 0, 0 with 3 taps over 16 steps give 14 steps. In "grouped", 4 groups
// over 8 channels give a [8, 2, 3] weight.
TEST(Fusion, OtherConvolutionsKeepTheirNodes) {
  const Module cases[] = {
      {"stride 2", 1, 16, 8, 3, 1, 1, true, false, 0, 2},
      {"grouped, not depthwise", 1, 16, 8, 3, 1, 1, true, false, 4},
      {"shorter output", 1, 16, 8, 3, 0, 0, true, false},
  };
  std::mt19937 rng(6);
  for (const Module& m : cases) {
    Executor e(module(m, rng), "Module");
    const auto ops = e.plannedOperators();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.TimeMajorDepthwiseConv"), 0) << m.what;
  }
}

struct Conv {
  const char* what;
  Shape input;  // [N, C, H, W]
  bool bias = true;
  // The defaults are stride 2, pad 1 on every side, and depthwise; later aggregate fields override
  // them in this order.
  std::int64_t stride = 2, pad = 1, group = 0;  // group 0: one per channel
};

// Builds a single 3x3 Conv named "y" over [N, C, H, W], with equal pads on all four sides.
Graph conv(const Conv& c, std::mt19937& rng) {
  std::normal_distribution<float> dist(0, 0.3f);
  const std::int64_t channels = c.input[1], group = c.group ? c.group : channels;
  Graph g;
  g.opsets[""] = 17;
  // The weight is [C, 1, 3, 3] when depthwise, or [C, C / group, 3, 3] otherwise.
  Tensor w(ElementType::float32, {channels, channels / group, 3, 3});
  for (auto& v : w.span<float>()) v = dist(rng);
  g.initializers["w"] = w;
  std::vector<std::string> inputs{"x", "w"};
  if (c.bias) {
    Tensor b(ElementType::float32, {channels});
    for (auto& v : b.span<float>()) v = dist(rng);
    g.initializers["b"] = b;
    inputs.push_back("b");
  }
  auto& n = mltest::addNode(g, "Conv", inputs, "y");
  n.attributes["group"] = mltest::integer(group);
  n.attributes["kernel_shape"] = mltest::ints({3, 3});
  n.attributes["strides"] = mltest::ints({c.stride, c.stride});
  n.attributes["pads"] = mltest::ints({c.pad, c.pad, c.pad, c.pad});
  g.inputs.push_back({"x", {ElementType::float32, c.input}, {}});
  g.outputs.push_back({"y", {ElementType::float32, std::nullopt}, {}});
  return g;
}

TEST(Fusion, StridedDepthwiseConvolutionsMatchTheConv) {
  const Conv cases[] = {
      {"a subsampling's first", {1, 256, 751, 64}},
      {"odd sizes, two images", {2, 5, 9, 7}},
      {"rows across vector blocks, no bias", {1, 3, 6, 67}, false},
      {"one column", {1, 4, 5, 1}},
      {"one row", {1, 4, 1, 40}},
  };
  std::mt19937 rng(9);
  std::normal_distribution<float> dist(0, 1);
  for (const Conv& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 weights(rng());
    std::mt19937 same = weights;
    Executor::Options off;
    off.fuse = false;
    Executor fused(conv(c, weights), "Strided");
    Executor plain(conv(c, same), "Strided", off);
    // The plan must be exactly one StridedDepthwiseConv, replacing the Conv.
    EXPECT_EQ(fused.plannedOperators(), std::vector<std::string>{"tonwick.StridedDepthwiseConv"});
    Tensor x(ElementType::float32, c.input);
    for (auto& v : x.span<float>()) v = dist(rng);
    const Tensor want = plain.run({x})[0];
    mltest::expectNearTheUnfusedAtOneAndThreeThreads(fused, x, want, 1e-5f);
  }
}

TEST(Fusion, OtherConvolutionsKeepTheConv) {
  // In aggregate order after bias come stride, pad and group: stride 1, pad 0, and 2 groups over 4
  // channels each keep the plain Conv.
  const Conv cases[] = {
      {"stride 1", {1, 4, 8, 8}, true, 1},
      {"no padding", {1, 4, 8, 8}, true, 2, 0},
      {"grouped, not depthwise", {1, 4, 8, 8}, true, 2, 1, 2},
  };
  std::mt19937 rng(10);
  for (const Conv& c : cases) {
    Executor e(conv(c, rng), "Strided");
    EXPECT_EQ(e.plannedOperators(), std::vector<std::string>{"Conv"}) << c.what;
  }
}

}  // namespace

// One-dimensional convolutions read time-major (a speech encoder's front end: Conv -> GELU -> Conv -> GELU
// -> Transpose(0, 2, 1)) run as patches and matrix products: the values of the unfused nodes (the sums
// taken in another order), the same bits at one and three threads; convolutions that do not fit keep their
// nodes.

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

// In aggregate order: output channels, kernel, stride, leading pad, trailing pad, then GELU and
// bias. For example, {20, 5, 1, 2, 2, true, false} keeps the GELU and drops the bias.
struct Layer {
  std::int64_t out, kernel, stride, padBegin, padEnd;
  bool gelu = true, bias = true;
};

struct FrontEnd {
  const char* what;
  std::int64_t batch, channels, time;
  std::vector<Layer> layers;
  bool transposed = true;  // the last layer's result read time-major through Transpose(0, 2, 1)
};

// Builds Conv [-> Gelu] per layer, then a final Transpose(0, 2, 1) or Identity named "y". Weights
// and biases are drawn from `rng` in layer order, so two generators in the same state give the
// same graph.
Graph frontEnd(const FrontEnd& f, std::mt19937& rng) {
  std::normal_distribution<float> dist(0, 0.3f);
  Graph g;
  g.opsets[""] = 17;
  using mltest::addNode;
  std::string last = "x";
  // Tracks the running channel count: each layer's weight is [out, previous out, kernel].
  std::int64_t channels = f.channels;
  for (std::size_t i = 0; i < f.layers.size(); ++i) {
    const Layer& l = f.layers[i];
    const std::string id = std::to_string(i);
    Tensor w(ElementType::float32, {l.out, channels, l.kernel});
    for (auto& v : w.span<float>()) v = dist(rng);
    g.initializers["w" + id] = w;
    std::vector<std::string> in{last, "w" + id};
    if (l.bias) {
      Tensor b(ElementType::float32, {l.out});
      for (auto& v : b.span<float>()) v = dist(rng);
      g.initializers["b" + id] = b;
      in.push_back("b" + id);
    }
    auto& conv = addNode(g, "Conv", in, "conv" + id);
    conv.attributes["kernel_shape"] = mltest::ints({l.kernel});
    // Pads are given as [begin, end]. In the first case's second layer, 300 steps with kernel 3,
    // stride 2 and pads 1, 1 give (300 + 2 - 3) / 2 + 1 = 150 positions.
    conv.attributes["pads"] = mltest::ints({l.padBegin, l.padEnd});
    conv.attributes["strides"] = mltest::ints({l.stride});
    last = "conv" + id;
    if (l.gelu) {
      addNode(g, "Gelu", {last}, "gelu" + id);
      last = "gelu" + id;
    }
    channels = l.out;
  }
  addNode(g, f.transposed ? "Transpose" : "Identity", {last}, "y").attributes["perm"] =
      mltest::ints({0, 2, 1});
  // The perm attribute was set on whatever node was added; the Identity must not keep it.
  if (!f.transposed) g.nodes.back().attributes.clear();
  g.opsets[""] = 20;  // Gelu
  g.inputs.push_back({"x", {ElementType::float32, Shape{f.batch, f.channels, f.time}}, {}});
  // No shape is declared for "y", so it follows from the layers.
  g.outputs.push_back({"y", {ElementType::float32, std::nullopt}, {}});
  return g;
}

TEST(Fusion, ConvolutionFrontEndsRunAsProductsOverTimeMajorPatches) {
  const FrontEnd cases[] = {
      {"a speech encoder's front end", 1, 80, 300, {{96, 3, 1, 1, 1}, {96, 3, 2, 1, 1}}},
      {"odd length, no bias, wider taps", 2, 13, 131, {{20, 5, 1, 2, 2, true, false}, {17, 3, 2, 1, 1}}},
      {"uneven pads, no activation at the end", 1, 8, 300, {{16, 4, 1, 3, 0}, {24, 3, 3, 0, 2, false}}},
      {"three layers, the middle without an activation",
       1,
       16,
       256,
       {{32, 3, 1, 1, 1}, {32, 3, 2, 1, 1, false}, {40, 3, 2, 1, 1}}},
      {"one layer", 1, 40, 70, {{33, 1, 1, 0, 0}}},
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0, 1);
  for (const FrontEnd& f : cases) {
    SCOPED_TRACE(f.what);
    // Each case gets its own seed from `rng`, and `same` is a copy of that state, so the fused and
    // plain executors get identical weights.
    std::mt19937 weights(rng());
    std::mt19937 same = weights;
    Executor::Options off;
    off.fuse = false;
    Executor fused(frontEnd(f, weights), "FrontEnd");
    Executor plain(frontEnd(f, same), "FrontEnd", off);
    const auto ops = fused.plannedOperators();
    const auto layers = static_cast<std::ptrdiff_t>(f.layers.size());
    // Each layer must become one TimeUnfold feeding one FusedMatMul, with no Conv, Transpose or
    // Gelu of either domain left in the plan.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.TimeUnfold"), layers);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.FusedMatMul"), layers);
    for (const char* gone : {"Conv", "Transpose", "Gelu", "tonwick.Gelu"})
      EXPECT_EQ(std::count(ops.begin(), ops.end(), gone), 0) << gone;
    Tensor x(ElementType::float32, {f.batch, f.channels, f.time});
    for (auto& v : x.span<float>()) v = dist(rng);
    // The unfused graph's output is the expected value for the fused one, with a tolerance of
    // 2e-5.
    const Tensor want = plain.run({x})[0];
    mltest::expectNearTheUnfusedAtOneAndThreeThreads(fused, x, want, 2e-5f);
  }
}

// Only the absence of TimeUnfold is checked here; the rest of the plan is not.
TEST(Fusion, OtherConvolutionsKeepTheirNodesBesideTimeMajorProducts) {
  const FrontEnd cases[] = {
      // The result stays channels-first.
      {"not read time-major", 1, 16, 200, {{16, 3, 1, 1, 1}}, false},
      // A streaming model's call over a handful of frames.
      {"few positions", 1, 16, 8, {{16, 3, 1, 1, 1}}},
  };
  std::mt19937 rng(12);
  for (const FrontEnd& f : cases) {
    // The generator is shared across cases, so the second case's weights follow the first case's
    // draws.
    Executor e(frontEnd(f, rng), "FrontEnd");
    const auto ops = e.plannedOperators();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.TimeUnfold"), 0) << f.what;
  }
}

}  // namespace

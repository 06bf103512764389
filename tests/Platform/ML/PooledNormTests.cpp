// A band-pass front's rectify, pool, normalise and activate chain ([Abs ->] MaxPool -> InstanceNormalization
// [-> LeakyRelu]) runs as one fused node and gives what the four operators give by their definitions; a chain
// whose intermediate value is observed, or whose pooling pads, stays apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;
using mltest::ints;
using mltest::real;

namespace {

// Describes one chain and whether the executor is expected to fuse it.
struct ChainCase {
  const char* name;
  Shape x;  // [N, C, L]
  std::int64_t kernel, stride;
  bool abs, leaky;
  bool observePool;                // the pooled value is also a graph output
  std::vector<std::int64_t> pads;  // empty: none
  bool fused;                      // expected to run as the fused node
};

// Builds the chain [Abs ->] MaxPool -> InstanceNormalization [-> LeakyRelu] over a single input x,
// with scale and bias as initializers.
Graph chainGraph(const ChainCase& c, const Tensor& scale, const Tensor& bias) {
  Graph g;
  g.opsets[""] = 17;
  g.initializers["scale"] = scale;
  g.initializers["B"] = bias;
  std::string last = "x";
  // Without Abs, MaxPool reads x directly.
  if (c.abs) last = mltest::addNode(g, "Abs", {last}, "rectified").outputs[0];
  auto& pool = mltest::addNode(g, "MaxPool", {last}, "pooled");
  pool.attributes["kernel_shape"] = ints({c.kernel});
  pool.attributes["strides"] = ints({c.stride});
  if (!c.pads.empty()) pool.attributes["pads"] = ints(c.pads);
  // InstanceNormalization reads "pooled" by name, which matches the MaxPool output named just
  // above.
  auto& norm = mltest::addNode(g, "InstanceNormalization", {"pooled", "scale", "B"}, "normed");
  norm.attributes["epsilon"] = real(1e-4f);
  if (c.leaky) mltest::addNode(g, "LeakyRelu", {"normed"}, "y").attributes["alpha"] = real(0.2f);
  // Whichever node ends the chain has its output renamed to "y": InstanceNormalization's "normed"
  // when there is no LeakyRelu.
  g.nodes.back().outputs[0] = "y";
  g.inputs.push_back({"x", {ElementType::float32, c.x}, {}});
  // The output is given no type or shape, so the executor has to infer them.
  g.outputs.push_back({"y", {}, {}});
  // Exposing the pooled tensor gives it a consumer outside the chain; the case with this set
  // expects no fusion.
  if (c.observePool) g.outputs.push_back({"pooled", {}, {}});
  return g;
}

// The chain by its definition, in double precision.
std::vector<double> reference(const ChainCase& c, const Tensor& x, const Tensor& scale, const Tensor& bias) {
  const std::int64_t channels = c.x[1], length = c.x[2];
  const std::int64_t before = c.pads.empty() ? 0 : c.pads[0], after = c.pads.empty() ? 0 : c.pads[1];
  // The floor formula counts whole windows only: a length of 301 with a kernel and stride of 3
  // gives 100 windows, and a length of 100 gives 33, dropping the last element.
  const std::int64_t size = (length + before + after - c.kernel) / c.stride + 1;
  std::vector<double> y;
  for (std::int64_t p = 0; p < c.x[0] * channels; ++p) {
    std::vector<double> row;
    for (std::int64_t i = 0; i < size; ++i) {
      double m = -INFINITY;
      for (std::int64_t k = 0; k < c.kernel; ++k) {
        const std::int64_t at = i * c.stride + k - before;
        // Positions in the padding are skipped, so they never win the maximum.
        if (at < 0 || at >= length) continue;
        const double v = x.data<float>()[p * length + at];
        m = std::max(m, c.abs ? std::fabs(v) : v);
      }
      row.push_back(m);
    }
    double mean = 0, var = 0;
    // The variance divides by size, not size - 1, as InstanceNormalization defines it.
    for (double v : row) mean += v / static_cast<double>(size);
    for (double v : row) var += (v - mean) * (v - mean) / static_cast<double>(size);
    for (double v : row) {
      // p runs over N*C rows, so p % channels picks the row's channel for its scale and bias.
      double out = (v - mean) / std::sqrt(var + 1e-4) * scale.data<float>()[p % channels] +
                   bias.data<float>()[p % channels];
      // The slope 0.2 must match the alpha set on LeakyRelu in chainGraph.
      if (c.leaky && out < 0) out *= 0.2;
      y.push_back(out);
    }
  }
  return y;
}

}  // namespace

TEST(Fusion, RectifyPoolNormaliseActivateRunsAsOneNodeAndMatchesTheDefinition) {
  const ChainCase cases[] = {
      {"a band-pass front's first block", {2, 5, 301}, 3, 3, true, true, false, {}, true},
      {"length not a whole number of windows", {1, 3, 100}, 3, 3, true, true, false, {}, true},
      {"without the rectifier", {3, 2, 64}, 3, 3, false, true, false, {}, true},
      {"without the activation", {1, 4, 50}, 3, 3, true, false, false, {}, true},
      {"overlapping windows", {2, 3, 41}, 4, 2, true, true, false, {}, true},
      {"one window", {1, 2, 3}, 3, 3, true, true, false, {}, true},
      {"the pooled value observed", {1, 3, 30}, 3, 3, true, true, true, {}, false},
      {"padded pooling", {1, 3, 31}, 3, 3, true, true, false, {1, 1}, false},
  };
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor x(ElementType::float32, c.x), scale(ElementType::float32, {c.x[1]}),
        bias(ElementType::float32, {c.x[1]});
    for (auto& v : x.span<float>()) v = dist(rng);
    for (auto& v : scale.span<float>()) v = dist(rng);
    for (auto& v : bias.span<float>()) v = dist(rng);
    Executor executor(chainGraph(c, scale, bias), "front");
    const auto ops = executor.plannedOperators();
    // Padded or observed chains must not produce the fused node; fused ones must reduce the whole
    // plan to that single node.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.PooledInstanceNorm"), c.fused ? 1 : 0);
    if (c.fused) {
      EXPECT_EQ(ops.size(), 1u);
    }
    const auto expected = reference(c, x, scale, bias);
    // The same executor is run at one and three threads, so a result that depends on the split of
    // work shows up.
    for (const std::size_t threads : {1u, 3u}) {
      const ml::ScopedThreadLimit limit(threads);
      const Tensor y = executor.run({x})[0];
      ASSERT_EQ(static_cast<std::size_t>(y.count()), expected.size()) << threads;
      ASSERT_EQ(y.dim(0), c.x[0]);
      ASSERT_EQ(y.dim(1), c.x[1]);
      for (std::int64_t i = 0; i < y.count(); ++i)
        ASSERT_NEAR(y.data<float>()[i], expected[static_cast<std::size_t>(i)], 1e-4)
            << threads << " threads, at " << i;
    }
  }
}

TEST(Fusion, FusedPoolingRejectsAnInputShorterThanItsWindow) {
  // A length of 2 is shorter than the window of 3; running it is expected to throw.
  const ChainCase c{"short", {1, 2, 2}, 3, 3, true, true, false, {}, true};
  Tensor scale(ElementType::float32, {2}), bias(ElementType::float32, {2});
  Executor executor(chainGraph(c, scale, bias), "front");
  Tensor x(ElementType::float32, {1, 2, 2});
  EXPECT_ANY_THROW(executor.run({x}));
}

// Convolutions over a few positions and single-sequence LSTM steps with constant weights take the small
// product (weights laid out at load); the same nodes with their weights as graph inputs take the general
// GEMM path. Both must agree, and LSTM outputs also agree with a plain double-precision recurrence. A Conv
// followed by a Relu runs fused, unless the convolution's own output is observed. Also: If nodes whose
// condition follows from shapes known at load are replaced by their branch, and the result is the branch's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;
using mltest::addNode;
using mltest::integer;
using mltest::ints;

namespace {

Tensor randomTensor(Shape shape, std::mt19937& rng, float scale = 1.0f) {
  Tensor t(ElementType::float32, std::move(shape));
  std::normal_distribution<float> d(0.0f, scale);
  for (auto& v : t.span<float>()) v = d(rng);
  return t;
}

// The largest difference relative to the largest magnitude of the expected values.
double relativeDifference(const Tensor& actual, const Tensor& expected) {
  EXPECT_EQ(actual.shape(), expected.shape());
  double worst = 0, scale = 1e-6;
  for (std::int64_t i = 0; i < expected.count(); ++i) {
    scale = std::max(scale, static_cast<double>(std::fabs(expected.data<float>()[i])));
    worst =
        std::max(worst, static_cast<double>(std::fabs(actual.data<float>()[i] - expected.data<float>()[i])));
  }
  return worst / scale;
}

struct ConvCase {
  const char* name;
  Shape x, w;
  std::vector<std::int64_t> strides, pads, dilations;
};

// One Conv node; its weights and bias are initializers (constant) or graph inputs.
Graph convGraph(const ConvCase& c, const Tensor& w, const Tensor& b, bool constantWeights) {
  Graph g;
  g.opsets[""] = 17;
  auto& conv = addNode(g, "Conv", {"x", "w", "b"}, "y");
  conv.attributes["strides"] = ints(c.strides);
  conv.attributes["pads"] = ints(c.pads);
  conv.attributes["dilations"] = ints(c.dilations);
  g.inputs.push_back({"x", {ElementType::float32, c.x}, {}});
  if (constantWeights) {
    g.initializers["w"] = w;
    g.initializers["b"] = b;
  } else {
    g.inputs.push_back({"w", {ElementType::float32, w.shape()}, {}});
    g.inputs.push_back({"b", {ElementType::float32, b.shape()}, {}});
  }
  g.outputs.push_back({"y", {}, {}});
  return g;
}

// An LSTM over x with the given weight, recurrence, bias, lengths, h0 and c0 names, writing y, yh and yc.
void addLstm(Graph& g, std::vector<std::string> inputs, std::int64_t hidden, const std::string& direction) {
  auto& lstm = addNode(g, "LSTM", std::move(inputs), "y");
  lstm.outputs = {"y", "yh", "yc"};
  lstm.attributes["hidden_size"] = integer(hidden);
  Attribute d;
  d.type = Attribute::Type::string;
  d.s = direction;
  lstm.attributes["direction"] = d;
}

}  // namespace

TEST(SmallProducts, ConvolutionsOverFewPositionsMatchTheGeneralPath) {
  const ConvCase cases[] = {
      // A filter bank over a signal: one channel read in place, windows without padding.
      {"filter bank", {1, 1, 640}, {258, 1, 256}, {128}, {0, 0}, {1}},
      {"filter bank, batch 8 (entries share blocks of columns)",
       {8, 1, 640},
       {258, 1, 256},
       {128},
       {0, 0},
       {1}},
      {"one channel, padded, batch 3", {3, 1, 40}, {20, 1, 8}, {4}, {2, 2}, {1}},
      {"wide, padded, batch 8", {8, 129, 4}, {128, 129, 3}, {1}, {1, 1}, {1}},
      {"strided to one position", {2, 64, 2}, {64, 64, 3}, {2}, {1, 1}, {1}},
      {"to a single channel", {1, 128, 1}, {1, 128, 1}, {1}, {0, 0}, {1}},
      {"pointwise", {2, 7, 6}, {5, 7, 1}, {1}, {0, 0}, {1}},
      {"pointwise, batch 5 over three positions", {5, 16, 3}, {40, 16, 1}, {1}, {0, 0}, {1}},
      {"dilated, five positions", {1, 3, 9}, {33, 3, 3}, {1}, {0, 0}, {2}},
      {"eleven positions (general path)", {1, 4, 12}, {17, 4, 2}, {1}, {0, 0}, {1}},
      {"two-dimensional", {2, 3, 3, 3}, {6, 3, 2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1}},
  };
  std::mt19937 rng(7);
  ml::ScopedThreadLimit single(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor x = randomTensor(c.x, rng), w = randomTensor(c.w, rng, 0.1f),
                 b = randomTensor({c.w[0]}, rng);
    Executor small(convGraph(c, w, b, true), "small");
    Executor general(convGraph(c, w, b, false), "general");
    const auto expected = general.run({x, w, b});
    for (int run = 0; run < 2; ++run) {  // the second run reuses the pooled buffers
      const auto actual = small.run({x});
      EXPECT_LE(relativeDifference(actual[0], expected[0]), 1e-5);
    }
  }
}

// Direction `direction` of an ONNX LSTM (gates input, output, forget, cell; layout 0) in double precision,
// each batch entry over its own length (all steps when `lengths` is empty); steps past it stay 0.
std::vector<double> referenceLstm(const Tensor& x, const Tensor& w, const Tensor& r, const Tensor& b,
                                  const Tensor& h0, const Tensor& c0, bool reverse,
                                  std::int64_t direction = 0, const std::vector<std::int64_t>& lengths = {}) {
  const std::int64_t steps = x.dim(0), batch = x.dim(1), input = x.dim(2), H = r.dim(2);
  const float* wd = w.data<float>() + direction * 4 * H * input;
  const float* rd = r.data<float>() + direction * 4 * H * H;
  const float* bd = b.data<float>() + direction * 8 * H;
  std::vector<double> y(static_cast<std::size_t>(steps * batch * H));
  const auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (std::int64_t n = 0; n < batch; ++n) {
    const std::int64_t length = lengths.empty() ? steps : lengths[static_cast<std::size_t>(n)];
    std::vector<double> h(static_cast<std::size_t>(H)), c(h.size()), gates(static_cast<std::size_t>(4 * H));
    for (std::int64_t k = 0; k < H; ++k) {
      h[static_cast<std::size_t>(k)] = h0.data<float>()[(direction * batch + n) * H + k];
      c[static_cast<std::size_t>(k)] = c0.data<float>()[(direction * batch + n) * H + k];
    }
    for (std::int64_t s = 0; s < length; ++s) {
      const std::int64_t t = reverse ? length - 1 - s : s;
      for (std::int64_t g = 0; g < 4 * H; ++g) {
        double v = static_cast<double>(bd[g]) + bd[4 * H + g];
        for (std::int64_t i = 0; i < input; ++i)
          v += static_cast<double>(wd[g * input + i]) * x.data<float>()[(t * batch + n) * input + i];
        for (std::int64_t k = 0; k < H; ++k)
          v += static_cast<double>(rd[g * H + k]) * h[static_cast<std::size_t>(k)];
        gates[static_cast<std::size_t>(g)] = v;
      }
      for (std::int64_t k = 0; k < H; ++k) {
        const auto at = [&](std::int64_t gate) { return gates[static_cast<std::size_t>(gate * H + k)]; };
        auto& ck = c[static_cast<std::size_t>(k)];
        ck = sigmoid(at(2)) * ck + sigmoid(at(0)) * std::tanh(at(3));
        h[static_cast<std::size_t>(k)] = sigmoid(at(1)) * std::tanh(ck);
        y[static_cast<std::size_t>((t * batch + n) * H + k)] = h[static_cast<std::size_t>(k)];
      }
    }
  }
  return y;
}

TEST(SmallProducts, SingleSequenceLstmStepsMatchTheGeneralPath) {
  struct Case {
    const char* direction;
    std::int64_t steps, batch, input, hidden;
  };
  const Case cases[] = {{"forward", 1, 1, 24, 20},
                        {"forward", 3, 1, 24, 20},
                        {"bidirectional", 4, 1, 24, 20},
                        {"reverse", 2, 1, 24, 20},
                        {"forward", 2, 3, 24, 20},
                        // A voice-activity cell: eight steps, then nine (more than one block of steps).
                        {"forward", 8, 1, 128, 128},
                        {"forward", 9, 1, 128, 128},
                        {"reverse", 8, 1, 64, 128},
                        {"forward", 5, 1, 16, 7}};  // fewer units than a vector holds
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " steps " + std::to_string(c.steps) + " batch " +
                 std::to_string(c.batch) + " hidden " + std::to_string(c.hidden));
    const std::int64_t d = std::string(c.direction) == "bidirectional" ? 2 : 1;
    const std::int64_t input = c.input, hidden = c.hidden;
    // Weights of 0.2: gate values from near zero to well into saturation.
    const Tensor x = randomTensor({c.steps, c.batch, input}, rng),
                 w = randomTensor({d, 4 * hidden, input}, rng, 0.2f),
                 r = randomTensor({d, 4 * hidden, hidden}, rng, 0.2f),
                 b = randomTensor({d, 8 * hidden}, rng, 0.1f), h0 = randomTensor({d, c.batch, hidden}, rng),
                 c0 = randomTensor({d, c.batch, hidden}, rng);
    auto graph = [&](bool constant) {
      Graph g;
      g.opsets[""] = 17;
      addLstm(g, {"x", "w", "r", "b", "", "h0", "c0"}, hidden, c.direction);
      g.inputs.push_back({"x", {ElementType::float32, x.shape()}, {}});
      for (auto& [name, t] : {std::pair<const char*, const Tensor*>{"w", &w}, {"r", &r}, {"b", &b}}) {
        if (constant)
          g.initializers[name] = *t;
        else
          g.inputs.push_back({name, {ElementType::float32, t->shape()}, {}});
      }
      g.inputs.push_back({"h0", {ElementType::float32, h0.shape()}, {}});
      g.inputs.push_back({"c0", {ElementType::float32, c0.shape()}, {}});
      for (const char* out : {"y", "yh", "yc"}) g.outputs.push_back({out, {}, {}});
      return g;
    };
    Executor small(graph(true), "small");
    Executor general(graph(false), "general");
    const auto expected = general.run({x, w, r, b, h0, c0});
    const auto actual = small.run({x, h0, c0});
    for (std::size_t k = 0; k < 3; ++k) EXPECT_LE(relativeDifference(actual[k], expected[k]), 1e-5) << k;
    if (d == 1) {
      const auto reference = referenceLstm(x, w, r, b, h0, c0, std::string(c.direction) == "reverse");
      double worst = 0;
      for (std::size_t i = 0; i < reference.size(); ++i)
        worst = std::max(worst, std::fabs(actual[0].data<float>()[i] - reference[i]));
      EXPECT_LE(worst, 2e-5);
    }
  }
}

// Windows of a batch recur side by side: the product of every entry's hidden state with the recurrent
// weights is one product per step, and entries are split over threads with the two directions. Odd sizes,
// entries of different lengths (some empty) and more entries than threads, at one and three threads,
// against the double-precision recurrence of each direction.
TEST(SmallProducts, BatchedLstmStepsMatchTheDoublePrecisionRecurrence) {
  struct Case {
    const char* direction;
    std::int64_t steps, input, hidden;
    std::vector<std::int64_t> lengths;
  };
  const Case cases[] = {
      {"bidirectional", 7, 13, 20, {7, 7, 7, 7, 7}},
      {"bidirectional", 6, 24, 33, {6, 1, 0, 4, 6, 2, 5, 3, 6, 6, 6}},
      {"forward", 5, 9, 16, {5, 3}},
      {"reverse", 9, 17, 7, {9, 2, 8}},
      // The segmentation's recurrence: 128 units over more entries than a block holds.
      {"bidirectional", 4, 60, 128, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4}}};
  std::mt19937 rng(23);
  for (const auto& c : cases) {
    const std::int64_t batch = static_cast<std::int64_t>(c.lengths.size());
    const std::int64_t d = std::string(c.direction) == "bidirectional" ? 2 : 1;
    const std::int64_t H = c.hidden;
    const Tensor x = randomTensor({c.steps, batch, c.input}, rng),
                 w = randomTensor({d, 4 * H, c.input}, rng, 0.2f), r = randomTensor({d, 4 * H, H}, rng, 0.2f),
                 b = randomTensor({d, 8 * H}, rng, 0.1f), h0 = randomTensor({d, batch, H}, rng),
                 c0 = randomTensor({d, batch, H}, rng);
    Tensor lengths(ElementType::int32, {batch});
    for (std::int64_t n = 0; n < batch; ++n)
      lengths.data<std::int32_t>()[n] = static_cast<std::int32_t>(c.lengths[static_cast<std::size_t>(n)]);
    Graph g;
    g.opsets[""] = 17;
    addLstm(g, {"x", "w", "r", "b", "lengths", "h0", "c0"}, H, c.direction);
    g.inputs.push_back({"x", {ElementType::float32, x.shape()}, {}});
    g.initializers["w"] = w;
    g.initializers["r"] = r;
    g.initializers["b"] = b;
    for (const char* name : {"lengths", "h0", "c0"}) g.inputs.push_back({name, {}, {}});
    for (const char* out : {"y", "yh", "yc"}) g.outputs.push_back({out, {}, {}});
    Executor executor(std::move(g), "batched");
    for (const std::size_t threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.direction) + " hidden " + std::to_string(H) + " batch " +
                   std::to_string(batch) + ", " + std::to_string(threads) + " threads");
      const ml::ScopedThreadLimit limit(threads);
      const auto actual = executor.run({x, lengths, h0, c0});
      ASSERT_EQ(actual[0].shape(), (Shape{c.steps, d, batch, H}));
      double worst = 0, worstState = 0;
      for (std::int64_t dir = 0; dir < d; ++dir) {
        const bool reverse = std::string(c.direction) == "reverse" || dir == 1;
        const auto reference = referenceLstm(x, w, r, b, h0, c0, reverse, dir, c.lengths);
        for (std::int64_t t = 0; t < c.steps; ++t)
          for (std::int64_t n = 0; n < batch; ++n)
            for (std::int64_t k = 0; k < H; ++k)
              worst =
                  std::max(worst, std::fabs(actual[0].data<float>()[((t * d + dir) * batch + n) * H + k] -
                                            reference[static_cast<std::size_t>((t * batch + n) * H + k)]));
        // The last hidden state: the last step's output forwards, the first step's backwards; the initial
        // state for an empty entry.
        for (std::int64_t n = 0; n < batch; ++n) {
          const std::int64_t length = c.lengths[static_cast<std::size_t>(n)];
          const std::int64_t t = reverse ? 0 : length - 1;
          for (std::int64_t k = 0; k < H; ++k) {
            const double expected = length == 0
                                        ? h0.data<float>()[(dir * batch + n) * H + k]
                                        : reference[static_cast<std::size_t>((t * batch + n) * H + k)];
            worstState = std::max(worstState,
                                  std::fabs(actual[1].data<float>()[(dir * batch + n) * H + k] - expected));
          }
        }
      }
      EXPECT_LE(worst, 2e-5);
      EXPECT_LE(worstState, 2e-5);
    }
  }
}

TEST(SmallProducts, ConvolutionFollowedByReluRunsFusedUnlessItsOutputIsObserved) {
  struct Case {
    const char* name;
    ConvCase conv;
    std::int64_t group;
  };
  const Case cases[] = {
      {"few positions", {"", {8, 129, 4}, {128, 129, 3}, {1}, {1, 1}, {1}}, 1},
      {"many positions (general path)", {"", {2, 6, 40}, {9, 6, 3}, {1}, {1, 1}, {1}}, 1},
      {"depthwise", {"", {1, 4, 10}, {4, 1, 3}, {1}, {0, 0}, {1}}, 4},
  };
  std::mt19937 rng(13);
  for (const auto& c : cases) {
    for (bool observed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (observed ? ", convolution observed" : ""));
      const Tensor x = randomTensor(c.conv.x, rng), w = randomTensor(c.conv.w, rng, 0.3f),
                   b = randomTensor({c.conv.w[0]}, rng);
      Graph g = convGraph(c.conv, w, b, true);
      g.nodes.front().attributes["group"] = integer(c.group);
      addNode(g, "Relu", {"y"}, "relu");
      g.outputs = {{"relu", {}, {}}};
      if (observed) g.outputs.push_back({"y", {}, {}});
      Executor::Options plainOptions;
      plainOptions.fuse = false;
      Executor fused(g, "fused"), plain(g, "plain", plainOptions);
      const auto ops = fused.plannedOperators();
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.FusedConv"), observed ? 0 : 1);
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "Relu"), observed ? 1 : 0);
      const auto actual = fused.run({x}), expected = plain.run({x});
      ASSERT_EQ(actual.size(), expected.size());
      for (std::size_t k = 0; k < actual.size(); ++k) {
        EXPECT_LE(relativeDifference(actual[k], expected[k]), 1e-6) << k;
        EXPECT_GE(*std::min_element(actual[0].data<float>(), actual[0].data<float>() + actual[0].count()),
                  0.0f);
      }
    }
  }
}

// An exporter's guard: squeeze the last axis when it has one element, else pass the value through. The
// condition is computed from the shape of a convolution's output, known at load.
TEST(SmallProducts, ShapeGuardedBranchesAreSplicedIn) {
  auto graph = [](std::int64_t length, bool clash) {
    Graph g;
    g.opsets[""] = 17;
    Tensor w(ElementType::float32, {2, 1, 3});
    for (std::int64_t i = 0; i < w.count(); ++i) w.data<float>()[i] = 0.5f * static_cast<float>(i + 1);
    g.initializers["w"] = w;
    g.initializers["axis"] = Tensor::scalar<std::int64_t>(ElementType::int64, 2);
    g.initializers["last"] = Tensor(ElementType::int64, {1});
    g.initializers["last"].data<std::int64_t>()[0] = 2;
    g.initializers["one"] = Tensor::scalar<std::int64_t>(ElementType::int64, 1);
    addNode(g, "Conv", {"x", "w"}, "c");
    addNode(g, "Relu", {"c"}, "r");
    addNode(g, "Shape", {"r"}, "shape");
    addNode(g, "Gather", {"shape", "axis"}, "length");
    addNode(g, "Equal", {"length", "one"}, "single");
    auto then = std::make_shared<Graph>();
    addNode(*then, "Squeeze", {"r", "last"}, clash ? "c" : "squeezed");
    then->outputs.push_back({clash ? "c" : "squeezed", {}, {}});
    auto otherwise = std::make_shared<Graph>();
    addNode(*otherwise, "Identity", {"r"}, "same");
    otherwise->outputs.push_back({"same", {}, {}});
    auto& guard = addNode(g, "If", {"single"}, "y");
    guard.attributes["then_branch"].type = Attribute::Type::graph;
    guard.attributes["then_branch"].graph = then;
    guard.attributes["else_branch"].type = Attribute::Type::graph;
    guard.attributes["else_branch"].graph = otherwise;
    g.inputs.push_back({"x", {ElementType::float32, Shape{1, 1, length}}, {}});
    g.outputs.push_back({"y", {}, {}});
    return g;
  };
  Tensor x(ElementType::float32, {1, 1, 3});
  x.data<float>()[0] = 1;
  x.data<float>()[1] = -2;
  x.data<float>()[2] = 4;
  for (bool clash : {false, true}) {
    SCOPED_TRACE(clash ? "branch reuses an outer name" : "branch names its own values");
    Executor single(graph(3, clash), "guard");
    const auto ops = single.plannedOperators();
    // A branch whose value names are taken already in the outer graph stays a sub-graph.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "If"), clash ? 1 : 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Shape"), 0);
    if (clash) continue;  // (such a graph is not valid ONNX; it must load, its result is unspecified)
    const auto y = single.run({x});
    ASSERT_EQ(y[0].shape(), (Shape{1, 2}));
    // Channel k: relu(sum_j w[k][j] * x[j]).
    EXPECT_FLOAT_EQ(y[0].data<float>()[0], std::max(0.0f, 0.5f * 1 + 1.0f * -2 + 1.5f * 4));
    EXPECT_FLOAT_EQ(y[0].data<float>()[1], std::max(0.0f, 2.0f * 1 + 2.5f * -2 + 3.0f * 4));
  }
  // Five samples give three positions: the other branch, the value passed through.
  Tensor x5(ElementType::float32, {1, 1, 5});
  for (std::int64_t i = 0; i < 5; ++i) x5.data<float>()[i] = static_cast<float>(i);
  Executor wide(graph(5, false), "guard");
  const auto y = wide.run({x5});
  EXPECT_EQ(y[0].shape(), (Shape{1, 2, 3}));
}

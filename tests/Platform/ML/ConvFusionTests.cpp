/*
 * Checks Conv with a residual Add and a ReLU against a direct loop: each case builds a graph whose
 * weights (and bias, if any) are initializers, then computes the expected output in double
 * precision by the ONNX definition. The test runs that graph through a fused and an unfused
 * Executor at one and three threads. `convGraph` takes the reference's shape as the graph's
 * declared output, so `directConv` must run first. Empty strides, pads or dilations leave the
 * attribute off, and the reference then uses stride 1, pad 0 and dilation 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;
using mltest::ints;

namespace {

struct ConvCase {
  const char* name;
  Shape x;       // [N, C, spatial...]
  Shape w;       // [M, C, kernel...]
  // When not empty, its shape is either the output's or [1, M, 1...]; `directConv` tells the two
  // apart only by element count.
  Shape addend;  // empty: no residual
  std::vector<std::int64_t> strides, pads, dilations;
  bool bias, relu;
};

// Draws from the caller's generator, so each tensor depends on how many values were drawn before
// it.
Tensor randomTensor(const Shape& shape, std::mt19937& rng) {
  std::normal_distribution<float> dist(0, 1);
  Tensor t(ElementType::float32, shape);
  for (auto& v : t.span<float>()) v = dist(rng);
  return t;
}

// Conv(x, W [, B]) [+ r] [-> Relu] with W and B constants.
Graph convGraph(const ConvCase& c, const Tensor& w, const Tensor& b, const Shape& outShape) {
  Graph g;
  g.opsets[""] = 17;
  // Held as initializers, the weights are constants of the graph and not inputs given with each
  // run.
  g.initializers["W"] = w;
  std::vector<std::string> in{"x", "W"};
  if (c.bias) {
    g.initializers["B"] = b;
    in.push_back("B");
  }
  auto& conv = mltest::addNode(g, "Conv", in, "conv");
  if (!c.strides.empty()) conv.attributes["strides"] = ints(c.strides);
  if (!c.pads.empty()) conv.attributes["pads"] = ints(c.pads);
  if (!c.dilations.empty()) conv.attributes["dilations"] = ints(c.dilations);
  std::string last = "conv";
  // The residual is the Add's first operand; with a per-channel shape it broadcasts over batch and
  // positions.
  if (!c.addend.empty()) last = mltest::addNode(g, "Add", {"r", last}, "sum").outputs[0];
  if (c.relu) last = mltest::addNode(g, "Relu", {last}, "act").outputs[0];
  // Whichever node came last (Conv, Add or Relu) now writes "y". Any earlier consumer still reads
  // that node's input name, so the chain stays intact.
  g.nodes.back().outputs[0] = "y";
  g.inputs.push_back({"x", {ElementType::float32, c.x}, {}});
  if (!c.addend.empty()) g.inputs.push_back({"r", {ElementType::float32, c.addend}, {}});
  g.outputs.push_back({"y", {ElementType::float32, outShape}, {}});
  return g;
}

// The convolution by its definition, one output value at a time, then the residual (broadcast) and ReLU.
Tensor directConv(const ConvCase& c, const Tensor& x, const Tensor& w, const Tensor& b, const Tensor* r) {
  // Only ranks 1 and 2 are handled: for rank 1 the width, kernel width and column index are all
  // taken as 1 or 0, so the 2-D indexing below still works.
  const std::size_t rank = c.x.size() - 2;
  auto attr = [&](const std::vector<std::int64_t>& v, std::size_t i, std::int64_t fallback) {
    return v.empty() ? fallback : v[i];
  };
  Shape out{c.x[0], c.w[0]};
  for (std::size_t i = 0; i < rank; ++i) {
    // Span is the dilated kernel's extent. For "2-D dilated": dilation 2, kernel 3 gives a span of
    // 5, so the height is (17 + 0 + 0 - 5) / 1 + 1 = 13 and the width is 15, matching its addend
    // [1, 12, 13, 15].
    const std::int64_t span = attr(c.dilations, i, 1) * (c.w[i + 2] - 1) + 1;
    out.push_back(
        (c.x[i + 2] + attr(c.pads, i, 0) + attr(c.pads, i + rank, 0) - span) / attr(c.strides, i, 1) + 1);
  }
  Tensor y(ElementType::float32, out);
  const std::int64_t oh = out[2], ow = rank == 2 ? out[3] : 1;
  const std::int64_t ih = c.x[2], iw = rank == 2 ? c.x[3] : 1;
  const std::int64_t kh = c.w[2], kw = rank == 2 ? c.w[3] : 1;
  const std::int64_t C = c.x[1], M = c.w[0];
  for (std::int64_t n = 0; n < c.x[0]; ++n)
    for (std::int64_t m = 0; m < M; ++m)
      for (std::int64_t oy = 0; oy < oh; ++oy)
        for (std::int64_t ox = 0; ox < ow; ++ox) {
          // The sum is kept in double, so the reference's own rounding stays well below the 1e-3
          // tolerance.
          double acc = c.bias ? b.data<float>()[m] : 0.0;
          for (std::int64_t ch = 0; ch < C; ++ch)
            for (std::int64_t a = 0; a < kh; ++a)
              for (std::int64_t e = 0; e < kw; ++e) {
                // Input row = output row times stride, plus tap times dilation, minus the leading
                // pad. The trailing pads only change the output size.
                const std::int64_t yy =
                    oy * attr(c.strides, 0, 1) + a * attr(c.dilations, 0, 1) - attr(c.pads, 0, 0);
                const std::int64_t xx =
                    rank == 2 ? ox * attr(c.strides, 1, 1) + e * attr(c.dilations, 1, 1) - attr(c.pads, 1, 0)
                              : 0;
                // Taps that fall in the padding add nothing, which matches zero padding.
                if (yy < 0 || yy >= ih || xx < 0 || xx >= iw) continue;
                acc += static_cast<double>(x.data<float>()[((n * C + ch) * ih + yy) * iw + xx]) *
                       w.data<float>()[((m * C + ch) * kh + a) * kw + e];
              }
          float v = static_cast<float>(acc);
          if (r) {
            // The residual's shape is either the output's or [1, M, 1...] (one value per channel).
            const bool perChannel = r->count() == M;
            v += r->data<float>()[perChannel ? m : ((n * M + m) * oh + oy) * ow + ox];
          }
          // ReLU comes after the residual, in the same order as Add then Relu in the graph.
          if (c.relu) v = std::max(v, 0.0f);
          y.data<float>()[((n * M + m) * oh + oy) * ow + ox] = v;
        }
  return y;
}

}  // namespace

// A convolution with constant weights takes its residual and ReLU as it writes its output, on every path: the
// wide products, the few-positions one, pointwise and strided, padded and dilated windows.
TEST(Fusion, ConvolutionsTakeTheirResidualAndReluAndMatchTheDefinition) {
  const ConvCase cases[] = {
      {"2-D 3x3 pad 1 + residual + relu",
       {2, 5, 23, 37},
       {33, 5, 3, 3},
       {2, 33, 23, 37},
       {},
       {1, 1, 1, 1},
       {},
       true,
       true},
      {"2-D stride 2, no bias, relu",
       {1, 7, 20, 41},
       {40, 7, 3, 3},
       {},
       {2, 2},
       {1, 1, 1, 1},
       {},
       false,
       true},
      {"2-D dilated, residual only",
       {1, 3, 17, 19},
       {12, 3, 3, 3},
       {1, 12, 13, 15},
       {},
       {},
       {2, 2},
       true,
       false},
      // Enough channels for the Winograd products: the residual and the ReLU applied to their outputs.
      {"2-D 3x3 wide + residual + relu",
       {2, 16, 13, 29},
       {20, 16, 3, 3},
       {2, 20, 13, 29},
       {},
       {1, 1, 1, 1},
       {},
       true,
       true},
      {"2-D 3x3 wide, per-channel residual broadcast",
       {1, 24, 10, 18},
       {16, 24, 3, 3},
       {1, 16, 1, 1},
       {},
       {1, 1, 1, 1},
       {},
       false,
       true},
      {"pointwise + residual + relu", {2, 16, 9, 50}, {24, 16, 1, 1}, {2, 24, 9, 50}, {}, {}, {}, true, true},
      {"1-D + residual + relu", {1, 6, 300}, {64, 6, 5}, {1, 64, 298}, {}, {1, 1}, {}, true, true},
      {"1-D few positions (relu)", {1, 4, 6}, {10, 4, 3}, {}, {}, {}, {}, true, true},
      {"per-channel residual broadcast",
       {1, 4, 11, 13},
       {8, 4, 3, 3},
       {1, 8, 1, 1},
       {},
       {1, 1, 1, 1},
       {},
       true,
       true},
  };
  std::mt19937 rng(11);
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The bias is drawn even when a case has none, so that case's later draws stay the same; the
    // reference ignores it then.
    const Tensor x = randomTensor(c.x, rng), w = randomTensor(c.w, rng), b = randomTensor({c.w[0]}, rng);
    const Tensor r = c.addend.empty() ? Tensor() : randomTensor(c.addend, rng);
    std::vector<Tensor> inputs{x};
    if (!c.addend.empty()) inputs.push_back(r);
    const Tensor reference = directConv(c, x, w, b, c.addend.empty() ? nullptr : &r);

    Executor fused(convGraph(c, w, b, reference.shape()), "Conv");
    const auto ops = fused.plannedOperators();
    // A lone Conv with nothing to take on stays Conv; any residual or ReLU folds into one
    // FusedConv node.
    EXPECT_EQ(ops, std::vector<std::string>{(c.addend.empty() && !c.relu) ? "Conv" : "tonwick.FusedConv"});
    Executor::Options off;
    off.fuse = false;
    // Fusion is turned off here, so the node-by-node path is held to the same reference.
    Executor plain(convGraph(c, w, b, reference.shape()), "Conv", off);
    for (Executor* e : {&fused, &plain})
      for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
        // The limit holds only for this iteration's run.
        ml::ScopedThreadLimit limit(threads);
        const Tensor y = e->run(inputs)[0];
        ASSERT_EQ(y.shape(), reference.shape()) << threads;
        // The tolerance is absolute: 1e-3 for each element.
        for (std::int64_t i = 0; i < y.count(); ++i)
          ASSERT_NEAR(y.data<float>()[i], reference.data<float>()[i], 1e-3f)
              << (e == &fused ? "fused" : "plain") << ", " << threads << " threads, at " << i;
      }
  }
}

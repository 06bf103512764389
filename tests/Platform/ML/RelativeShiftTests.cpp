// The relative shift of position scores, written as Pad -> Reshape -> Slice -> Reshape -> Slice, runs as one
// tonwick.RelativeShift node with the bits of the five steps: for the shift itself (an encoder window's
// heads and length among the cases, shapes spelled with 0 and -1) and, through the same node, for chains
// whose values spell something else, at one and three threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;

namespace {

// Packs the values into a one-dimensional int64 tensor whose length is the count of values, the
// form Pad, Reshape and Slice read their pads, shapes, starts, ends and axes in.
Tensor int64s(const std::vector<std::int64_t>& values) {
  Tensor t(ElementType::int64, {static_cast<std::int64_t>(values.size())});
  std::copy(values.begin(), values.end(), t.data<std::int64_t>());
  return t;
}

// One case of the five-step chain: the input shape and the constants of each step, so a case can
// spell the relative shift or a near miss of it.
struct Chain {
  const char* what;
  Shape scores;  // P
  // Pad's begins for every axis, then its ends; a 1 in the begins of the last axis adds one column
  // in front.
  std::vector<std::int64_t> pads;
  std::vector<std::int64_t> tall;  // the first Reshape's shape
  std::int64_t rowStart, rowEnd, rowAxis;
  std::vector<std::int64_t> wide;  // the second Reshape's shape
  std::int64_t columnStart, columnEnd, columnAxis;
  // When true, the result is also checked against the band formula below; false cases must still
  // match the unfused chain bit for bit.
  bool shift;  // whether the values spell the relative shift
};

Graph chain(const Chain& c) {
  Graph g;
  // At opset 17 Pad, Reshape and Slice take these constants as inputs, so each is given as an
  // initializer.
  g.opsets[""] = 17;
  g.initializers["pads"] = int64s(c.pads);
  g.initializers["tall"] = int64s(c.tall);
  g.initializers["wide"] = int64s(c.wide);
  g.initializers["row_start"] = int64s({c.rowStart});
  g.initializers["row_end"] = int64s({c.rowEnd});
  g.initializers["row_axis"] = int64s({c.rowAxis});
  g.initializers["column_start"] = int64s({c.columnStart});
  g.initializers["column_end"] = int64s({c.columnEnd});
  g.initializers["column_axis"] = int64s({c.columnAxis});
  using mltest::addNode;
  // Example, the encoder window: [1,8,188,375] is padded to [1,8,188,376], read as [1,8,376,188],
  // loses its first row to [1,8,375,188], is read as [1,8,188,375] and cut to [1,8,188,188], T =
  // 188 and width 2T - 1.
  addNode(g, "Pad", {"p", "pads"}, "padded");
  addNode(g, "Reshape", {"padded", "tall"}, "tall_scores");
  addNode(g, "Slice", {"tall_scores", "row_start", "row_end", "row_axis"}, "dropped");
  addNode(g, "Reshape", {"dropped", "wide"}, "wide_scores");
  addNode(g, "Slice", {"wide_scores", "column_start", "column_end", "column_axis"}, "y");
  g.inputs.push_back({"p", {ElementType::float32, c.scores}, {}});
  g.outputs.push_back({"y", {ElementType::float32, std::nullopt}, {}});
  return g;
}

TEST(Fusion, RelativeShiftsRunInOnePassWithTheBitsOfTheFiveSteps) {
  // Slice's usual "to the end".
  constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const Chain cases[] = {
      {"an encoder window",
       {1, 8, 188, 375},
       {0, 0, 0, 1, 0, 0, 0, 0},
       {1, 8, 376, 188},
       1,
       big,
       2,
       {1, 8, 188, 375},
       0,
       188,
       3,
       true},
      {"0 and -1 in the shapes, negative axes",
       {2, 3, 7, 13},
       {0, 0, 0, 1, 0, 0, 0, 0},
       {0, 0, -1, 7},
       1,
       14,
       -2,
       {0, 3, 7, -1},
       0,
       7,
       -1,
       true},
      {"fewer columns than positions",
       {1, 2, 5, 9},
       {0, 0, 0, 1, 0, 0, 0, 0},
       {1, 2, 10, 5},
       1,
       big,
       2,
       {1, 2, 5, 9},
       0,
       3,
       3,
       true},
      {"one position",
       {1, 4, 1, 1},
       {0, 0, 0, 1, 0, 0, 0, 0},
       {1, 4, 2, 1},
       1,
       big,
       2,
       {1, 4, 1, 1},
       0,
       1,
       3,
       true},
      {"rank 3", {4, 6, 11}, {0, 0, 1, 0, 0, 0}, {4, 12, 6}, 1, big, 1, {4, 6, 11}, 0, 6, 2, true},
      {"two rows dropped",
       {1, 2, 6, 11},
       {0, 0, 0, 1, 0, 0, 0, 0},
       {1, 2, 12, 6},
       2,
       big,
       2,
       {1, 2, 5, 12},
       0,
       6,
       3,
       false},
      {"columns from the second",
       {1, 2, 6, 11},
       {0, 0, 0, 1, 0, 0, 0, 0},
       {1, 2, 12, 6},
       1,
       big,
       2,
       {1, 2, 6, 11},
       1,
       7,
       3,
       false},
      {"a zero after the row",
       {1, 2, 6, 11},
       {0, 0, 0, 0, 0, 0, 0, 1},
       {1, 2, 12, 6},
       1,
       big,
       2,
       {1, 2, 6, 11},
       0,
       6,
       3,
       false},
      {"scores not 2T - 1 wide",
       {1, 2, 4, 6},
       {0, 0, 0, 1, 0, 0, 0, 0},
       {1, 2, 7, 4},
       1,
       big,
       2,
       {1, 2, 4, 6},
       0,
       4,
       3,
       false},
      {"more columns than positions",
       {1, 2, 5, 9},
       {0, 0, 0, 1, 0, 0, 0, 0},
       {1, 2, 10, 5},
       1,
       big,
       2,
       {1, 2, 5, 9},
       0,
       7,
       3,
       false},
  };
  // A fixed seed keeps the random scores the same on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0, 1);
  for (const Chain& c : cases) {
    SCOPED_TRACE(c.what);
    Executor::Options off;
    off.fuse = false;
    // Both executors load the same chain; only the one with fusion on may plan the single fused
    // node, and the other one gives the reference.
    Executor fused(chain(c), "Shift");
    Executor plain(chain(c), "Shift", off);
    // The fused node is expected even for cases whose values are not the shift, since these run
    // through the same node.
    EXPECT_EQ(fused.plannedOperators(), std::vector<std::string>{"tonwick.RelativeShift"});
    Tensor p(ElementType::float32, c.scores);
    for (auto& v : p.span<float>()) v = dist(rng);
    const Tensor want = plain.run({p})[0];
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
      ml::ScopedThreadLimit limit(threads);
      const Tensor got = fused.run({p})[0];
      ASSERT_EQ(got.shape(), want.shape()) << threads << " threads";
      // Bits, not a tolerance: the fused node must give exactly what the five steps give, whatever
      // the thread count.
      EXPECT_EQ(std::memcmp(got.rawData(), want.rawData(), want.byteSize()), 0) << threads << " threads";
    }
    if (c.shift) {
      // The band each row reads: out[.., i, j] = P[.., i, T - 1 - i + j].
      const std::int64_t t = c.scores[c.scores.size() - 2], columns = want.shape().back();
      const std::int64_t width = c.scores.back();
      for (std::int64_t row = 0; row < want.count() / columns; ++row)
        for (std::int64_t j = 0; j < columns; ++j)
          ASSERT_EQ(want.data<float>()[row * columns + j], p.data<float>()[row * width + t - 1 - row % t + j])
              << "row " << row << ", column " << j;
    }
  }
}

TEST(Fusion, RelativeShiftsKeepTheirStepsWhenAStepIsReadElsewhere) {
  const Chain c{"", {1, 2, 5, 9}, {0, 0, 0, 1, 0, 0, 0, 0}, {1, 2, 10, 5}, 1, 1 << 20, 2, {1, 2, 5, 9}, 0, 5,
                3,  true};
  Graph g = chain(c);
  // Making the first Slice's result a graph output means it is read outside the chain, so the
  // steps must stay as they are and no fused node may be planned.
  g.outputs.push_back({"dropped", {ElementType::float32, std::nullopt}, {}});
  Executor e(std::move(g), "Shared");
  const auto ops = e.plannedOperators();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.RelativeShift"), 0);
}

}  // namespace

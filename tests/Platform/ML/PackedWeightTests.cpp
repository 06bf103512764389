// Products whose right-hand operand is a constant weight: packed once at load and reused by every run, on
// one thread and several, against a plain double-precision loop. Runs again at the lower kernel levels (see
// CMakeLists.txt), where the portable level leaves weights to OpenBLAS.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;
using mltest::integer;
using mltest::real;

namespace {

struct Case {
  const char* name;
  const char* op;  // "MatMul", "MatMul+Add+Relu" (fused with its bias) or "Gemm"
  Shape x;         // the input; its last dimension is the depth
  std::int64_t width;
  bool transB = false;
  Shape c;  // Gemm's C (empty: none)
  float alpha = 1.0f, beta = 1.0f;
};

const Case kCases[] = {
    {"OddRowsAndColumns", "MatMul", {1, 7, 33}, 255, false, {}, 1.0f, 1.0f},
    {"BatchesShareTheWeight", "MatMul", {2, 5, 64}, 40, false, {}, 1.0f, 1.0f},
    {"OneVector", "MatMul", {33}, 7, false, {}, 1.0f, 1.0f},
    {"ManyRowsBiasRelu", "MatMul+Add+Relu", {1, 255, 48}, 100, false, {}, 1.0f, 1.0f},
    {"OneRowBiasRelu", "MatMul+Add+Relu", {1, 1, 384}, 1000, false, {}, 1.0f, 1.0f},
    {"GemmTransposedWithRowBias", "Gemm", {9, 20}, 31, true, {31}, 1.0f, 1.0f},
    {"GemmScalarC", "Gemm", {1, 20}, 70, false, {1}, 0.5f, 2.0f},
    {"GemmOneRowC", "Gemm", {40, 20}, 33, true, {1, 33}, 1.5f, -1.0f},
    {"GemmFullC", "Gemm", {9, 20}, 31, false, {9, 31}, 1.0f, 0.5f},
    {"GemmNoC", "Gemm", {100, 7}, 1, true, {}, 1.0f, 1.0f},
    {"GemmZeroBetaLeavesCUnread", "Gemm", {5, 16}, 40, false, {40}, 1.0f, 0.0f},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<float> randomValues(std::int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0, 1);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (auto& x : v) x = dist(rng);
  return v;
}

Tensor tensorOf(Shape shape, const std::vector<float>& values) {
  Tensor t(ElementType::float32, std::move(shape));
  std::copy(values.begin(), values.end(), t.data<float>());
  return t;
}

class PackedWeights : public ::testing::TestWithParam<Case> {};

TEST_P(PackedWeights, MatchPlainLoopsOnEveryRun) {
  const Case& c = GetParam();
  const std::int64_t depth = c.x.back(), width = c.width;
  const std::string op = c.op;
  // The weight as stored: [depth, width], or [width, depth] for Gemm's transB.
  const std::vector<float> w = randomValues(depth * width, 3), bias = randomValues(width, 4);
  std::vector<float> cValues = randomValues(shapeCount(c.c), 5);
  // With a beta of 0, C is not read at all (as by GEMM): not even an infinity in it shows.
  if (c.beta == 0.0f) std::fill(cValues.begin(), cValues.end(), std::numeric_limits<float>::infinity());
  Graph g;
  g.opsets[""] = 17;
  g.initializers["w"] = tensorOf(c.transB ? Shape{width, depth} : Shape{depth, width}, w);
  if (op == "Gemm") {
    std::vector<std::string> in{"x", "w"};
    if (!c.c.empty()) {
      g.initializers["c"] = tensorOf(c.c, cValues);
      in.push_back("c");
    }
    auto& n = mltest::addNode(g, "Gemm", in, "y");
    n.attributes["transB"] = integer(c.transB ? 1 : 0);
    n.attributes["alpha"] = real(c.alpha);
    n.attributes["beta"] = real(c.beta);
  } else if (op == "MatMul") {
    mltest::addNode(g, "MatMul", {"x", "w"}, "y");
  } else {
    g.initializers["b"] = tensorOf({width}, bias);
    mltest::addNode(g, "MatMul", {"x", "w"}, "p");
    mltest::addNode(g, "Add", {"p", "b"}, "q");
    mltest::addNode(g, "Relu", {"q"}, "y");
  }
  g.inputs.push_back({"x", {ElementType::float32, c.x}, {}});
  Shape outShape(c.x.begin(), c.x.end() - 1);
  outShape.push_back(width);
  g.outputs.push_back({"y", {ElementType::float32, outShape}, {}});
  Executor executor(std::move(g), c.name);
  if (op == "MatMul+Add+Relu") {
    EXPECT_EQ(executor.plannedOperators(), std::vector<std::string>{"tonwick.FusedMatMul"});
  }

  const std::int64_t rows = shapeCount(c.x) / depth;
  unsigned seed = 10;
  for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    ml::ScopedThreadLimit limit(threads);
    for (int run = 0; run < 2; ++run) {  // new input values each run: the packed weight is reused
      const std::vector<float> x = randomValues(shapeCount(c.x), seed++);
      const Tensor y = executor.run({tensorOf(c.x, x)})[0];
      ASSERT_EQ(y.shape(), outShape);
      for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t j = 0; j < width; ++j) {
          double sum = 0;
          for (std::int64_t k = 0; k < depth; ++k)
            sum += static_cast<double>(x[static_cast<std::size_t>(i * depth + k)]) *
                   w[static_cast<std::size_t>(c.transB ? j * depth + k : k * width + j)];
          double expected = sum;
          if (op == "Gemm") {
            expected *= c.alpha;
            if (!c.c.empty() && c.beta != 0.0f) {
              const std::int64_t cRows = c.c.size() == 2 ? c.c[0] : 1, cCols = c.c.back();
              expected +=
                  c.beta *
                  cValues[static_cast<std::size_t>((cRows == 1 ? 0 : i) * cCols + (cCols == 1 ? 0 : j))];
            }
          } else if (op != "MatMul") {
            expected = std::max(0.0, expected + bias[static_cast<std::size_t>(j)]);
          }
          ASSERT_NEAR(y.data<float>()[i * width + j], expected, 1e-4 * (1 + std::abs(expected)))
              << threads << " threads, run " << run << ", at " << i << "," << j;
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Products, PackedWeights, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Weights stored in float16 and widened by a Cast before a product stay in float16 and are widened inside
// the product; results match float32 arithmetic on the same (half-rounded) weights.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/OnnxBuilder.hpp"
#include "tests/support/ScopedEnvironment.hpp"

using namespace ml::onnx;
using mltest::OnnxBuilder;

namespace {

// One float16-weight product, as a MatMul with the weight on the left or on the right, optionally
// followed by an Add of a bias with width values.
struct Case {
  const char* name;
  bool weightFirst;   // W16 @ x (as a tied output projection) instead of x @ W16
  std::int64_t rows;  // rows of x (x @ W16) or columns of x (W16 @ x)
  // depth is the dimension the product sums over; width is the weight's other dimension, so y has
  // width rows when weightFirst and width columns otherwise.
  std::int64_t depth, width;
  bool bias;
};

// Draws n values uniformly from [-1, 1) with a generator seeded by seed, so a given seed always
// yields the same values; weights, bias and inputs use different seeds.
std::vector<float> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

class HalfWeights : public ::testing::TestWithParam<Case> {};

TEST_P(HalfWeights, StayHalfAndMatchFloatArithmetic) {
  const Case& c = GetParam();
  // x @ W: x [rows, depth], W [depth, width]; W @ x: W [width, depth], x [depth, rows].
  const Shape wShape = c.weightFirst ? Shape{c.width, c.depth} : Shape{c.depth, c.width};
  const Shape xShape = c.weightFirst ? Shape{c.depth, c.rows} : Shape{c.rows, c.depth};
  // For weight_by_step (rows 1, depth 72, width 515) this gives W [515, 72], x [72, 1] and y [515,
  // 1].
  const Shape yShape = c.weightFirst ? Shape{c.width, c.rows} : Shape{c.rows, c.width};
  const auto weights = randomValues(static_cast<std::size_t>(c.depth * c.width), 3);
  // The expected values below widen these same halves back to float, so the rounding of the
  // weights to float16 is not counted as error.
  std::vector<std::uint16_t> halves(weights.size());
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = ml::floatToHalf(weights[i]);

  OnnxBuilder b(17);
  b.input("x", onnx::TensorProto::FLOAT, xShape).output("y", onnx::TensorProto::FLOAT, yShape);
  // The half weight is written straight into the graph proto as raw bytes, two per value in the
  // machine's byte order, then widened to float by the Cast that follows.
  auto* w = b.proto().mutable_graph()->add_initializer();
  w->set_name("w16");
  w->set_data_type(onnx::TensorProto::FLOAT16);
  for (auto d : wShape) w->add_dims(d);
  w->set_raw_data(std::string(reinterpret_cast<const char*>(halves.data()), halves.size() * 2));
  auto& cast = b.node("Cast", {"w16"}, {"w"});
  OnnxBuilder::intAttribute(cast, "to", onnx::TensorProto::FLOAT);
  const auto biasValues = randomValues(static_cast<std::size_t>(c.width), 5);
  if (c.bias) {
    b.floats("bias", {c.width}, biasValues);
    b.node("MatMul", c.weightFirst ? std::vector<std::string>{"w", "x"} : std::vector<std::string>{"x", "w"},
           {"product"});
    b.node("Add", {"product", "bias"}, {"y"});
  } else {
    b.node("MatMul", c.weightFirst ? std::vector<std::string>{"w", "x"} : std::vector<std::string>{"x", "w"},
           {"y"});
  }
  // The executor is built from the serialized model bytes, so it sees the same initializer and
  // Cast a loaded file would give.
  Executor executor(parseGraph(b.bytes(), {}, c.name), c.name);
  const auto planned = executor.plannedOperators();
  // A Cast left in the plan means the weight became float32 at load; none may remain.
  EXPECT_EQ(std::count(planned.begin(), planned.end(), "Cast"), 0) << "the weight was widened at load";

  const auto xValues = randomValues(static_cast<std::size_t>(shapeCount(xShape)), 7);
  Tensor x(ElementType::float32, xShape);
  std::copy(xValues.begin(), xValues.end(), x.data<float>());
  const Tensor y = executor.run({x}).at(0);
  ASSERT_EQ(y.shape(), yShape);
  for (std::int64_t i = 0; i < yShape[0]; ++i)
    for (std::int64_t j = 0; j < yShape[1]; ++j) {
      // The bias has one value per column j, so it only seeds the sum for x @ W; no weight-first
      // case sets bias.
      double expected = c.bias && !c.weightFirst ? biasValues[static_cast<std::size_t>(j)] : 0.0;
      for (std::int64_t p = 0; p < c.depth; ++p) {
        // W is row-major: element (i, p) of [width, depth] sits at i * depth + p, element (p, j)
        // of [depth, width] at p * width + j.
        const double wv = ml::halfToFloat(
            halves[static_cast<std::size_t>(c.weightFirst ? i * c.depth + p : p * c.width + j)]);
        // Likewise x [depth, rows] holds (p, j) at p * rows + j and x [rows, depth] holds (i, p)
        // at i * depth + p.
        const double xv = xValues[static_cast<std::size_t>(c.weightFirst ? p * c.rows + j : i * c.depth + p)];
        expected += wv * xv;
      }
      // The reference sums in double; 1e-4 absolute leaves room for float32 accumulation over up
      // to 72 terms.
      ASSERT_NEAR(y.data<float>()[i * yShape[1] + j], expected, 1e-4) << i << ", " << j;
    }
}

// Each name becomes the test's name through the lambda below, so names must be unique identifiers.
const Case kCases[] = {
    {"step_by_weight", false, 1, 64, 333, false},      {"few_rows_with_bias", false, 5, 48, 70, true},
    {"many_rows", false, 130, 40, 96, true},           {"weight_by_step", true, 1, 72, 515, false},
    {"weight_by_two_columns", true, 2, 33, 40, false}, {"weight_by_many_columns", true, 40, 24, 32, false},
};

INSTANTIATE_TEST_SUITE_P(Products, HalfWeights, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// Float16 weights packed at load in half precision, against float32 rows of any count: shapes that are no
// multiple of the micro-kernels' blocks (12 or 6 rows, 32 or 16 columns), one row, several batch entries,
// Gemm's transposed B, fused bias and activation. Equal to float32 arithmetic on the half-rounded weights,
// on one thread and several, with packing on and off (TONWICK_ML_NO_PACKING).
struct PackedCase {
  // One packed float16 product; the weight always enters as a Cast of a float16 initializer.
  const char* name;
  const char* op;  // "MatMul", "MatMul+Add+Relu", "Transpose+MatMul" or "Gemm"
  Shape x;         // the rows (the input, or its transpose); the last dimension is the depth
  // Columns of the product; the weight holds depth × width values.
  std::int64_t width;
  // Stores the weight as [width, depth]; only the Gemm branch passes this on as the transB
  // attribute.
  bool transB = false;
  Shape c;  // Gemm's C (empty: none)
  // Read only for Gemm, as alpha times the product plus beta times C.
  float alpha = 1.0f, beta = 1.0f;
};

const PackedCase kPackedCases[] = {
    {"one_row", "MatMul", {1, 1, 96}, 100, false, {}, 1.0f, 1.0f},
    {"one_vector", "MatMul", {45}, 31, false, {}, 1.0f, 1.0f},
    {"odd_rows_columns_depth", "MatMul", {1, 37, 45}, 67, false, {}, 1.0f, 1.0f},
    {"batches_past_the_tiles", "MatMul", {2, 29, 33}, 257, false, {}, 1.0f, 1.0f},
    {"large_enough_to_split_over_threads", "MatMul", {1, 61, 300}, 130, false, {}, 1.0f, 1.0f},
    {"rows_read_through_a_transpose", "Transpose+MatMul", {1, 40, 72}, 50, false, {}, 1.0f, 1.0f},
    {"bias_and_relu_fused", "MatMul+Add+Relu", {1, 50, 24}, 130, false, {}, 1.0f, 1.0f},
    // Few rows against a wide weight: split by columns alone, in pieces of uneven panel counts.
    {"few_rows_wide_weight_split_by_columns", "MatMul", {1, 40, 64}, 1100, false, {}, 1.0f, 1.0f},
    {"few_rows_wide_weight_bias_relu", "MatMul+Add+Relu", {1, 32, 64}, 1030, false, {}, 1.0f, 1.0f},
    {"gemm_transposed_with_row_bias", "Gemm", {13, 70}, 45, true, {45}, 1.0f, 1.0f},
    {"gemm_scaled_with_one_row_c", "Gemm", {25, 17}, 33, false, {1, 33}, 0.5f, 2.0f},
    {"gemm_many_rows_one_column", "Gemm", {100, 9}, 1, true, {}, 1.0f, 1.0f},
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const PackedCase& c, std::ostream* os) {
  *os << c.name;
}

class PackedHalfWeights : public ::testing::TestWithParam<PackedCase> {};

TEST_P(PackedHalfWeights, MatchFloatArithmeticOnTheRoundedWeights) {
  const PackedCase& c = GetParam();
  const std::string op = c.op;
  // The last dimension of x is the depth and all the others fold into rows: batches_past_the_tiles
  // {2, 29, 33} gives depth 33 and rows 58; one_vector {45} gives one row.
  const std::int64_t depth = c.x.back(), width = c.width, rows = shapeCount(c.x) / depth;
  const Shape wShape = c.transB ? Shape{width, depth} : Shape{depth, width};
  const auto weights = randomValues(static_cast<std::size_t>(depth * width), 11);
  std::vector<std::uint16_t> halves(weights.size());
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = ml::floatToHalf(weights[i]);
  const auto biasValues = randomValues(static_cast<std::size_t>(width), 12);
  const auto cValues = randomValues(static_cast<std::size_t>(shapeCount(c.c)), 13);
  // y keeps x's leading dimensions and replaces the depth by width: {2, 29, 33} becomes {2, 29,
  // 257}, and {45} becomes {31}.
  Shape yShape(c.x.begin(), c.x.end() - 1);
  yShape.push_back(width);

  // "Transpose+MatMul" takes x as [1, depth, rows] (a Transpose the product reads through).
  const bool transposed = op == "Transpose+MatMul";
  // rows_read_through_a_transpose takes x as {1, 72, 40}; the Transpose with perm {0, 2, 1} turns
  // it back into {1, 40, 72} rows.
  const Shape inShape = transposed ? Shape{1, depth, rows} : c.x;
  OnnxBuilder b(17);
  b.input("x", onnx::TensorProto::FLOAT, inShape).output("y", onnx::TensorProto::FLOAT, yShape);
  auto* w = b.proto().mutable_graph()->add_initializer();
  w->set_name("w16");
  w->set_data_type(onnx::TensorProto::FLOAT16);
  for (auto d : wShape) w->add_dims(d);
  w->set_raw_data(std::string(reinterpret_cast<const char*>(halves.data()), halves.size() * 2));
  OnnxBuilder::intAttribute(b.node("Cast", {"w16"}, {"w"}), "to", onnx::TensorProto::FLOAT);
  if (op == "Gemm") {
    std::vector<std::string> in{"x", "w"};
    if (!c.c.empty()) {
      b.floats("c", c.c, cValues);
      in.push_back("c");
    }
    auto& gemm = b.node("Gemm", in, {"y"});
    OnnxBuilder::intAttribute(gemm, "transB", c.transB ? 1 : 0);
    OnnxBuilder::floatAttribute(gemm, "alpha", c.alpha);
    OnnxBuilder::floatAttribute(gemm, "beta", c.beta);
  } else if (op == "MatMul") {
    b.node("MatMul", {"x", "w"}, {"y"});
  } else if (transposed) {
    OnnxBuilder::intsAttribute(b.node("Transpose", {"x"}, {"rows"}), "perm", {0, 2, 1});
    b.node("MatMul", {"rows", "w"}, {"y"});
  } else {
    b.floats("bias", {width}, biasValues);
    b.node("MatMul", {"x", "w"}, {"p"});
    b.node("Add", {"p", "bias"}, {"q"});
    b.node("Relu", {"q"}, {"y"});
  }

  // Each setting builds its own executor while the variable is set to "1" (packing off) or cleared
  // (packing on), and checks it against the same reference.
  for (const bool packing : {true, false}) {
    testsupport::ScopedEnvironment noPacking("TONWICK_ML_NO_PACKING",
                                             packing ? std::nullopt : std::optional<std::string>("1"));
    Executor executor(parseGraph(b.bytes(), {}, c.name), c.name);
    const auto planned = executor.plannedOperators();
    EXPECT_EQ(std::count(planned.begin(), planned.end(), "Cast"), 0) << "the weight was widened at load";
    if (op == "MatMul+Add+Relu" || transposed) {
      // The plan must be that single operator, so the Cast, Transpose, Add and Relu all fold into
      // the product.
      EXPECT_EQ(planned, std::vector<std::string>{"tonwick.FusedMatMul"});
    }
    // Reset per packing setting, so both settings see the same four inputs, seeds 20 to 23, over
    // two thread counts and two runs.
    unsigned seed = 20;
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
      ml::ScopedThreadLimit limit(threads);
      for (int run = 0; run < 2; ++run) {  // new values each run: the packed weight is reused
        const auto xValues = randomValues(static_cast<std::size_t>(shapeCount(c.x)), seed++);
        Tensor x(ElementType::float32, inShape);
        std::copy(xValues.begin(), xValues.end(), x.data<float>());
        const Tensor y = executor.run({x}).at(0);
        ASSERT_EQ(y.shape(), yShape);
        for (std::int64_t i = 0; i < rows; ++i)
          for (std::int64_t j = 0; j < width; ++j) {
            double expected = 0;
            // The x index follows the layout actually fed: for the transposed input, row i, depth
            // p sits at p * rows + i.
            for (std::int64_t p = 0; p < depth; ++p)
              expected +=
                  static_cast<double>(
                      xValues[static_cast<std::size_t>(transposed ? p * rows + i : i * depth + p)]) *
                  ml::halfToFloat(halves[static_cast<std::size_t>(c.transB ? j * depth + p : p * width + j)]);
            if (op == "Gemm") {
              // Following Gemm, alpha scales only the product and beta only C.
              expected *= c.alpha;
              if (!c.c.empty()) {
                // C broadcasts over rows and columns: gemm_transposed_with_row_bias has C {45}, so
                // cRows 1, cCols 45, and entry (i, j) reads cValues[j]; {1, 33} likewise reads one
                // row for every i.
                const std::int64_t cRows = c.c.size() == 2 ? c.c[0] : 1, cCols = c.c.back();
                expected +=
                    c.beta *
                    cValues[static_cast<std::size_t>((cRows == 1 ? 0 : i) * cCols + (cCols == 1 ? 0 : j))];
              }
            } else if (op == "MatMul+Add+Relu") {
              // The bias is added per column before the Relu clamps at zero.
              expected = std::max(0.0, expected + biasValues[static_cast<std::size_t>(j)]);
            }
            // The tolerance grows with the value: an expected 10 allows 1.1e-4, an expected 0
            // allows 1e-5.
            ASSERT_NEAR(y.data<float>()[i * width + j], expected, 1e-5 * (1 + std::abs(expected)))
                << (packing ? "packed" : "not packed") << ", " << threads << " threads, run " << run
                << ", at " << i << ", " << j;
          }
      }
    }
  }
}

// Test names come from PackedCase::name, as for the first suite.
INSTANTIATE_TEST_SUITE_P(Products, PackedHalfWeights, ::testing::ValuesIn(kPackedCases),
                         [](const ::testing::TestParamInfo<PackedCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

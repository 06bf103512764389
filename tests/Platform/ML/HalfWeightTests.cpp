// Weights stored in float16 and widened by a Cast before a product stay in float16 and are widened inside
// the product; results match float32 arithmetic on the same (half-rounded) weights.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "tests/Platform/ML/OnnxBuilder.hpp"

using namespace ml::onnx;
using mltest::OnnxBuilder;

namespace {

struct Case {
  const char* name;
  bool weightFirst;   // W16 @ x (as a tied output projection) instead of x @ W16
  std::int64_t rows;  // rows of x (x @ W16) or columns of x (W16 @ x)
  std::int64_t depth, width;
  bool bias;
};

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
  const Shape yShape = c.weightFirst ? Shape{c.width, c.rows} : Shape{c.rows, c.width};
  const auto weights = randomValues(static_cast<std::size_t>(c.depth * c.width), 3);
  std::vector<std::uint16_t> halves(weights.size());
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = ml::floatToHalf(weights[i]);

  OnnxBuilder b(17);
  b.input("x", onnx::TensorProto::FLOAT, xShape).output("y", onnx::TensorProto::FLOAT, yShape);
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
  Executor executor(parseGraph(b.bytes(), {}, c.name), c.name);
  const auto planned = executor.plannedOperators();
  EXPECT_EQ(std::count(planned.begin(), planned.end(), "Cast"), 0) << "the weight was widened at load";

  const auto xValues = randomValues(static_cast<std::size_t>(shapeCount(xShape)), 7);
  Tensor x(ElementType::float32, xShape);
  std::copy(xValues.begin(), xValues.end(), x.data<float>());
  const Tensor y = executor.run({x}).at(0);
  ASSERT_EQ(y.shape(), yShape);
  for (std::int64_t i = 0; i < yShape[0]; ++i)
    for (std::int64_t j = 0; j < yShape[1]; ++j) {
      double expected = c.bias && !c.weightFirst ? biasValues[static_cast<std::size_t>(j)] : 0.0;
      for (std::int64_t p = 0; p < c.depth; ++p) {
        const double wv = ml::halfToFloat(
            halves[static_cast<std::size_t>(c.weightFirst ? i * c.depth + p : p * c.width + j)]);
        const double xv = xValues[static_cast<std::size_t>(c.weightFirst ? p * c.rows + j : i * c.depth + p)];
        expected += wv * xv;
      }
      ASSERT_NEAR(y.data<float>()[i * yShape[1] + j], expected, 1e-4) << i << ", " << j;
    }
}

const Case kCases[] = {
    {"step_by_weight", false, 1, 64, 333, false},      {"few_rows_with_bias", false, 5, 48, 70, true},
    {"many_rows", false, 130, 40, 96, true},           {"weight_by_step", true, 1, 72, 515, false},
    {"weight_by_two_columns", true, 2, 33, 40, false}, {"weight_by_many_columns", true, 40, 24, 32, false},
};

INSTANTIATE_TEST_SUITE_P(Products, HalfWeights, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

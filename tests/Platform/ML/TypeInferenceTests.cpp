// Output types known at load where shapes are not: products further on rely on them to let go of a
// weight's original once they hold its packed form.
#include <gtest/gtest.h>

#include "Platform/ML/Onnx/ShapeInference.hpp"

using namespace ml::onnx;

namespace {

TEST(TypeInference, DataTypesPassThroughOperatorsOfUnknownShape) {
  const ElementType f32 = ElementType::float32, f16 = ElementType::float16, none = ElementType::undefined;
  const ValueInfo rows{f32, std::nullopt}, halfWeight{f16, std::vector<std::int64_t>{1024, 1024}},
      positions{ElementType::int64, std::nullopt};
  struct Case {
    const char* op;
    std::vector<ValueInfo> inputs;
    ElementType type;
  };
  const Case cases[] = {
      {"Slice", {rows, positions, positions}, f32},
      {"Reshape", {rows, positions}, f32},
      {"Conv", {rows, halfWeight}, f32},
      {"Pad", {rows, positions}, f32},
      {"MatMul", {rows, rows}, f32},
      // float32 rows against a float16 weight kept in half precision: the product's own business.
      {"MatMul", {rows, halfWeight}, none},
      {"Slice", {ValueInfo{}, positions, positions}, none},
      {"Shape", {rows}, ElementType::int64},
  };
  for (const Case& c : cases) {
    NodeInfo node;
    node.opType = c.op;
    node.outputs = {"y"};
    for (std::size_t i = 0; i < c.inputs.size(); ++i) node.inputs.push_back("in" + std::to_string(i));
    const auto out = inferOutputs(node, c.inputs, std::vector<const Tensor*>(c.inputs.size(), nullptr));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, c.type) << c.op << " with " << c.inputs.size() << " inputs";
  }
}

}  // namespace

// Operator forms of opsets 18 to 21, which the ONNX node test data on this machine (opset 17 at most)
// does not hold: one node per case, inputs fed at run time, outputs compared exactly (or to 1e-6).

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "tests/Platform/ML/OnnxBuilder.hpp"

using namespace ml::onnx;
using mltest::OnnxBuilder;

namespace {

// Values are held as double, so one list can serve float and integer tensors.
struct Value {
  int type;  // onnx::TensorProto element type
  std::vector<std::int64_t> dims;
  std::vector<double> values;
};

struct Case {
  const char* name;
  const char* op;
  int opset;
  std::vector<Value> inputs;
  // A single value becomes an INT attribute and any other count an INTS attribute, so a
  // one-element INTS list cannot be expressed.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> intAttributes;  // one value: an int
  std::vector<std::pair<std::string, std::string>> stringAttributes;
  std::vector<Value> outputs;
};

// These are onnx::TensorProto codes; tensorOf casts them straight to ElementType, which relies on
// both numberings agreeing.
constexpr int F = onnx::TensorProto::FLOAT, I64 = onnx::TensorProto::INT64, I32 = onnx::TensorProto::INT32;

Tensor tensorOf(const Value& v) {
  Tensor t(static_cast<ElementType>(v.type), v.dims);
  // Only these three types are filled. An empty value list, such as the [0] roi of the Resize
  // case, writes nothing.
  for (std::size_t i = 0; i < v.values.size(); ++i) {
    if (v.type == F) t.data<float>()[i] = static_cast<float>(v.values[i]);
    if (v.type == I64) t.data<std::int64_t>()[i] = static_cast<std::int64_t>(v.values[i]);
    if (v.type == I32) t.data<std::int32_t>()[i] = static_cast<std::int32_t>(v.values[i]);
  }
  return t;
}

class OpsetForms : public ::testing::TestWithParam<Case> {};

TEST_P(OpsetForms, RunAsTheirOpsetDefines) {
  const Case& c = GetParam();
  // The case's opset is the model's only import, so the node is read by that opset's definition.
  OnnxBuilder b(c.opset);
  std::vector<std::string> in, out;
  // Inputs are named x0, x1, and so on, and outputs y0, y1, and so on, in case order; run takes
  // and returns tensors by that same position.
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    in.push_back("x" + std::to_string(i));
    b.input(in.back(), c.inputs[i].type, c.inputs[i].dims);
  }
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    out.push_back("y" + std::to_string(i));
    b.output(out.back(), c.outputs[i].type, c.outputs[i].dims);
  }
  auto& node = b.node(c.op, in, out);
  for (auto& [name, v] : c.intAttributes) {
    if (v.size() == 1)
      OnnxBuilder::intAttribute(node, name, v[0]);
    else
      OnnxBuilder::intsAttribute(node, name, v);
  }
  for (auto& [name, v] : c.stringAttributes) {
    auto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(v);
  }
  // The model goes through serialisation and parseGraph, so it takes the same path as a model read
  // from a file.
  Executor executor(parseGraph(b.bytes(), {}, c.name), c.name);
  std::vector<Tensor> inputs;
  for (auto& v : c.inputs) inputs.push_back(tensorOf(v));
  const auto results = executor.run(inputs);
  ASSERT_EQ(results.size(), c.outputs.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The shape must match exactly before any value is compared.
    ASSERT_EQ(results[i].shape(), c.outputs[i].dims) << "output " << i;
    for (std::size_t k = 0; k < c.outputs[i].values.size(); ++k)
      EXPECT_NEAR(results[i].valueAsDouble(static_cast<std::int64_t>(k)), c.outputs[i].values[k], 1e-6)
          << "output " << i << " [" << k << "]";
  }
}

// Worked cases: pad_axes pads only axis 1 by one on each side, so row 1,2,3 becomes 0,1,2,3,0;
// pad_wrap adds two wrapped values before and one after, giving 2,3,1,2,3,1; reduce_mean over axis
// 1 of [[1,2,3],[4,5,6]] gives 2 and 5.
const Case kCases[] = {
    {"pad_axes",
     "Pad",
     18,
     {{F, {2, 3}, {1, 2, 3, 4, 5, 6}}, {I64, {2}, {1, 1}}, {F, {}, {0}}, {I64, {1}, {1}}},
     {},
     {},
     {{F, {2, 5}, {0, 1, 2, 3, 0, 0, 4, 5, 6, 0}}}},
    {"pad_wrap",
     "Pad",
     19,
     {{F, {1, 3}, {1, 2, 3}}, {I64, {4}, {0, 2, 0, 1}}},
     {},
     {{"mode", "wrap"}},
     {{F, {1, 6}, {2, 3, 1, 2, 3, 1}}}},
    {"reduce_mean_axes_input",
     "ReduceMean",
     18,
     {{F, {2, 3}, {1, 2, 3, 4, 5, 6}}, {I64, {1}, {1}}},
     {{"keepdims", {0}}},
     {},
     {{F, {2}, {2, 5}}}},
    {"split_num_outputs",
     "Split",
     18,
     {{F, {4}, {1, 2, 3, 4}}},
     {{"num_outputs", {2}}},
     {},
     {{F, {2}, {1, 2}}, {F, {2}, {3, 4}}}},
    {"bitwise_xor", "BitwiseXor", 18, {{I32, {2}, {5, 3}}, {I32, {1}, {1}}}, {}, {}, {{I32, {2}, {4, 2}}}},
    {"bitwise_not", "BitwiseNot", 18, {{I32, {2}, {0, 5}}}, {}, {}, {{I32, {2}, {-1, -6}}}},
    {"mish", "Mish", 18, {{F, {2}, {0, 1}}}, {}, {}, {{F, {2}, {0, std::tanh(std::log1p(std::exp(1.0)))}}}},
    {"dft_axis_input",
     "DFT",
     20,
     {{F, {1, 4, 1}, {1, 0, 0, 0}}, {I64, {}, {4}}, {I64, {}, {1}}},
     {},
     {},
     {{F, {1, 4, 2}, {1, 0, 1, 0, 1, 0, 1, 0}}}},
    {"resize_half_pixel_symmetric",
     "Resize",
     19,
     {{F, {1, 1, 1, 2}, {1, 2}}, {F, {0}, {}}, {F, {4}, {1, 1, 1, 2}}},
     {},
     {{"coordinate_transformation_mode", "half_pixel_symmetric"}},
     {{F, {1, 1, 1, 4}, {1, 1, 2, 2}}}},
    {"reshape_21",
     "Reshape",
     21,
     {{F, {2, 3}, {1, 2, 3, 4, 5, 6}}, {I64, {2}, {3, 2}}},
     {},
     {},
     {{F, {3, 2}, {1, 2, 3, 4, 5, 6}}}},
};

// Each case's name becomes its test name, so names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Opsets, OpsetForms, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

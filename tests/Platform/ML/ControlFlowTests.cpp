// Sub-graphs reading the values around them, and versions of operators newer than the executor knows.

#include <gtest/gtest.h>

#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "Platform/ML/Onnx/ShapeInference.hpp"
#include "tests/Platform/ML/OnnxBuilder.hpp"

using namespace ml::onnx;
using mltest::OnnxBuilder;

namespace {

onnx::NodeProto* addNode(onnx::GraphProto& g, const std::string& op, const std::vector<std::string>& in,
                         const std::vector<std::string>& out) {
  auto* n = g.add_node();
  n->set_op_type(op);
  n->set_name(op + "_" + out[0]);
  for (auto& i : in) n->add_input(i);
  for (auto& o : out) n->add_output(o);
  return n;
}

void graphAttribute(onnx::NodeProto& n, const std::string& name, const onnx::GraphProto& g) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::GRAPH);
  *a->mutable_g() = g;
}

// y = cond ? (inner ? x * w + b : x * w) : -x, where w is a weight of the main graph, b a value computed in
// it, and the inner If sits inside the outer branch: each branch reads values two scopes up.
std::string nestedIfModel() {
  OnnxBuilder b(16);
  b.input("cond", onnx::TensorProto::BOOL, {}).input("inner", onnx::TensorProto::BOOL, {});
  b.input("x", onnx::TensorProto::FLOAT, {3}).output("y", onnx::TensorProto::FLOAT, {3});
  b.floats("w", {3}, {2, 3, 4});
  b.node("Add", {"x", "x"}, {"bias"});  // computed at run time
  onnx::GraphProto scaledPlusBias, scaled, thenBranch, elseBranch;
  addNode(scaledPlusBias, "Mul", {"x", "w"}, {"m1"});
  addNode(scaledPlusBias, "Add", {"m1", "bias"}, {"r1"});
  scaledPlusBias.add_output()->set_name("r1");
  addNode(scaled, "Mul", {"x", "w"}, {"r2"});
  scaled.add_output()->set_name("r2");
  auto* inner = addNode(thenBranch, "If", {"inner"}, {"t"});
  graphAttribute(*inner, "then_branch", scaledPlusBias);
  graphAttribute(*inner, "else_branch", scaled);
  thenBranch.add_output()->set_name("t");
  addNode(elseBranch, "Neg", {"x"}, {"e"});
  elseBranch.add_output()->set_name("e");
  auto& node = b.node("If", {"cond"}, {"y"});
  graphAttribute(node, "then_branch", thenBranch);
  graphAttribute(node, "else_branch", elseBranch);
  return b.bytes();
}

Tensor boolean(bool v) {
  return Tensor::scalar<std::uint8_t>(ElementType::bool_, v ? 1 : 0);
}

TEST(ControlFlow, BranchesReadValuesOfEveryEnclosingGraph) {
  Executor executor(parseGraph(nestedIfModel(), {}, "nested"), "nested");
  Tensor x(ElementType::float32, {3});
  for (int i = 0; i < 3; ++i) x.data<float>()[i] = static_cast<float>(i + 1);
  struct Case {
    bool cond, inner;
    std::vector<float> expected;
  };
  for (const Case& c :
       {Case{true, true, {4, 10, 18}}, Case{true, false, {2, 6, 12}}, Case{false, true, {-1, -2, -3}}}) {
    auto out = executor.run({boolean(c.cond), boolean(c.inner), x});
    ASSERT_EQ(out[0].count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out[0].data<float>()[i], c.expected[i]) << c.cond << c.inner;
  }
}

TEST(ControlFlow, IfOutputsKeepWhatBothBranchesDeclare) {
  auto branch = [](ElementType type, std::optional<std::vector<std::int64_t>> shape) {
    auto g = std::make_shared<Graph>();
    GraphValue v;
    v.name = "out";
    v.info.type = type;
    v.info.shape = std::move(shape);
    g->outputs.push_back(v);
    return g;
  };
  using Dims = std::vector<std::int64_t>;
  struct Case {
    std::shared_ptr<Graph> then, otherwise;
    ElementType type;
    std::optional<Dims> shape;
  };
  const ElementType f = ElementType::float32;
  for (const Case& c :
       {Case{branch(f, Dims{2, 3}), branch(f, Dims{2, 3}), f, Dims{2, 3}},
        Case{branch(f, Dims{2, 3}), branch(f, Dims{2, 5}), f, Dims{2, -1}},
        Case{branch(f, Dims{2, 3}), branch(f, Dims{6}), f, std::nullopt},
        Case{branch(f, Dims{2}), branch(ElementType::int64, Dims{2}), ElementType::undefined, Dims{2}}}) {
    NodeInfo node;
    node.opType = "If";
    node.inputs = {"cond"};
    node.outputs = {"y"};
    node.attributes["then_branch"].type = Attribute::Type::graph;
    node.attributes["then_branch"].graph = c.then;
    node.attributes["else_branch"].type = Attribute::Type::graph;
    node.attributes["else_branch"].graph = c.otherwise;
    const auto out = inferOutputs(node, {ValueInfo{}}, {nullptr});
    EXPECT_EQ(out[0].type, c.type);
    EXPECT_EQ(out[0].shape, c.shape);
  }
}

TEST(ControlFlow, ABranchReadingAValueNoGraphDefinesIsRefused) {
  OnnxBuilder b(16);
  b.input("cond", onnx::TensorProto::BOOL, {}).output("y", onnx::TensorProto::FLOAT, {1});
  onnx::GraphProto branch;
  addNode(branch, "Neg", {"nowhere"}, {"r"});
  branch.add_output()->set_name("r");
  auto& node = b.node("If", {"cond"}, {"y"}, "choose");
  graphAttribute(node, "then_branch", branch);
  graphAttribute(node, "else_branch", branch);
  try {
    Executor executor(parseGraph(b.bytes(), {}, "orphan"), "orphan");
    FAIL() << "loaded";
  } catch (const ml::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("\"nowhere\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("choose"), std::string::npos) << e.what();
  }
}

TEST(ControlFlow, AnOpsetNewerThanKnownNamesOperatorVersionAndNode) {
  OnnxBuilder b(kNewestOpset + 1);
  b.input("x", onnx::TensorProto::FLOAT, {2}).output("y", onnx::TensorProto::FLOAT, {2});
  b.node("Relu", {"x"}, {"y"}, "activation");
  try {
    Executor executor(parseGraph(b.bytes(), {}, "future"), "future");
    FAIL() << "loaded";
  } catch (const ml::ModelError& e) {
    EXPECT_EQ(e.errorCase(), ml::ModelError::Case::unsupportedOperator);
    const std::string text = e.what();
    for (const std::string& part : {std::string("\"Relu\""), "opset " + std::to_string(kNewestOpset + 1),
                                    std::string("\"activation\"")})
      EXPECT_NE(text.find(part), std::string::npos) << text;
  }
}

}  // namespace

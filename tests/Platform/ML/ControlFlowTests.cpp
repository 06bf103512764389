// Sub-graphs reading the values around them, and versions of operators newer than the executor knows.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "Platform/ML/Onnx/ShapeInference.hpp"
#include "tests/Platform/ML/OnnxBuilder.hpp"

using namespace ml::onnx;
using mltest::OnnxBuilder;

namespace {

// Appends a node to a sub-graph proto, named from its operator and first output (so "Mul" writing
// "m1" becomes "Mul_m1"); out must hold at least one name, because out[0] is read unchecked.
onnx::NodeProto* addNode(onnx::GraphProto& g, const std::string& op, const std::vector<std::string>& in,
                         const std::vector<std::string>& out) {
  auto* n = g.add_node();
  n->set_op_type(op);
  n->set_name(op + "_" + out[0]);
  for (auto& i : in) n->add_input(i);
  for (auto& o : out) n->add_output(o);
  return n;
}

// Attaches g as a GRAPH attribute of n by copying it into the attribute, so g can be reused or
// changed afterwards without touching n.
void graphAttribute(onnx::NodeProto& n, const std::string& name, const onnx::GraphProto& g) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::GRAPH);
  *a->mutable_g() = g;
}

// y = cond ? (inner ? x * w + b : x * w) : -x, where w is a weight of the main graph, b a value computed in
// it, and the inner If sits inside the outer branch: each branch reads values two scopes up.
std::string nestedIfModel() {
  // Opset 16 for the builder; the branches are bare GraphProtos that declare no inputs, so every
  // name they read must resolve in an enclosing graph.
  OnnxBuilder b(16);
  b.input("cond", onnx::TensorProto::BOOL, {}).input("inner", onnx::TensorProto::BOOL, {});
  b.input("x", onnx::TensorProto::FLOAT, {3}).output("y", onnx::TensorProto::FLOAT, {3});
  b.floats("w", {3}, {2, 3, 4});
  // bias is produced by a node rather than stored as a weight, so the inner branch reads a value
  // that only exists once the main graph has run up to here.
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

// Bool tensors hold one byte per element, so a scalar of uint8_t 1 or 0 stands for true or false.
Tensor boolean(bool v) {
  return Tensor::scalar<std::uint8_t>(ElementType::bool_, v ? 1 : 0);
}

TEST(ControlFlow, BranchesReadValuesOfEveryEnclosingGraph) {
  // The empty braces pass no options to parseGraph; the model name appears in error messages.
  Executor executor(parseGraph(nestedIfModel(), {}, "nested"), "nested");
  Tensor x(ElementType::float32, {3});
  for (int i = 0; i < 3; ++i) x.data<float>()[i] = static_cast<float>(i + 1);
  struct Case {
    bool cond, inner;
    std::vector<float> expected;
  };
  // With x = {1, 2, 3}, w = {2, 3, 4} and bias = x + x = {2, 4, 6}: x * w = {2, 6, 12}, plus bias
  // gives {4, 10, 18}; without bias it stays {2, 6, 12}; the else branch gives -x.
  for (const Case& c :
       {Case{true, true, {4, 10, 18}}, Case{true, false, {2, 6, 12}}, Case{false, true, {-1, -2, -3}}}) {
    auto out = executor.run({boolean(c.cond), boolean(c.inner), x});
    ASSERT_EQ(out[0].count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out[0].data<float>()[i], c.expected[i]) << c.cond << c.inner;
  }
}

// Checks how the If's output type and shape are merged from what the two branches declare, without
// running anything.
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
  // The cases cover equal shapes, which are kept; one differing dimension, which becomes -1 ([2,
  // 3] and [2, 5] give [2, -1]); differing ranks, which leave the shape unknown; and differing
  // element types, which give undefined while the agreeing shape [2] survives.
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
    // The single input, cond, gets an empty ValueInfo, so the result depends only on the branch
    // declarations.
    const auto out = inferOutputs(node, {ValueInfo{}}, {nullptr});
    EXPECT_EQ(out[0].type, c.type);
    EXPECT_EQ(out[0].shape, c.shape);
  }
}

// acc' = acc + step (step read from the main graph), continuing while acc' < limit; acc' is also scanned.
std::string accumulatingLoop(bool withTripCount) {
  // The trip count is an optional first input; when it is left out, the Loop receives an empty
  // name in its place.
  OnnxBuilder b(16);
  if (withTripCount) b.input("trips", onnx::TensorProto::INT64, {});
  b.input("cond", onnx::TensorProto::BOOL, {}).input("acc", onnx::TensorProto::FLOAT, {1});
  b.input("step", onnx::TensorProto::FLOAT, {1}).input("limit", onnx::TensorProto::FLOAT, {1});
  b.output("final", onnx::TensorProto::FLOAT, {1}).output("history", onnx::TensorProto::FLOAT, {-1, 1});
  onnx::GraphProto body;
  // The body's inputs are the iteration number, the incoming condition and the carried
  // accumulator, in that order, as Loop passes them.
  for (const char* name : {"i", "c", "a"}) body.add_input()->set_name(name);
  addNode(body, "Add", {"a", "step"}, {"next"});
  addNode(body, "Less", {"next", "limit"}, {"more"});
  // Less on [1]-shaped operands gives a [1] bool, and Squeeze turns it into the scalar condition
  // the body's first output must be.
  addNode(body, "Squeeze", {"more"}, {"keepGoing"});
  addNode(body, "Identity", {"next"}, {"scanned"});
  for (const char* name : {"keepGoing", "next", "scanned"}) body.add_output()->set_name(name);
  // What the body declares of its scanned value shapes the empty stack of a loop that never runs.
  auto* scanned = body.mutable_output(2)->mutable_type()->mutable_tensor_type();
  scanned->set_elem_type(onnx::TensorProto::FLOAT);
  scanned->mutable_shape()->add_dim()->set_dim_value(1);
  // One carried value, acc, so of the body's outputs next is carried back in as "a" and scanned is
  // stacked into history.
  auto& node = b.node("Loop", {withTripCount ? "trips" : "", "cond", "acc"}, {"final", "history"});
  graphAttribute(node, "body", body);
  return b.bytes();
}

Tensor floats1(float v) {
  Tensor t(ElementType::float32, {1});
  t.data<float>()[0] = v;
  return t;
}

TEST(ControlFlow, LoopsStopAtTheirTripCountOrCondition) {
  struct Case {
    bool tripCount;
    std::int64_t trips;
    bool cond;
    float limit;
    std::vector<float> history;
  };
  // With acc = step = 1: 3 trips give 2, 3, 4. Zero trips, or cond false from the start, run no
  // iteration, so final stays 1 and history is [0, 1]. With no trip count and limit 4.5 the loop
  // yields 5, which fails 5 < 4.5, and stops, with that value already scanned. With 10 trips and
  // limit 3.5 the condition ends it after 4.
  for (const Case& c :
       {Case{true, 3, true, 100, {2, 3, 4}}, Case{true, 0, true, 100, {}}, Case{true, 5, false, 100, {}},
        Case{false, 0, true, 4.5f, {2, 3, 4, 5}}, Case{true, 10, true, 3.5f, {2, 3, 4}}}) {
    Executor executor(parseGraph(accumulatingLoop(c.tripCount), {}, "loop"), "loop");
    std::vector<Tensor> in;
    if (c.tripCount) in.push_back(Tensor::scalar<std::int64_t>(ElementType::int64, c.trips));
    for (Tensor t : {boolean(c.cond), floats1(1), floats1(1), floats1(c.limit)}) in.push_back(t);
    auto out = executor.run(in);
    SCOPED_TRACE(std::to_string(c.trips) + " trips, limit " + std::to_string(c.limit));
    EXPECT_FLOAT_EQ(out[0].data<float>()[0], c.history.empty() ? 1.0f : c.history.back());
    // An empty history must still be shaped [0, 1], taken from the dimension the body declares for
    // scanned.
    ASSERT_EQ(out[1].shape(), (Shape{static_cast<std::int64_t>(c.history.size()), 1}));
    for (std::size_t i = 0; i < c.history.size(); ++i) EXPECT_FLOAT_EQ(out[1].data<float>()[i], c.history[i]);
  }
}

TEST(ControlFlow, ALoopWithoutEndStopsWhenTheRunIsCancelled) {
  // No trip count and a limit never reached: only cancelling ends it.
  Executor executor(parseGraph(accumulatingLoop(false), {}, "endless"), "endless");
  foundation::CancellationToken token;
  // Cancels from another thread after 50 ms, while run is blocked inside the loop; join must
  // follow the EXPECT so the thread outlives the run.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  EXPECT_THROW(executor.run({boolean(true), floats1(0), floats1(0), floats1(1)}, &token),
               foundation::CancellationError);
  canceller.join();
}

TEST(ControlFlow, ScanWalksItsAxesInEitherDirection) {
  // Running sums of x [2, 3] along axis 1, read backwards, stacked along axis 1 of the output.
  OnnxBuilder b(16);
  b.input("init", onnx::TensorProto::FLOAT, {2}).input("x", onnx::TensorProto::FLOAT, {2, 3});
  b.output("sum", onnx::TensorProto::FLOAT, {2}).output("partials", onnx::TensorProto::FLOAT, {2, 3});
  onnx::GraphProto body;
  for (const char* name : {"s", "column"}) body.add_input()->set_name(name);
  addNode(body, "Add", {"s", "column"}, {"s2"});
  addNode(body, "Identity", {"s2"}, {"out"});
  for (const char* name : {"s2", "out"}) body.add_output()->set_name(name);
  auto& node = b.node("Scan", {"init", "x"}, {"sum", "partials"});
  graphAttribute(node, "body", body);
  OnnxBuilder::intAttribute(node, "num_scan_inputs", 1);
  OnnxBuilder::intsAttribute(node, "scan_input_axes", {1});
  // Direction 1 reads the scan axis backwards, so the slices along axis 1 arrive as columns {3,
  // 6}, then {2, 5}, then {1, 4}.
  OnnxBuilder::intsAttribute(node, "scan_input_directions", {1});
  OnnxBuilder::intsAttribute(node, "scan_output_axes", {1});
  Executor executor(parseGraph(b.bytes(), {}, "scan"), "scan");
  Tensor init = Tensor::zeros(ElementType::float32, {2});
  Tensor x(ElementType::float32, {2, 3});
  for (int i = 0; i < 6; ++i) x.data<float>()[i] = static_cast<float>(i + 1);  // rows 1 2 3 and 4 5 6
  auto out = executor.run({init, x});
  EXPECT_EQ(out[0].data<float>()[0], 6.0f);
  EXPECT_EQ(out[0].data<float>()[1], 15.0f);
  ASSERT_EQ(out[1].shape(), (Shape{2, 3}));
  // From init 0 the running sums are {3, 6}, {5, 11}, {6, 15}, written along axis 1 in the order
  // produced, so row 0 is 3 5 6 and row 1 is 6 11 15.
  const std::vector<float> expected = {3, 5, 6, 6, 11, 15};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[1].data<float>()[i], expected[static_cast<std::size_t>(i)]) << i;
}

TEST(ControlFlow, ABranchOfUnchangedInputsIsKeptAcrossRuns) {
  // y = x + (mode ? w : -w): the If reads mode and the weight only, so a run with the same mode reuses it.
  OnnxBuilder b(16);
  b.input("mode", onnx::TensorProto::BOOL, {}).input("x", onnx::TensorProto::FLOAT, {3});
  b.output("y", onnx::TensorProto::FLOAT, {3});
  b.floats("w", {3}, {1, 2, 3});
  onnx::GraphProto same, negated;
  addNode(same, "Identity", {"w"}, {"s"});
  same.add_output()->set_name("s");
  addNode(negated, "Neg", {"w"}, {"n"});
  negated.add_output()->set_name("n");
  auto& node = b.node("If", {"mode"}, {"offset"});
  graphAttribute(node, "then_branch", same);
  graphAttribute(node, "else_branch", negated);
  b.node("Add", {"x", "offset"}, {"y"});
  Executor::Options options;
  // Both runs below use mode false; caching needs the second run to see the same inputs before
  // anything is kept.
  options.memoPolicy.requireHeavyWork = false;  // the branch is tiny; what matters is that it may be kept
  Executor executor(parseGraph(b.bytes(), {}, "kept"), "kept", options);
  Tensor x = Tensor::zeros(ElementType::float32, {3});
  // Results are kept from the second run of the same inputs on (see MemoCache).
  executor.run({boolean(false), x});
  executor.run({boolean(false), x});
  const auto before = executor.memoStatistics();
  x.data<float>()[0] = 10;
  // Only x changes, and x is read by the Add outside the If, so the branch's -w is reused: y = {10
  // - 1, -2, -3}.
  const auto out = executor.run({boolean(false), x});
  EXPECT_GT(executor.memoStatistics().reused, before.reused);
  EXPECT_FLOAT_EQ(out[0].data<float>()[0], 9.0f);
  EXPECT_FLOAT_EQ(out[0].data<float>()[2], -3.0f);
}

TEST(ControlFlow, ABranchReadingAValueNoGraphDefinesIsRefused) {
  OnnxBuilder b(16);
  b.input("cond", onnx::TensorProto::BOOL, {}).output("y", onnx::TensorProto::FLOAT, {1});
  onnx::GraphProto branch;
  // "nowhere" is neither an input, a weight nor a node output in any scope, so the Executor must
  // reject the model while it is being built.
  addNode(branch, "Neg", {"nowhere"}, {"r"});
  branch.add_output()->set_name("r");
  // The fourth argument names the node; the error is expected to quote both the missing value and
  // this name.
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
  // One opset past the newest the registry knows, so even a common operator such as Relu has no
  // matching version.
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

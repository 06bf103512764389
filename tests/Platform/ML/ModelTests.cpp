/*
 * Tests loading, describing, running and compiling models built as small ONNX graphs with the test
 * builder. Each graph is written into a bundle folder beside a JSON description file. Most tests
 * write a bundle into the fixture's temporary folder, load it with Model::load, then call
 * prediction or predictions with dictionary feature providers. They then check values, backings,
 * or the case and text of the ModelError thrown. Error tests spoil one piece of an otherwise valid
 * graph or bundle, so the expected failure has one cause. The memory tests reset the kernel's
 * peak-resident counter, then compare its growth during a load against the size of the weights.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "tests/Platform/ML/OnnxBuilder.hpp"
#include "tests/support/Prerequisites.hpp"
#include "tests/support/SanitizerMemory.hpp"

namespace fs = std::filesystem;
using namespace ml;
using mltest::OnnxBuilder;

namespace {

// ONNX element type codes, used when declaring graph inputs and outputs through the builder.
constexpr int kFloat = ::onnx::TensorProto::FLOAT;
constexpr int kInt64 = ::onnx::TensorProto::INT64;

// y = relu(x W + b) over a dynamic batch; e = table[ids] with int64 ids inside the graph.
OnnxBuilder affineModel() {
  OnnxBuilder b;
  b.input("x", kFloat, {-1, 3}).input("ids", kInt64, {-1});
  b.output("y", kFloat, {-1, 2}).output("e", kFloat, {-1, 2});
  // W is 3x2 row-major, so its rows are [1, -1], [2, 0] and [0, 1]. It is the first initializer
  // added, which GraphErrorsNameTheNode relies on when it erases the first one.
  b.floats("W", {3, 2}, {1, -1, 2, 0, 0, 1});
  b.floats("b", {2}, {0.5f, -0.5f});
  // Table rows are [0, 1], [10, 11], [20, 21] and [30, 31], so row k starts at 10k; the
  // concurrency and batch tests check e against that.
  b.floats("table", {4, 2}, {0, 1, 10, 11, 20, 21, 30, 31});
  b.node("MatMul", {"x", "W"}, {"xw"});
  b.node("Add", {"xw", "b"}, {"pre"});
  b.node("Relu", {"pre"}, {"y"});
  b.node("Gather", {"table", "ids"}, {"e"});
  return b;
}

// The description overrides graph information. It widens x's batch to a range of 1 to 4 rows with
// a fixed width of 3, declares ids as Int32 although the graph reads int64, and declares y as
// Float16 although the graph computes float. Outputs it omits, such as e, keep the graph's type.
const char* kAffineDescription = R"({
  "formatVersion": 1,
  "metadata": {"author": "tests"},
  "inputs": [
    {"name": "x", "dataType": "Float32", "shape": [1, 3], "shapeConstraint": {"type": "range", "ranges": [[1, 4], [3, 3]]}},
    {"name": "ids", "dataType": "Int32", "shape": [2]}
  ],
  "outputs": [{"name": "y", "dataType": "Float16"}]
})";

fs::path writeBundle(const fs::path& dir, const std::string& name, const OnnxBuilder& model,
                     const std::string& description) {
  // The bundle folder is named after the model with the .mlmodelc suffix; the loaded model's name
  // comes from it, as the first test checks with "Affine".
  const fs::path bundle = dir / (name + ".mlmodelc");
  model.write(bundle / "model.onnx");
  mltest::writeText(bundle / "coremldata.bin", description);
  return bundle;
}

// Fills the array in logical row-major order, so shape {2, 3} with six values gives two rows of
// three.
MultiArray floats(std::vector<std::int64_t> shape, std::vector<float> values) {
  MultiArray a(std::move(shape), DataType::Float32);
  for (std::size_t i = 0; i < values.size(); ++i) a.setLinear(static_cast<std::int64_t>(i), values[i]);
  return a;
}

MultiArray ints(std::vector<std::int64_t> shape, std::vector<int> values) {
  MultiArray a(std::move(shape), DataType::Int32);
  for (std::size_t i = 0; i < values.size(); ++i) a.setLinear(static_cast<std::int64_t>(i), values[i]);
  return a;
}

// Passes only if fn throws a ModelError of case c whose message contains every string in mentions.
// Returning normally records a failure, and any other exception type escapes to the test
// framework.
void expectModelError(const std::function<void()>& fn, ModelError::Case c,
                      std::vector<std::string> mentions) {
  try {
    fn();
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.errorCase(), c) << e.what();
    for (auto& m : mentions)
      EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what() << " lacks " << m;
  }
}

class ModelTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture object and so a fresh temporary folder, which is why tests can
  // reuse bundle names such as "Affine".
  foundation::TemporaryDirectory temp{"ml-model-tests"};
  fs::path dir() const { return temp.path(); }
};

TEST_F(ModelTest, LoadsBundleAndPredictsWithDescribedTypes) {
  auto model = Model::load(writeBundle(dir(), "Affine", affineModel(), kAffineDescription));
  EXPECT_EQ(model->name(), "Affine");
  const auto& d = model->description();
  ASSERT_EQ(d.inputs.size(), 2u);
  // The described Int32 wins over the graph's int64 for ids, and Int32 arrays are accepted for it
  // below.
  EXPECT_EQ(d.input("ids")->dataType, DataType::Int32);
  EXPECT_EQ(d.output("y")->dataType, DataType::Float16);  // described
  EXPECT_EQ(d.output("e")->dataType, DataType::Float32);  // from the graph
  // The graph declares e as {-1, 2}; the description reports the dynamic batch dimension as 1.
  EXPECT_EQ(d.output("e")->shape, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(d.metadata.at("author"), "tests");

  // "unused" is not a model input; the prediction must ignore it rather than fail.
  DictionaryFeatureProvider in{{"x", floats({2, 3}, {1, 2, 3, -1, -1, -1})},
                               {"ids", ints({3}, {3, 0, -1})},
                               {"unused", FeatureValue::int64(1)}};
  auto out = model->prediction(in);
  // Only outputs are listed, in graph order: not the inputs, nor the intermediate values xw and
  // pre.
  EXPECT_EQ(out.featureNames(), (std::vector<std::string>{"y", "e"}));
  auto y = out.multiArray("y").array;
  EXPECT_EQ(y.dataType(), DataType::Float16);
  // row 0: [1+4+0, -1+0+3] + b = [5.5, 1.5]; row 1: [-3, 0] + b -> relu [0, 0]
  EXPECT_EQ(y.toFloatVector(), (std::vector<float>{5.5f, 1.5f, 0, 0}));
  auto e = out.multiArray("e").array;
  // Ids {3, 0, -1} pick table rows 3, 0 and 3, so e has three rows although x has two; each
  // input's batch is independent.
  EXPECT_EQ(e.shape(), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(e.toFloatVector(), (std::vector<float>{30, 31, 0, 1, 30, 31}));  // -1 counts from the end
  // The result is itself a provider that can feed another prediction.
  auto again =
      model->prediction(DictionaryFeatureProvider{{"x", floats({1, 3}, {0, 0, 1})}, {"ids", ints({1}, {1})}});
  // Ids {1} picks table row 1, [10, 11]; x here is [0, 0, 1], a single row within the described
  // range.
  EXPECT_EQ(again.multiArray("e").array.toFloatVector(), (std::vector<float>{10, 11}));
}

TEST_F(ModelTest, StridedInputsAndOutputBackings) {
  auto model = Model::load(writeBundle(dir(), "Affine", affineModel(), kAffineDescription));
  // A padded input (row stride 8) and a padded Float16 backing for y.
  auto x = MultiArray::withStrides({2, 3}, {8, 1}, DataType::Float32);
  const float values[] = {1, 2, 3, 0, 0, 1};
  for (int i = 0; i < 6; ++i) x.setLinear(i, values[i]);
  // The Float16 backing for y has strides {4, 2}, so its four values are spread through storage
  // and the output must be written through those strides.
  auto backing = MultiArray::withStrides({2, 2}, {4, 2}, DataType::Float16);
  PredictionOptions options;
  options.outputBackings["y"] = backing;
  auto out = model->prediction(DictionaryFeatureProvider{{"x", x}, {"ids", ints({1}, {2})}}, options);
  auto y = out.multiArray("y").array;
  // The returned y is the backing itself, not a copy.
  EXPECT_TRUE(y.sharesStorage(backing));
  EXPECT_EQ(y.data(), backing.data());
  // Row 1 of x is [0, 0, 1], so xW = [0, 1] and adding b gives [0.5, 0.5]; row 0 gives the same
  // [5.5, 1.5] as in the first test.
  EXPECT_EQ(backing.toFloatVector(), (std::vector<float>{5.5f, 1.5f, 0.5f, 0.5f}));
  // A backing of the wrong shape is refused.
  options.outputBackings["y"] = MultiArray({3, 2}, DataType::Float16);
  expectModelError(
      [&] {
        model->prediction(DictionaryFeatureProvider{{"x", x}, {"ids", ints({1}, {2})}}, options);
      },
      ModelError::Case::invalidInput, {"Affine", "\"y\""});
}

TEST_F(ModelTest, BackingMayBeAnInputArray) {
  OnnxBuilder b;
  b.input("state", kFloat, {4}).output("next", kFloat, {4});
  b.floats("one", {1}, {1});
  b.node("Add", {"state", "one"}, {"next"});
  // "{}" is an empty description, so every feature type and shape comes from the graph.
  auto model = Model::load(writeBundle(dir(), "Step", b, "{}"));
  auto state = floats({4}, {1, 2, 3, 4});
  PredictionOptions options;
  // The output backing is the same array passed as input, so each call reads state and writes
  // state + 1 into it; three calls turn {1, 2, 3, 4} into {4, 5, 6, 7}.
  options.outputBackings["next"] = state;
  for (int i = 0; i < 3; ++i) model->prediction(DictionaryFeatureProvider{{"state", state}}, options);
  EXPECT_EQ(state.toFloatVector(), (std::vector<float>{4, 5, 6, 7}));
}

TEST_F(ModelTest, PassThroughOutputsDoNotAliasTheInput) {
  OnnxBuilder b;
  b.input("x", kFloat, {3}).output("y", kFloat, {3});
  b.node("Identity", {"x"}, {"y"});
  auto model = Model::load(writeBundle(dir(), "Echo", b, "{}"));
  auto x = floats({3}, {1, 2, 3});
  // Identity makes y equal to x; the test expects a separate copy, so the later write to x must
  // not show in y.
  auto y = model->prediction(DictionaryFeatureProvider{{"x", x}}).multiArray("y").array;
  x.setLinear(0, 9);
  EXPECT_FALSE(y.sharesStorage(x));
  EXPECT_EQ(y.toFloatVector(), (std::vector<float>{1, 2, 3}));
}

TEST_F(ModelTest, RefusesBadInputsNamingTheFeature) {
  auto model = Model::load(writeBundle(dir(), "Affine", affineModel(), kAffineDescription));
  // Ids is shared by every case, so only x is wrong in each.
  auto ids = ints({1}, {0});
  struct Case {
    const char* what;
    DictionaryFeatureProvider input;
    std::string mention;
  };
  // Each case breaks x in one way. The mention is the part of the message that identifies the
  // fault, such as the given shape [1, 4] or the allowed range written as [1...4, 3].
  std::vector<Case> cases = {
      {"missing", DictionaryFeatureProvider{{"ids", ids}}, "\"x\" is missing"},
      {"not an array", DictionaryFeatureProvider{{"x", FeatureValue::double_(1)}, {"ids", ids}},
       "\"x\" is not a multi-array"},
      {"wrong type", DictionaryFeatureProvider{{"x", MultiArray({1, 3}, DataType::Float64)}, {"ids", ids}},
       "Float64"},
      {"wrong static dim",
       DictionaryFeatureProvider{{"x", MultiArray({1, 4}, DataType::Float32)}, {"ids", ids}}, "[1, 4]"},
      {"outside range", DictionaryFeatureProvider{{"x", MultiArray({5, 3}, DataType::Float32)}, {"ids", ids}},
       "[1...4, 3]"},
      {"wrong rank", DictionaryFeatureProvider{{"x", MultiArray({3}, DataType::Float32)}, {"ids", ids}},
       "[3]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectModelError([&] { model->prediction(c.input); }, ModelError::Case::invalidInput,
                     {"\"Affine\"", c.mention});
  }
  // An index outside the table fails in the node that uses it, not with a crash.
  expectModelError(
      [&] {
        // Ids 9 is beyond the table's four rows but passes the input checks; the failure comes
        // from running Gather, so its case is executionFailed and the message names the operator.
        model->prediction(
            DictionaryFeatureProvider{{"x", MultiArray({1, 3}, DataType::Float32)}, {"ids", ints({1}, {9})}});
      },
      ModelError::Case::executionFailed, {"Affine", "Gather"});
}

TEST_F(ModelTest, BundleErrorsAreClear) {
  // A valid bundle that each variant copies and then spoils in one way.
  const fs::path good = writeBundle(dir(), "Good", affineModel(), "{}");
  // Serialized graph bytes, cut at several lengths below to write truncated model files.
  const std::string bytes = affineModel().bytes();
  auto variant = [&](const std::string& name, const std::function<void(const fs::path&)>& spoil) {
    const fs::path b = dir() / (name + ".mlmodelc");
    fs::copy(good, b, fs::copy_options::recursive);
    spoil(b);
    return b;
  };
  // No folder exists at this path at all, which is a different case from a folder lacking a file.
  expectModelError([&] { Model::load(dir() / "Nothing.mlmodelc"); }, ModelError::Case::bundleNotFound,
                   {"Nothing.mlmodelc"});
  auto noDescription = variant("NoDescription", [](const fs::path& b) { fs::remove(b / "coremldata.bin"); });
  expectModelError([&] { Model::load(noDescription); }, ModelError::Case::invalidBundle,
                   {"NoDescription", "coremldata.bin"});
  auto badJson = variant(
      "BadJson", [](const fs::path& b) { mltest::writeText(b / "coremldata.bin", "{\"inputs\": [ "); });
  expectModelError([&] { Model::load(badJson); }, ModelError::Case::invalidBundle,
                   {"BadJson", "corrupt coremldata.bin"});
  // The description names an input "audio" that the graph does not have, and this is refused at
  // load.
  auto unknownFeature = variant("UnknownFeature", [](const fs::path& b) {
    mltest::writeText(b / "coremldata.bin", R"({"inputs": [{"name": "audio"}]})");
  });
  expectModelError([&] { Model::load(unknownFeature); }, ModelError::Case::invalidBundle,
                   {"UnknownFeature", "\"audio\""});
  auto noGraph = variant("NoGraph", [](const fs::path& b) { fs::remove(b / "model.onnx"); });
  expectModelError([&] { Model::load(noGraph); }, ModelError::Case::invalidModel, {"NoGraph", "model.onnx"});
  // Truncations at many points: every one is refused cleanly.
  for (std::size_t cut : {std::size_t{1}, bytes.size() / 7, bytes.size() / 2, bytes.size() - 3}) {
    auto truncated = variant("Truncated" + std::to_string(cut), [&](const fs::path& b) {
      mltest::writeText(b / "model.onnx", bytes.substr(0, cut));
    });
    expectModelError([&] { Model::load(truncated); }, ModelError::Case::invalidModel, {"Truncated"});
  }
  auto garbage = variant(
      "Garbage", [](const fs::path& b) { mltest::writeText(b / "model.onnx", std::string(300, '\xff')); });
  expectModelError([&] { Model::load(garbage); }, ModelError::Case::invalidModel, {"Garbage"});
}

TEST_F(ModelTest, GraphErrorsNameTheNode) {
  {
    OnnxBuilder b = affineModel();
    // Erases the first initializer, W, so MatMul reads a name that no node or initializer
    // provides.
    b.proto().mutable_graph()->mutable_initializer()->erase(
        b.proto().mutable_graph()->mutable_initializer()->begin());  // drop W
    expectModelError([&] { Model::load(writeBundle(dir(), "MissingWeight", b, "{}")); },
                     ModelError::Case::invalidModel, {"MissingWeight", "MatMul", "\"W\""});
  }
  {
    OnnxBuilder b;
    b.input("x", kFloat, {2}).output("y", kFloat, {2});
    // The fourth argument sets the node's name, which the error must report along with its
    // operator type.
    b.node("FancyOp", {"x"}, {"y"}, "fancy_1");
    expectModelError([&] { Model::load(writeBundle(dir(), "Unknown", b, "{}")); },
                     ModelError::Case::unsupportedOperator, {"Unknown", "FancyOp", "fancy_1"});
  }
  {
    OnnxBuilder b;
    b.input("x", kFloat, {2}).output("y", kFloat, {2});
    b.node("Relu", {"x"}, {"t"});
    b.node("Relu", {"t"}, {"x2"});
    // Add reads y, which only Add itself writes, so no order of the nodes can run the graph.
    b.node("Add", {"x2", "y"}, {"y"});  // y feeds itself
    expectModelError([&] { Model::load(writeBundle(dir(), "Cycle", b, "{}")); },
                     ModelError::Case::invalidModel, {"Cycle"});
  }
  {
    OnnxBuilder b;
    b.input("x", kFloat, {2}).output("z", kFloat, {2});
    // The graph declares output z, but no node produces it.
    b.node("Relu", {"x"}, {"y"});
    expectModelError([&] { Model::load(writeBundle(dir(), "NoOutput", b, "{}")); },
                     ModelError::Case::invalidModel, {"NoOutput", "\"z\""});
  }
  {
    // A raw_data blob shorter than its shape.
    OnnxBuilder b;
    b.input("x", kFloat, {2}).output("y", kFloat, {2});
    b.floats("w", {2}, {1, 2});
    // Appending a dimension turns w's shape {2} into {2, 5}, ten floats, while its raw data holds
    // two.
    b.proto().mutable_graph()->mutable_initializer(0)->add_dims(5);
    b.node("Add", {"x", "w"}, {"y"});
    expectModelError([&] { Model::load(writeBundle(dir(), "ShortWeight", b, "{}")); },
                     ModelError::Case::invalidModel, {"ShortWeight", "\"w\""});
  }
}

// Weights whose declared size disagrees with what the file holds: refused by name, before any allocation of
// the declared size and without a size computation wrapping around.
TEST_F(ModelTest, HostileWeightDeclarationsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(::onnx::TensorProto&)> spoil;
  };
  // Returns a spoiler that moves a weight to an external file with the given offset and length
  // strings. The returned lambda captures them by value because it outlives this call.
  auto external = [](const char* offset, const char* length) {
    return [=](::onnx::TensorProto& t) {
      t.clear_raw_data();
      t.set_data_location(::onnx::TensorProto::EXTERNAL);
      auto add = [&](const char* k, const char* v) {
        auto* e = t.add_external_data();
        e->set_key(k);
        e->set_value(v);
      };
      add("location", "weights.bin");
      add("offset", offset);
      add("length", length);
    };
  };
  // The cases cover a size whose byte count overflows, a 1e10-element shape with two stored
  // values, and a dimension of -2. They also cover external offsets that are not a number or
  // overflow int64 once 8 is added to its maximum, and a length of 800 reaching past an 8-byte
  // file.
  const std::vector<Case> cases = {
      {"WrappingSize",
       [](auto& t) {  // 2^61 doubles: the byte count wraps to 0, the size of the empty blob
         t.set_data_type(::onnx::TensorProto::DOUBLE);
         t.clear_dims();
         t.add_dims(std::int64_t{1} << 61);
         t.set_raw_data("");
       }},
      {"HugeWithoutData",
       [](auto& t) {  // 40 GB declared, two values stored
         t.clear_raw_data();
         t.add_float_data(1);
         t.add_float_data(2);
         t.clear_dims();
         t.add_dims(100000);
         t.add_dims(100000);
       }},
      {"NegativeDim", [](auto& t) { t.set_dims(0, -2); }},
      {"ExternalOffsetNotANumber", external("abc", "8")},
      {"ExternalOffsetOverflows", external("9223372036854775807", "8")},
      {"ExternalLengthTooLong", external("0", "800")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxBuilder b;
    b.input("x", kFloat, {2}).output("y", kFloat, {2});
    b.floats("w", {2}, {1, 2});
    b.node("Add", {"x", "w"}, {"y"});
    // The spoiler runs on the single initializer w after the graph is otherwise complete.
    c.spoil(*b.proto().mutable_graph()->mutable_initializer(0));
    const fs::path bundle = writeBundle(dir(), c.name, b, "{}");
    // Every bundle gets a real 8-byte weights file, so the external cases fail on their offsets
    // and lengths rather than on a missing file.
    mltest::writeText(bundle / "weights.bin", std::string(8, '\0'));
    expectModelError([&] { Model::load(bundle); }, ModelError::Case::invalidModel, {c.name, "\"w\""});
  }
}

// Attributes and constant inputs far outside what the input allows: a clear error naming the model and the
// node, at load or at prediction, never an absurd allocation, an endless loop or a read out of bounds.
TEST_F(ModelTest, AbsurdNodeParametersAreRefusedNamingTheNode) {
  constexpr std::int64_t huge = std::int64_t{1} << 40;
  struct Case {
    const char* name;
    std::function<void(OnnxBuilder&)> build;  // one node "bad" reading "x" [1, 1, 4], writing "y"
  };
  // HugePads pads a 4-wide input by 2^40 on each side. The Einsum equation names four letters plus
  // an ellipsis for a rank-3 input. ConstantOfShape asks for 10^18 elements. Reshape's 2^40 * 2^40
  // = 2^80 cannot fit in int64.
  const std::vector<Case> cases = {
      {"HugePads",
       [](OnnxBuilder& b) {
         auto& n = b.node("AveragePool", {"x"}, {"y"}, "bad");
         OnnxBuilder::intsAttribute(n, "kernel_shape", {2});
         OnnxBuilder::intsAttribute(n, "pads", {huge, huge});
       }},
      {"EllipsisBeyondRank",
       [](OnnxBuilder& b) {
         auto& n = b.node("Einsum", {"x"}, {"y"}, "bad");
         auto* a = n.add_attribute();
         a->set_name("equation");
         a->set_type(::onnx::AttributeProto::STRING);
         a->set_s("abcd...->a");
       }},
      {"HugeConstantOfShape",
       [](OnnxBuilder& b) {
         b.ints("shape", {3}, {1000000, 1000000, 1000000});
         b.node("ConstantOfShape", {"shape"}, {"c"}, "bad");
         b.node("Add", {"x", "c"}, {"y"}, "add");
       }},
      {"OverflowingReshape",
       [](OnnxBuilder& b) {
         b.ints("shape", {3}, {huge, huge, -1});
         b.node("Reshape", {"x", "shape"}, {"y"}, "bad");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxBuilder b;
    b.input("x", kFloat, {1, 1, 4}).output("y", kFloat, {});
    // Y is left without a declared shape, since each case's node would produce a different one.
    b.proto().mutable_graph()->mutable_output(0)->mutable_type()->mutable_tensor_type()->clear_shape();
    c.build(b);
    // Either load or prediction may throw; both must name the model and the node "bad", and the
    // error case is not checked.
    try {
      auto model = Model::load(writeBundle(dir(), c.name, b, "{}"));
      model->prediction(DictionaryFeatureProvider{{"x", floats({1, 1, 4}, {1, 2, 3, 4})}});
      ADD_FAILURE() << "no error";
    } catch (const ModelError& e) {  // refused at load (invalid model) or when run (execution failed)
      const std::string text = e.what();
      EXPECT_NE(text.find(c.name), std::string::npos) << text;
      EXPECT_NE(text.find("bad"), std::string::npos) << text;
    }
  }
}

TEST_F(ModelTest, ConcurrentPredictionsOnOneModel) {
  auto model = Model::load(writeBundle(dir(), "Affine", affineModel(), kAffineDescription));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Six threads share one model, and each runs 60 predictions; wrong counts mismatches atomically
  // instead of asserting inside the threads.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // V is unique per thread and call, at most 5 * 100 + 59 = 559, so a result crossing
        // between threads would show as a wrong value.
        const float v = static_cast<float>(t * 100 + i);
        auto out = model->prediction(
            DictionaryFeatureProvider{{"x", floats({1, 3}, {v, 0, 0})}, {"ids", ints({1}, {t % 4})}});
        // y = relu([v + 0.5, -v - 0.5]); Float16 holds these integers + 0.5 exactly below 1024.
        if (out.multiArray("y").array.getLinear(0) != v + 0.5f) ++wrong;
        // Ids t % 4 picks table row t % 4, whose first value is 10 times the row.
        if (out.multiArray("e").array.getLinear(0) != 10.0 * (t % 4)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ModelTest, CancellationAndBatches) {
  auto model = Model::load(writeBundle(dir(), "Affine", affineModel(), kAffineDescription));
  DictionaryFeatureProvider a{{"x", floats({1, 3}, {1, 0, 0})}, {"ids", ints({1}, {0})}};
  DictionaryFeatureProvider b{{"x", floats({1, 3}, {2, 0, 0})}, {"ids", ints({1}, {1})}};
  std::vector<DictionaryFeatureProvider> many;
  for (int i = 0; i < 20; ++i)
    many.push_back(
        DictionaryFeatureProvider{{"x", floats({1, 3}, {float(i), 0, 0})}, {"ids", ints({1}, {i % 4})}});
  // The batch holds pointers, so a, b and the twenty others are not copied; results come back in
  // the same order.
  std::vector<const FeatureProvider*> batch{&a, &b};
  for (auto& p : many) batch.push_back(&p);
  auto results = model->predictions(batch);
  ASSERT_EQ(results.size(), 22u);
  // B's x is [2, 0, 0], so y[0] = 2 * 1 + 0.5 = 2.5.
  EXPECT_EQ(results[1].multiArray("y").array.getLinear(0), 2.5);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i) + 2].multiArray("y").array.getLinear(0), i + 0.5);
    EXPECT_EQ(results[static_cast<std::size_t>(i) + 2].multiArray("e").array.getLinear(0), 10.0 * (i % 4));
  }
  // A bad entry fails the batch with its error.
  DictionaryFeatureProvider bad{{"ids", ints({1}, {0})}};
  // Bad lacks x, so the whole batch throws even though a and b are valid.
  EXPECT_THROW(model->predictions({&a, &bad, &b}), ModelError);
  foundation::CancellationToken token;
  // The token is cancelled before either call, so both must throw CancellationError rather than
  // return results.
  token.cancel();
  EXPECT_THROW(model->prediction(a, {}, &token), foundation::CancellationError);
  EXPECT_THROW(model->predictions({&a, &b}, {}, &token), foundation::CancellationError);
}

TEST_F(ModelTest, CompilesSourceModels) {
  // A bare .onnx with its weights in an external data file beside it.
  OnnxBuilder b;
  b.input("x", kFloat, {2}).output("y", kFloat, {2});
  b.floats("w", {2}, {3, 4});
  auto* w = b.proto().mutable_graph()->mutable_initializer(0);
  // Keeps the weight bytes written by floats, then moves them to weights.bin beside the source, so
  // the graph holds only a reference.
  const std::string raw = w->raw_data();
  w->clear_raw_data();
  w->set_data_location(::onnx::TensorProto::EXTERNAL);
  auto* loc = w->add_external_data();
  loc->set_key("location");
  loc->set_value("weights.bin");
  b.node("Mul", {"x", "w"}, {"y"});
  const fs::path source = dir() / "src" / "Scale.onnx";
  b.write(source);
  mltest::writeText(dir() / "src" / "weights.bin", raw);
  // Compiling writes a bundle named after the source file's stem into the output folder, and
  // copies the external weights into it.
  const fs::path compiled = Model::compile(source, dir() / "out");
  EXPECT_EQ(compiled, dir() / "out" / "Scale.mlmodelc");
  EXPECT_TRUE(fs::exists(compiled / "weights.bin"));
  auto model = Model::load(compiled);
  EXPECT_EQ(model->description().input("x")->shape, (std::vector<std::int64_t>{2}));
  auto out = model->prediction(DictionaryFeatureProvider{{"x", floats({2}, {1, 2})}});
  // Mul by w = [3, 4] gives [1 * 3, 2 * 4] = [3, 8].
  EXPECT_EQ(out.multiArray("y").array.toFloatVector(), (std::vector<float>{3, 8}));

  // An external data location that escapes the folder is refused.
  loc->set_value("../secret.bin");
  b.write(dir() / "evil" / "Evil.onnx");
  expectModelError([&] { Model::compile(dir() / "evil" / "Evil.onnx", dir() / "out"); },
                   ModelError::Case::invalidModel, {"outside"});

  // A package with a description; a failing compile leaves no half-written bundle behind.
  const fs::path package = dir() / "Affine.mlpackage";
  affineModel().write(package / "model.onnx");
  mltest::writeText(package / "coremldata.bin", kAffineDescription);
  auto compiledPackage = Model::load(Model::compile(package, dir() / "out"));
  EXPECT_EQ(compiledPackage->description().output("y")->dataType, DataType::Float16);
  // The description now names an output "nope" that the graph lacks, so compile fails.
  mltest::writeText(package / "coremldata.bin", R"({"outputs": [{"name": "nope"}]})");
  EXPECT_THROW(Model::compile(package, dir() / "out2"), ModelError);
  EXPECT_FALSE(fs::exists(dir() / "out2" / "Affine.mlmodelc"));
  // std::filesystem::is_empty throws for a missing path, so this requires out2 to exist and hold
  // nothing.
  EXPECT_TRUE(fs::is_empty(dir() / "out2"));
  expectModelError([&] { Model::compile(dir() / "Missing.onnx", dir() / "out"); },
                   ModelError::Case::bundleNotFound, {"Missing.onnx"});

  // The package layout with the model file under Data/com.apple.CoreML, given as the package or as the file.
  const fs::path nested = dir() / "Nested.mlpackage";
  // The model file here is named model.mlmodel and sits two folders down, while the description
  // stays at the package root.
  affineModel().write(nested / "Data" / "com.apple.CoreML" / "model.mlmodel");
  mltest::writeText(nested / "coremldata.bin", kAffineDescription);
  EXPECT_EQ(Model::compile(nested, dir() / "out3"), dir() / "out3" / "Nested.mlmodelc");
  const fs::path fromFile =
      Model::compile(nested / "Data" / "com.apple.CoreML" / "model.mlmodel", dir() / "out4");
  EXPECT_EQ(fromFile, dir() / "out4" / "Nested.mlmodelc");
  EXPECT_EQ(Model::load(fromFile)->description().output("y")->dataType, DataType::Float16);
}

}  // namespace

namespace {

// Reads a "Key: value kB" line of the process status file. Rfind at position 0 is a prefix test,
// and stol skips the spaces after the key and stops at " kB". Returns -1 when the file or key is
// missing.
long procStatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// Resets the process's peak-resident counter; false when the kernel does not let it.
bool resetPeakMemory() {
  // The temporary ofstream converts to false if the file could not be opened or the write failed.
  return static_cast<bool>(std::ofstream("/proc/self/clear_refs").write("5", 1));
}

// Loads a bundle; `growth` is then the resident peak during the load over what was resident before (KiB).
std::shared_ptr<Model> loadMeasuringPeak(const fs::path& bundle, long& growth) {
  // The peak counter must have been reset just before; otherwise VmHWM may still hold an older,
  // larger peak.
  const long before = procStatusKiB("VmRSS:");
  auto model = Model::load(bundle);
  growth = procStatusKiB("VmHWM:") - before;
  return model;
}

TEST_F(ModelTest, LoadingHoldsOneCopyOfTheWeights) {
  // 12 << 20 = 12,582,912 floats at 4 bytes each.
  constexpr std::int64_t n = 12 << 20;  // 48 MiB of float weights
  OnnxBuilder b;
  b.input("x", kFloat, {n}).output("y", kFloat, {n});
  b.floats("w", {n}, std::vector<float>(static_cast<std::size_t>(n), 0.5f));
  b.node("Mul", {"x", "w"}, {"y"});
  const fs::path bundle = writeBundle(dir(), "Big", b, "{}");
  // Drops the builder's in-memory copy of the weights once the bundle is on disk.
  b.proto().Clear();
  // The reset comes after the bundle was built and written, so the peaks of building it are not
  // counted.
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(resetPeakMemory(),
                                       "a kernel that lets a process reset its peak memory");
  long growth = 0;
  auto model = loadMeasuringPeak(bundle, growth);
  // 12,582,912 * 4 / 1024 = 49,152 KiB; 1.3 times that, scaled by residentPerByte, leaves no room
  // for a second full copy.
  const double weightKiB = n * 4.0 / 1024;
  EXPECT_LE(growth, 1.3 * weightKiB * testsupport::residentPerByte)
      << "the resident peak grew by " << growth << " KiB";
}

}  // namespace

// Float16 weights packed at load for the products: each original goes as soon as its product holds the packed
// form, so the weights are resident once, while loading and after; the products still compute.
TEST_F(ModelTest, PackedHalfWeightsAreHeldOnce) {
  // 1024 * 1024 weights of 2 bytes is 2 MiB per layer, times 24 layers.
  constexpr std::int64_t width = 1024, layers = 24;  // 48 MiB of float16 weights
  OnnxBuilder b;
  b.input("x", kFloat, {1, width}).output("y", kFloat, {1, width});
  // Every weight 1/1024 (exact in float16): a row of ones stays a row of ones through every layer.
  const std::string values(static_cast<std::size_t>(width * width * 2), '\0');
  std::string in = "x";
  // Each layer is a Float16 initializer cast to float, then a MatMul that chains the previous
  // output; the last layer writes y.
  for (std::int64_t l = 0; l < layers; ++l) {
    const std::string name = "w" + std::to_string(l);
    auto* w = b.proto().mutable_graph()->add_initializer();
    w->set_name(name + "_f16");
    w->set_data_type(::onnx::TensorProto::FLOAT16);
    w->add_dims(width);
    w->add_dims(width);
    std::string raw = values;
    // Little-endian halves keep the high byte at odd offsets, and the low bytes stay zero from
    // values.
    for (std::size_t i = 0; i < raw.size(); i += 2) raw[i + 1] = 0x14;  // 0x1400 = 2^-10
    w->set_raw_data(std::move(raw));
    OnnxBuilder::intAttribute(b.node("Cast", {name + "_f16"}, {name}), "to", ::onnx::TensorProto::FLOAT);
    const std::string out = l + 1 == layers ? "y" : "h" + std::to_string(l);
    b.node("MatMul", {in, name}, {out});
    in = out;
  }
  const fs::path bundle = writeBundle(dir(), "HalfLayers", b, "{}");
  b.proto().Clear();
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(resetPeakMemory(),
                                       "a kernel that lets a process reset its peak memory");
  long growth = 0;
  auto model = loadMeasuringPeak(bundle, growth);
  // The same 49,152 KiB as the float test, from 1024 * 1024 * 24 * 2 / 1024.
  const double weightKiB = static_cast<double>(width * width * layers) * 2.0 / 1024;
  EXPECT_LE(growth, 1.3 * weightKiB * testsupport::residentPerByte + testsupport::freedKiBKept)
      << "the resident peak grew by " << growth << " KiB";
  auto out = model->prediction(
      DictionaryFeatureProvider{{"x", floats({1, width}, std::vector<float>(width, 1.0f))}});
  const std::vector<float> y = out.multiArray("y").array.toFloatVector();
  ASSERT_EQ(y.size(), static_cast<std::size_t>(width));
  // Each layer sums 1024 products of 1 and 1/1024, giving 1, so after 24 layers y stays a row of
  // ones; the tolerance allows for rounding in the packed products.
  for (std::size_t j = 0; j < y.size(); ++j) ASSERT_NEAR(y[j], 1.0f, 1e-4) << j;
}

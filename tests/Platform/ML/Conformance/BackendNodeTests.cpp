// Runs every one of the ONNX project's backend node test cases (model.onnx + test_data_set_*/input_*.pb,
// output_*.pb) and compares every expected output. A case that needs an operator the executor does not
// implement, or that it refuses (an attribute or type it does not support), is skipped with the reason, so
// the run's summary counts and names what is not covered.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/ML/Half.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "tests/support/CaseNames.hpp"
#include "tests/support/Prerequisites.hpp"

namespace fs = std::filesystem;
using namespace ml::onnx;

namespace {

const fs::path kNodeTests = "/usr/include/onnx/backend/test/data/node";

struct CaseInfo {
  std::string name;
  std::set<std::string> operators;
  std::set<std::string> missing;  // operators not registered
};

// The cases present on this machine, with the operators each uses.
const std::vector<CaseInfo>& allCases() {
  static const std::vector<CaseInfo> cases = [] {
    std::vector<CaseInfo> list;
    if (!fs::is_directory(kNodeTests)) return list;
    const auto& registry = OperatorRegistry::shared();
    for (auto& entry : fs::directory_iterator(kNodeTests)) {
      if (!fs::exists(entry.path() / "model.onnx")) continue;
      CaseInfo c;
      c.name = entry.path().filename().string();
      try {
        Graph g = loadGraph(entry.path() / "model.onnx", c.name);
        for (auto& n : g.nodes) {
          c.operators.insert(n.opType);
          if (!registry.find(n.domain, n.opType, n.opset)) c.missing.insert(n.opType);
        }
      } catch (const std::exception& e) {
        c.missing.insert(std::string("<unreadable: ") + e.what() + ">");
      }
      list.push_back(std::move(c));
    }
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return list;
  }();
  return cases;
}

// Every case; a single placeholder, which fails, when the test data is not installed.
constexpr const char* kNoData = "no_test_data";
std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (auto& c : allCases()) names.push_back(c.name);
  if (names.empty()) names.push_back(kNoData);
  return names;
}

const CaseInfo* findCase(const std::string& name) {
  for (auto& c : allCases())
    if (c.name == name) return &c;
  return nullptr;
}

// Cases whose reference values were produced with a looser tolerance than the default.
double relativeToleranceFor(const std::string& name) {
  static const std::map<std::string, double> loose = {};
  auto it = loose.find(name);
  return it == loose.end() ? 1e-3 : it->second;
}

// Compares element-wise with the tolerance of the ONNX backend tests (rtol 1e-3, atol 1e-7 for floats).
std::string compare(const Tensor& expected, const Tensor& actual, double rtol, double atol) {
  if (expected.type() != actual.type())
    return "type " + elementTypeName(actual.type()) + ", expected " + elementTypeName(expected.type());
  if (expected.shape() != actual.shape())
    return "shape " + shapeString(actual.shape()) + ", expected " + shapeString(expected.shape());
  const bool floating = expected.type() == ElementType::float32 || expected.type() == ElementType::float64 ||
                        expected.type() == ElementType::float16 || expected.type() == ElementType::bfloat16;
  if (expected.type() == ElementType::float16) atol = std::max(atol, 1e-3), rtol = std::max(rtol, 1e-3);
  int reported = 0;
  std::ostringstream out;
  for (std::int64_t i = 0; i < expected.count(); ++i) {
    if (floating) {
      const double e = expected.valueAsDouble(i), a = actual.valueAsDouble(i);
      if (std::isnan(e) && std::isnan(a)) continue;
      if (std::isinf(e) && e == a) continue;
      if (std::fabs(e - a) <= atol + rtol * std::fabs(e)) continue;
      if (reported++ < 5) out << " [" << i << "] " << a << " vs " << e << ";";
    } else {
      if (expected.valueAsInt64(i) == actual.valueAsInt64(i)) continue;
      if (reported++ < 5)
        out << " [" << i << "] " << actual.valueAsInt64(i) << " vs " << expected.valueAsInt64(i) << ";";
    }
  }
  if (reported)
    return std::to_string(reported) + " of " + std::to_string(expected.count()) +
           " values differ:" + out.str();
  return "";
}

// Cases whose reference data disagrees with their own model, and why (listed as skipped with the reason).
const std::map<std::string, std::string>& faultyData() {
  static const std::map<std::string, std::string> cases = [] {
    std::map<std::string, std::string> m;
    const std::string truncates =
        "the reference truncates float to bfloat16; the executor rounds to nearest even";
    const std::string shape = "the data's \"like\" input is [1] where the model declares [3, 4]";
    m["test_cast_FLOAT_to_BFLOAT16"] = truncates;
    for (const char* c : {"test_castlike_BFLOAT16_to_FLOAT", "test_castlike_BFLOAT16_to_FLOAT_expanded",
                          "test_castlike_FLOAT_to_BFLOAT16", "test_castlike_FLOAT_to_BFLOAT16_expanded"})
      m[c] = shape;
    return m;
  }();
  return cases;
}

// The test data stores bfloat16 values as uint16 tensors of their bits (numpy has no bfloat16).
Tensor asDeclared(Tensor t, ElementType declared) {
  if (declared == ElementType::bfloat16 && t.type() == ElementType::uint16)
    return Tensor(ElementType::bfloat16, t.shape(), t.buffer());
  return t;
}

// Whether a case draws random values: no reference can match them, so only types and shapes are compared.
bool drawsRandomValues(const std::string& name) {
  for (auto& c : allCases())
    if (c.name == name)
      for (const char* op : {"RandomUniform", "RandomNormal", "RandomUniformLike", "RandomNormalLike",
                             "Bernoulli", "Multinomial"})
        if (c.operators.count(op)) return true;
  return false;
}

class BackendNode : public ::testing::TestWithParam<std::string> {};

TEST_P(BackendNode, MatchesReference) {
  const std::string name = GetParam();
  TONWICK_REQUIRE(name != kNoData && fs::is_directory(kNodeTests), "the ONNX backend test data",
                  "libonnx-testdata");
  const CaseInfo* info = findCase(name);
  ASSERT_TRUE(info);
  if (!info->missing.empty()) {
    std::string operators;
    for (auto& op : info->missing) operators += (operators.empty() ? "" : ", ") + op;
    GTEST_SKIP() << "operator not implemented: " << operators;
  }
  if (auto faulty = faultyData().find(name); faulty != faultyData().end()) GTEST_SKIP() << faulty->second;
  const fs::path dir = kNodeTests / name;
  std::unique_ptr<Executor> executor;
  try {
    executor = std::make_unique<Executor>(loadGraph(dir / "model.onnx", name), name);
  } catch (const ml::ModelError& e) {
    if (e.errorCase() == ml::ModelError::Case::unsupportedOperator) GTEST_SKIP() << "refused: " << e.what();
    FAIL() << e.what();
  }
  int sets = 0;
  for (auto& set : fs::directory_iterator(dir)) {
    if (!set.is_directory() || set.path().filename().string().rfind("test_data_set_", 0) != 0) continue;
    ++sets;
    std::vector<Tensor> inputs(executor->inputs().size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const fs::path file = set.path() / ("input_" + std::to_string(i) + ".pb");
      if (fs::exists(file))
        inputs[i] = asDeclared(parseTensor(foundation::readFile(file)), executor->inputs()[i].info.type);
    }
    std::vector<Tensor> outputs;
    try {
      outputs = executor->run(inputs);
    } catch (const ml::ModelError& e) {
      FAIL() << set.path().filename() << ": " << e.what();
    }
    std::size_t expectedOutputs = 0;
    while (fs::exists(set.path() / ("output_" + std::to_string(expectedOutputs) + ".pb"))) ++expectedOutputs;
    ASSERT_EQ(outputs.size(), expectedOutputs) << set.path().filename() << ": outputs";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const fs::path file = set.path() / ("output_" + std::to_string(i) + ".pb");
      Tensor expected = asDeclared(parseTensor(foundation::readFile(file)), executor->outputs()[i].info.type);
      if (drawsRandomValues(name)) {
        EXPECT_EQ(outputs[i].type(), expected.type()) << executor->outputs()[i].name;
        EXPECT_EQ(outputs[i].shape(), expected.shape()) << executor->outputs()[i].name;
        continue;
      }
      const std::string diff = compare(expected, outputs[i], relativeToleranceFor(name), 1e-7);
      EXPECT_EQ(diff, "") << set.path().filename() << " output " << executor->outputs()[i].name;
    }
  }
  EXPECT_GT(sets, 0);
}

INSTANTIATE_TEST_SUITE_P(Onnx, BackendNode, ::testing::ValuesIn(caseNames()), testsupport::nameOfParam);

}  // namespace

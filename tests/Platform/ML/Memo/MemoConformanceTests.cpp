// The ONNX backend node cases (Debian's libonnx-testdata) with results kept for every part of the graph,
// the whole graph included and cheap steps too: each data set runs until its results come from the kept
// set, then again with its inputs rewritten in place (reversed), then restored. Every run must give exactly
// the bytes of a run that keeps nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "tests/support/Prerequisites.hpp"

namespace fs = std::filesystem;
using namespace ml::onnx;

namespace {

const fs::path kNodeTests = "/usr/include/onnx/backend/test/data/node";

bool sameBytes(const Tensor& a, const Tensor& b) {
  if (a.isNull() || b.isNull()) return a.isNull() == b.isNull();
  return a.type() == b.type() && a.shape() == b.shape() &&
         std::memcmp(a.rawData(), b.rawData(), a.byteSize()) == 0;
}

// Reverses the elements of a tensor in its own memory.
void reverseInPlace(const Tensor& t) {
  const std::size_t size = elementByteSize(t.type());
  if (t.isNull() || size == 0) return;
  auto* bytes = static_cast<unsigned char*>(t.rawData());
  for (std::int64_t i = 0, j = t.count() - 1; i < j; ++i, --j)
    std::swap_ranges(bytes + i * static_cast<std::int64_t>(size),
                     bytes + (i + 1) * static_cast<std::int64_t>(size),
                     bytes + j * static_cast<std::int64_t>(size));
}

std::vector<Tensor> runOrEmpty(const Executor& e, const std::vector<Tensor>& inputs) {
  try {
    return e.run(inputs);
  } catch (const ml::ModelError&) {
    return {};
  }
}

std::string firstDifference(const std::vector<Tensor>& expected, const std::vector<Tensor>& actual) {
  if (expected.size() != actual.size()) return "the run failed with results kept";
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!sameBytes(expected[i], actual[i])) return "output " + std::to_string(i) + " differs";
  return "";
}

TEST(MemoConformance, BackendCasesGiveTheSameBytesWithResultsKept) {
  TONWICK_REQUIRE(fs::is_directory(kNodeTests), "the ONNX backend test data", "libonnx-testdata");
  std::vector<fs::path> cases;
  for (auto& entry : fs::directory_iterator(kNodeTests))
    if (fs::exists(entry.path() / "model.onnx")) cases.push_back(entry.path());
  std::sort(cases.begin(), cases.end());
  Executor::Options plainOptions, keptOptions;
  plainOptions.memoizeInputSubgraphs = false;
  keptOptions.memoPolicy.requireHeavyWork = false;
  keptOptions.memoPolicy.allowWholeGraph = true;
  std::size_t checked = 0, reusedCases = 0;
  std::vector<std::string> failures;
  for (const fs::path& dir : cases) {
    const std::string name = dir.filename().string();
    std::unique_ptr<Executor> plain, kept;
    try {
      Graph graph = loadGraph(dir / "model.onnx", name);
      // Random operators give new values at every run: there is nothing to compare.
      if (std::any_of(graph.nodes.begin(), graph.nodes.end(), [](const NodeInfo& n) {
            return n.opType.rfind("Random", 0) == 0 || n.opType == "Bernoulli" || n.opType == "Multinomial";
          }))
        continue;
      plain = std::make_unique<Executor>(graph, name, plainOptions);
      kept = std::make_unique<Executor>(std::move(graph), name, keptOptions);
    } catch (const std::exception&) {
      continue;  // operators or attributes the executor does not run: the backend suite lists them
    }
    for (auto& set : fs::directory_iterator(dir)) {
      if (!set.is_directory() || set.path().filename().string().rfind("test_data_set_", 0) != 0) continue;
      std::vector<Tensor> inputs(kept->inputs().size());
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const fs::path file = set.path() / ("input_" + std::to_string(i) + ".pb");
        if (fs::exists(file)) inputs[i] = parseTensor(foundation::readFile(file));
      }
      const std::vector<Tensor> expected = runOrEmpty(*plain, inputs);
      if (expected.empty()) continue;
      ++checked;
      auto fail = [&](const std::string& when, const std::string& what) {
        failures.push_back(name + "/" + set.path().filename().string() + " " + when + ": " + what);
      };
      // Seen once, kept at the second run, taken from the kept set at the third.
      for (int round = 0; round < 3; ++round)
        if (auto d = firstDifference(expected, runOrEmpty(*kept, inputs)); !d.empty())
          fail("run " + std::to_string(round), d);
      for (const Tensor& t : inputs) reverseInPlace(t);
      const std::vector<Tensor> reversed = runOrEmpty(*plain, inputs);
      if (!reversed.empty())
        if (auto d = firstDifference(reversed, runOrEmpty(*kept, inputs)); !d.empty())
          fail("inputs rewritten", d);
      for (const Tensor& t : inputs) reverseInPlace(t);
      if (auto d = firstDifference(expected, runOrEmpty(*kept, inputs)); !d.empty())
        fail("inputs restored", d);
    }
    if (kept->memoStatistics().reused > 0) ++reusedCases;
  }
  std::cout << checked << " data sets checked; results were taken from kept sets in " << reusedCases
            << " cases\n";
  EXPECT_GT(reusedCases, 100u);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace

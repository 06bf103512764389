#include "Platform/ML/Onnx/MemoPlan.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

namespace ml::onnx {
namespace {

bool isHeavy(const std::string& op) {
  static const std::set<std::string> heavy = {
      "MatMul", "FusedMatMul", "Gemm", "Conv",   "FusedConv",     "ConvTranspose", "Attention",
      "LSTM",   "GRU",         "RNN",  "Einsum", "MatMulInteger", "QLinearMatMul"};
  return heavy.count(op) > 0;
}

// A set of graph inputs, one bit each; the bit after the last input stands for "varies at every run".
using InputSet = std::vector<std::uint64_t>;

void unite(InputSet& a, const InputSet& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] |= b[i];
}
bool contains(const InputSet& s, std::size_t bit) {
  return (s[bit / 64] >> (bit % 64)) & 1;
}
void insert(InputSet& s, std::size_t bit) {
  s[bit / 64] |= std::uint64_t{1} << (bit % 64);
}
bool isSubset(const InputSet& a, const InputSet& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] & ~b[i]) return false;
  return true;
}
bool isEmpty(const InputSet& s) {
  return std::all_of(s.begin(), s.end(), [](std::uint64_t w) { return w == 0; });
}

}  // namespace

MemoPlan MemoPlan::build(const Graph& graph, const Policy& policy) {
  MemoPlan plan;
  plan.slotCount_ = graph.slotCount;
  plan.outputSlots_ = graph.outputSlots;
  const std::size_t inputCount = graph.inputSlots.size();
  const std::size_t variesBit = inputCount;
  const InputSet none((inputCount + 1 + 63) / 64, 0);

  std::vector<InputSet> slotSet(graph.slotCount, none);
  for (std::size_t i = 0; i < inputCount; ++i)
    insert(slotSet[static_cast<std::size_t>(graph.inputSlots[i])], i);
  std::vector<InputSet> stepSet(graph.steps.size(), none);
  for (std::size_t k = 0; k < graph.steps.size(); ++k) {
    const Step& step = graph.steps[k];
    InputSet& set = stepSet[k];
    if (step.varies) insert(set, variesBit);
    for (int s : step.in)
      if (s >= 0 && !graph.isConstant[static_cast<std::size_t>(s)])
        unite(set, slotSet[static_cast<std::size_t>(s)]);
    for (int s : step.out)
      if (s >= 0) slotSet[static_cast<std::size_t>(s)] = set;
  }

  // Steps grouped by their exact input set; a part depending on a subset of another's inputs is reused
  // whenever that one is, so nothing is lost by not merging them.
  std::map<InputSet, std::vector<int>> bySet;
  for (std::size_t k = 0; k < graph.steps.size(); ++k)
    if (!isEmpty(stepSet[k]) && !contains(stepSet[k], variesBit))
      bySet[stepSet[k]].push_back(static_cast<int>(k));

  plan.partOfStep_.assign(graph.steps.size(), -1);
  for (auto& [set, steps] : bySet) {
    const bool heavy = std::any_of(steps.begin(), steps.end(), [&](int k) {
      return isHeavy(graph.steps[static_cast<std::size_t>(k)].opType);
    });
    const bool wholeGraph =
        std::all_of(stepSet.begin(), stepSet.end(), [&](const InputSet& s) { return isSubset(s, set); });
    if (wholeGraph && !policy.allowWholeGraph) continue;
    std::vector<char> member(graph.steps.size(), 0);
    for (int k : steps) member[static_cast<std::size_t>(k)] = 1;
    std::vector<char> made(graph.slotCount, 0);
    for (int k : steps)
      for (int s : graph.steps[static_cast<std::size_t>(k)].out)
        if (s >= 0) made[static_cast<std::size_t>(s)] = 1;
    std::set<int> frontier;
    for (std::size_t k = 0; k < graph.steps.size(); ++k) {
      if (member[k]) continue;
      for (int s : graph.steps[k].in)
        if (s >= 0 && made[static_cast<std::size_t>(s)]) frontier.insert(s);
    }
    for (int s : graph.outputSlots)
      if (made[static_cast<std::size_t>(s)]) frontier.insert(s);
    if (frontier.empty()) continue;
    // Without real arithmetic of its own, a part is still worth keeping when a projected attention reads its
    // result (the encoder output made ready for the decoder's steps: a cast and a transpose of it).
    bool feedsProjection = false;
    for (std::size_t k = 0; k < graph.steps.size() && !feedsProjection; ++k)
      if (!member[k] && graph.steps[k].opType == "ProjectedAttention")
        for (int s : graph.steps[k].in) feedsProjection = feedsProjection || (s >= 0 && frontier.count(s));
    if (policy.requireHeavyWork && !heavy && !feedsProjection) continue;
    Part part;
    for (std::size_t i = 0; i < inputCount; ++i)
      if (contains(set, i)) part.inputs.push_back(static_cast<int>(i));
    part.steps = steps;
    part.frontier.assign(frontier.begin(), frontier.end());
    for (int k : steps) plan.partOfStep_[static_cast<std::size_t>(k)] = static_cast<int>(plan.parts_.size());
    plan.parts_.push_back(std::move(part));
  }
  if (plan.parts_.empty()) {
    plan.partOfStep_.clear();
    return plan;
  }
  for (const Step& step : graph.steps) {
    plan.stepInputs_.push_back(step.in);
    plan.stepOutputs_.push_back(step.out);
  }
  return plan;
}

std::vector<char> MemoPlan::stepsToRun(const std::vector<char>& reused) const {
  std::vector<char> run(stepInputs_.size(), 0);
  std::vector<char> needed(slotCount_, 0);
  for (int s : outputSlots_) needed[static_cast<std::size_t>(s)] = 1;
  for (std::size_t k = stepInputs_.size(); k-- > 0;) {
    const int part = partOfStep_[k];
    if (part >= 0 && reused[static_cast<std::size_t>(part)]) continue;
    bool wanted = false;
    for (int s : stepOutputs_[k])
      if (s >= 0 && needed[static_cast<std::size_t>(s)]) wanted = true;
    if (!wanted) continue;
    run[k] = 1;
    for (int s : stepInputs_[k])
      if (s >= 0) needed[static_cast<std::size_t>(s)] = 1;
  }
  return run;
}

}  // namespace ml::onnx

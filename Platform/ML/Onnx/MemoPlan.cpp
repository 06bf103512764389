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

// A set of graph inputs, one bit each, then one bit per shape-describing step; the last bit stands for
// "varies at every run".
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
  // Slots of the shape descriptions, by bit (after the graph inputs').
  std::vector<int> keySlots;
  for (const Step& step : graph.steps)
    if (step.describesShape && !step.out.empty() && step.out[0] >= 0) keySlots.push_back(step.out[0]);
  const std::size_t variesBit = inputCount + keySlots.size();
  const InputSet none((variesBit + 1 + 63) / 64, 0);

  std::vector<InputSet> slotSet(graph.slotCount, none);
  for (std::size_t i = 0; i < inputCount; ++i)
    insert(slotSet[static_cast<std::size_t>(graph.inputSlots[i])], i);
  std::vector<InputSet> stepSet(graph.steps.size(), none);
  std::vector<InputSet> described;  // by shape description: what the described value depends on
  for (std::size_t k = 0; k < graph.steps.size(); ++k) {
    const Step& step = graph.steps[k];
    InputSet& set = stepSet[k];
    if (step.varies) insert(set, variesBit);
    for (int s : step.in)
      if (s >= 0 && !graph.isConstant[static_cast<std::size_t>(s)])
        unite(set, slotSet[static_cast<std::size_t>(s)]);
    // A shape description adds nothing to a set that holds what the described value came from (the main
    // road of a graph reads its inputs and the shapes of its own values).
    for (std::size_t key = described.size(); key-- > 0;) {
      if (!contains(set, inputCount + key)) continue;
      InputSet rest = set;
      rest[(inputCount + key) / 64] &= ~(std::uint64_t{1} << ((inputCount + key) % 64));
      if (isSubset(described[key], rest)) set = rest;
    }
    for (int s : step.out)
      if (s >= 0) slotSet[static_cast<std::size_t>(s)] = set;
    // The step itself runs when what it describes exists; its result stands for itself.
    if (step.describesShape && !step.out.empty() && step.out[0] >= 0) {
      InputSet own = none;
      insert(own, inputCount + described.size());
      described.push_back(set);
      slotSet[static_cast<std::size_t>(step.out[0])] = own;
    }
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
    // With the shape descriptions its inputs determine.
    InputSet covered = set;
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t key = 0; key < described.size(); ++key)
        if (!contains(covered, inputCount + key) && isSubset(described[key], covered)) {
          insert(covered, inputCount + key);
          grew = true;
        }
    }
    const bool wholeGraph =
        std::all_of(stepSet.begin(), stepSet.end(), [&](const InputSet& s) { return isSubset(s, covered); });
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
    for (std::size_t i = 0; i < keySlots.size(); ++i)
      if (contains(set, inputCount + i)) part.keys.push_back(keySlots[i]);
    std::sort(part.keys.begin(), part.keys.end());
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

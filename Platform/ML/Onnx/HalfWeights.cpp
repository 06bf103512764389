/*
 * Finds each Cast to float32 of a rank-2 float16 constant whose every reader uses it as a MatMul
 * operand, a Gemm's B or a single-output Gather's data. It points those readers at the half weight
 * and drops the Cast. A Gather keeps its result name by writing to "<output>.half" and gaining a
 * Cast after it that widens back into the old name. Readers are indexed once up front, and drops
 * and insertions are applied in a final pass that keeps node order.
 */
#include "Platform/ML/Onnx/HalfWeights.hpp"

#include <unordered_map>

namespace ml::onnx {

void keepHalfWeights(std::vector<NodeInfo>& nodes,
                     const std::map<std::string, Tensor, std::less<>>& constants,
                     const std::set<std::string, std::less<>>& outputs) {
  // Who reads each value, and at which input.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> readers;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (std::size_t k = 0; k < nodes[i].inputs.size(); ++k)
      if (!nodes[i].inputs[k].empty()) readers[nodes[i].inputs[k]].emplace_back(i, k);
  std::vector<char> dropped(nodes.size(), 0);
  std::vector<std::vector<NodeInfo>> after(nodes.size());  // nodes to insert after each node
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeInfo& cast = nodes[i];
    if (cast.opType != "Cast" || !cast.domain.empty() || cast.inputs.size() != 1 ||
        cast.outputs.size() != 1 || cast.getInt("to", 0) != static_cast<std::int64_t>(ElementType::float32))
      continue;
    const auto weight = constants.find(cast.inputs[0]);
    if (weight == constants.end() || weight->second.type() != ElementType::float16 ||
        weight->second.rank() != 2)
      continue;
    const std::string& widened = cast.outputs[0];
    // A graph output must still be produced, so its Cast stays.
    if (outputs.count(widened)) continue;
    // Products read the halves; lookups (Gather of rows, as a tied token embedding) gather halves and widen
    // only the rows they took.
    const auto& uses = readers[widened];
    // A value nobody reads starts as not handled, so its Cast is kept.
    bool handled = !uses.empty();
    for (auto [node, input] : uses) {
      const NodeInfo& n = nodes[node];
      handled = handled && n.domain.empty() &&
                ((n.opType == "MatMul" && input < 2) || (n.opType == "Gemm" && input == 1) ||
                 (n.opType == "Gather" && input == 0 && n.outputs.size() == 1));
    }
    if (!handled) continue;
    for (auto [node, input] : uses) {
      NodeInfo& n = nodes[node];
      n.inputs[input] = cast.inputs[0];
      if (n.opType != "Gather") continue;
      NodeInfo widen;
      widen.opType = "Cast";
      widen.opset = cast.opset;
      widen.name = n.name + ".widen";
      // Worked: Gather "g" writing "x" now writes "x.half", and "g.widen" reads "x.half" and
      // writes "x" with the original "to".
      widen.inputs = {n.outputs[0] + ".half"};
      widen.outputs = {n.outputs[0]};
      widen.attributes["to"] = cast.attributes.at("to");
      n.outputs[0] = widen.inputs[0];
      after[node].push_back(std::move(widen));
    }
    dropped[i] = 1;
  }
  std::vector<NodeInfo> kept;
  kept.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Each inserted Cast directly follows its Gather, so it comes after its input and before any
    // reader of its output.
    if (!dropped[i]) kept.push_back(std::move(nodes[i]));
    for (auto& extra : after[i]) kept.push_back(std::move(extra));
  }
  nodes = std::move(kept);
}

}  // namespace ml::onnx

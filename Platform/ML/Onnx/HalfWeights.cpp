#include "Platform/ML/Onnx/HalfWeights.hpp"

#include <unordered_map>

namespace ml::onnx {

void keepHalfWeights(std::vector<NodeInfo>& nodes, const std::map<std::string, Tensor, std::less<>>& constants,
                     const std::set<std::string, std::less<>>& outputs) {
  // Who reads each value, and at which input.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> readers;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (std::size_t k = 0; k < nodes[i].inputs.size(); ++k)
      if (!nodes[i].inputs[k].empty()) readers[nodes[i].inputs[k]].emplace_back(i, k);
  std::vector<char> dropped(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeInfo& cast = nodes[i];
    if (cast.opType != "Cast" || !cast.domain.empty() || cast.inputs.size() != 1 || cast.outputs.size() != 1 ||
        cast.getInt("to", 0) != static_cast<std::int64_t>(ElementType::float32))
      continue;
    const auto weight = constants.find(cast.inputs[0]);
    if (weight == constants.end() || weight->second.type() != ElementType::float16 || weight->second.rank() != 2)
      continue;
    const std::string& widened = cast.outputs[0];
    if (outputs.count(widened)) continue;
    const auto& uses = readers[widened];
    bool onlyProducts = !uses.empty();
    for (auto [node, input] : uses)
      onlyProducts = onlyProducts && nodes[node].opType == "MatMul" && nodes[node].domain.empty() && input < 2;
    if (!onlyProducts) continue;
    for (auto [node, input] : uses) nodes[node].inputs[input] = cast.inputs[0];
    dropped[i] = 1;
  }
  std::vector<NodeInfo> kept;
  kept.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!dropped[i]) kept.push_back(std::move(nodes[i]));
  nodes = std::move(kept);
}

}  // namespace ml::onnx

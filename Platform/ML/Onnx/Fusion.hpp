#pragma once
// Graph rewrites that replace common multi-node patterns by single fused kernels of the "tonwick" domain.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {

// Rewrites `nodes` (in topological order) in place. `constants` are the known constant values; `keep` the
// names that must stay observable (graph outputs). Returns the number of rewrites.
int fuseNodes(std::vector<NodeInfo>& nodes, const std::map<std::string, Tensor, std::less<>>& constants,
              const std::set<std::string, std::less<>>& keep);

// After fuseNodes and the projected attentions: rewrites that change the layout or the element type of values
// between nodes (what is known of them, `known`, follows; a new constant may be added).
int fuseStepLayouts(std::vector<NodeInfo>& nodes, std::map<std::string, Tensor, std::less<>>& constants,
                    const std::set<std::string, std::less<>>& keep,
                    std::map<std::string, ValueInfo, std::less<>>& known);

}  // namespace ml::onnx

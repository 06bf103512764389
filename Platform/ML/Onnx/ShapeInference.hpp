#pragma once
// Static types and shapes of a node's outputs from what is known of its inputs (dimensions -1 when dynamic).
// Covers the operators that carry shapes through transformer and convolutional exports; other operators
// leave their outputs unknown. Used at load to fold Shape/Size of statically shaped values and to tell
// kernels what they will see.

#include <map>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {

// `inputs` per node input (unknown entries allowed); constants per input where known (nullptr otherwise).
// Returns one ValueInfo per output (type undefined / shape nullopt where unknown).
std::vector<ValueInfo> inferOutputs(const NodeInfo& node, const std::vector<ValueInfo>& inputs,
                                    const std::vector<const Tensor*>& constants);

}  // namespace ml::onnx

#pragma once
// Weights a model stores in float16 and widens with a Cast before a MatMul (or as a Gemm's B) stay in
// float16: the Cast goes and the product reads the half-precision weight itself (its kernel widens inside the
// product); a Gather of rows from the same weight (a tied token embedding) takes half rows and widens what it
// took. Folding the Cast instead would double the weight's memory and the bandwidth every product spends on
// it.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {

// Rewrites `nodes` (in order) in place. `constants` are the initializers; `outputs` the graph's outputs.
void keepHalfWeights(std::vector<NodeInfo>& nodes,
                     const std::map<std::string, Tensor, std::less<>>& constants,
                     const std::set<std::string, std::less<>>& outputs);

}  // namespace ml::onnx

#pragma once
// Adds a node to an in-memory graph for the executor's tests: named after its one output, default opset.

#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Onnx/Graph.hpp"

namespace mltest {

inline ml::onnx::NodeInfo& addNode(ml::onnx::Graph& g, std::string op, std::vector<std::string> in,
                                   std::string out) {
  ml::onnx::NodeInfo n;
  n.opType = std::move(op);
  n.name = out;
  n.opset = 17;
  n.inputs = std::move(in);
  n.outputs = {std::move(out)};
  g.nodes.push_back(std::move(n));
  return g.nodes.back();
}

}  // namespace mltest

#pragma once
// Sub-graphs of control-flow nodes (If branches, Loop and Scan bodies). A sub-graph may read values of the
// graphs around it by name; the executor lists those as extra inputs of the owning node, so they live as
// long as the node needs them and their constants reach the sub-graph as constants (folded and packed
// like any weight).

#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Graph.hpp"

namespace ml::onnx {

class Executor;

// The names a graph reads without defining them (through its nodes and, recursively, their sub-graphs),
// sorted.
std::vector<std::string> outerValues(const Graph& graph);

// Appends the outer values of a node's sub-graphs to its inputs (see NodeInfo::outerInputCount).
void appendOuterInputs(NodeInfo& node);

// A sub-graph planned once, run by its node's kernel.
class Subgraph {
 public:
  // `node` is the owning node as its factory sees it; `attribute` names the sub-graph in messages.
  // Throws UnsupportedError / KernelError when the sub-graph cannot be planned.
  Subgraph(const Graph& graph, const NodeInfo& node, const std::string& attribute);
  ~Subgraph();
  Subgraph(Subgraph&&) noexcept;

  // The sub-graph's own inputs and its outputs.
  std::size_t inputCount() const { return formalCount_; }
  std::size_t outputCount() const { return outputs_.size(); }
  // What the graph declares of output i.
  const ValueInfo& outputInfo(std::size_t i) const { return outputs_[i]; }

  // Runs it on its own inputs; the outer values come from the node's inputs in `context`.
  std::vector<Tensor> run(std::vector<Tensor> inputs, const KernelContext& context) const;

 private:
  std::unique_ptr<Executor> executor_;
  std::size_t formalCount_ = 0;
  std::vector<std::size_t> outerSources_;  // per outer executor input: the node's input index
  std::vector<ValueInfo> outputs_;
};

}  // namespace ml::onnx

#pragma once
// Runs a Graph. Loading plans it once: nodes in topological order, constant sub-graphs folded, hot patterns
// fused into single kernels, each node's kernel prepared, and each value's last use found so that its buffer
// goes back to a pool (and is reused by later nodes and later runs) as soon as nothing needs it.
// run() is const and thread-safe: concurrent runs share the kernels and the pool.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "Platform/ML/Onnx/MemoCache.hpp"

namespace ml::onnx {

class Executor {
 public:
  struct Options {
    bool foldConstants = true;
    bool fuse = true;
    // Keep the results of the parts of the graph that depend on some inputs only, and reuse them in a later
    // run whose values of those inputs are the same (see MemoCache.hpp).
    bool memoizeInputSubgraphs = true;
    std::size_t memoMemoryLimit = std::size_t{1} << 30;  // bytes
    MemoPlan::Policy memoPolicy;
  };
  // Throws ModelError (invalidModel, unsupportedOperator) naming `modelName` and the node.
  Executor(Graph graph, std::string modelName, Options options);
  Executor(Graph graph, std::string modelName)
      : Executor(std::move(graph), std::move(modelName), Options{}) {}
  ~Executor();

  const std::vector<GraphValue>& inputs() const;
  const std::vector<GraphValue>& outputs() const;
  std::size_t nodeCount() const;
  // Operator types of the planned nodes (after folding and fusion), for diagnostics and tests.
  std::vector<std::string> plannedOperators() const;

  // Runs the graph. `inputs` follow inputs() (a null Tensor for an input left out); returns outputs() in
  // order. The token, when given, is checked between nodes. Throws ModelError(executionFailed) naming the
  // node, or foundation::CancellationError.
  std::vector<Tensor> run(std::vector<Tensor> inputs,
                          const foundation::CancellationToken* token = nullptr) const;

  // The token of the run in progress on this thread (null outside a run or when none was given): kernels
  // that run sub-graphs pass it on, so a long Loop can be cancelled.
  static const foundation::CancellationToken* currentToken();

  // What the kept results take and how often they served (all zero when nothing is kept).
  MemoStatistics memoStatistics() const;
  // Drops every kept result.
  void clearMemo() const;

  struct Plan;  // defined in Executor.cpp

 private:
  std::unique_ptr<Plan> plan_;
};

}  // namespace ml::onnx

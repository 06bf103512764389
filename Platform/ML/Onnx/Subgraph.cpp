/*
 * Finds the names a sub-graph reads from the graphs around it and builds a runnable Subgraph from
 * a control-flow node's graph attribute. At planning time, appendOuterInputs adds those names as
 * extra trailing inputs of the node. The Subgraph constructor resolves each name to that node
 * input: constants are baked into the graph as initializers, and the rest become extra graph
 * inputs. run appends the current values of those non-constant inputs after the caller's own
 * inputs, in the same order, and runs the executor.
 */
#include "Platform/ML/Onnx/Subgraph.hpp"

#include <algorithm>
#include <set>

#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/Onnx/Executor.hpp"

namespace ml::onnx {
namespace {

// Adds to out each name that the graph reads but that none of its inputs, initializers or node
// outputs defines. Nested sub-graphs add their own outer names to read, so a name defined here and
// read deeper is resolved here. Empty names mark absent optional inputs and are skipped. Graph
// outputs count as reads, so an output passed straight through from outside is an outer value.
void collectOuter(const Graph& graph, std::set<std::string>& out) {
  std::set<std::string, std::less<>> defined;
  for (auto& in : graph.inputs) defined.insert(in.name);
  for (auto& [name, _] : graph.initializers) defined.insert(name);
  for (auto& node : graph.nodes)
    for (auto& o : node.outputs)
      if (!o.empty()) defined.insert(o);
  std::set<std::string> read;
  for (auto& node : graph.nodes) {
    for (auto& in : node.inputs)
      if (!in.empty()) read.insert(in);
    for (auto& [_, a] : node.attributes) {
      if (a.graph) collectOuter(*a.graph, read);
      for (auto& g : a.graphs) collectOuter(*g, read);
    }
  }
  for (auto& o : graph.outputs) read.insert(o.name);
  for (auto& name : read)
    if (!defined.count(name)) out.insert(name);
}

}  // namespace

std::vector<std::string> outerValues(const Graph& graph) {
  std::set<std::string> names;
  collectOuter(graph, names);
  return {names.begin(), names.end()};
}

// Gathers the outer names of all the node's sub-graph attributes, sorted and without duplicates.
// outerInputCount records how many trailing inputs are outer values.
void appendOuterInputs(NodeInfo& node) {
  std::set<std::string> names;
  for (auto& [_, a] : node.attributes) {
    if (a.graph) collectOuter(*a.graph, names);
    for (auto& g : a.graphs) collectOuter(*g, names);
  }
  node.inputs.insert(node.inputs.end(), names.begin(), names.end());
  node.outerInputCount = names.size();
}

Subgraph::Subgraph(const Graph& graph, const NodeInfo& node, const std::string& attribute) {
  Graph g = graph;
  formalCount_ = g.inputs.size();
  // The body's own inputs: their declared shapes are not trusted (exporters declare loop counters and
  // conditions loosely); what each run passes is checked by the kernels.
  for (auto& in : g.inputs) {
    in.info.shape.reset();
    in.dimensionNames.clear();
  }
  // The outer values are the node's last outerInputCount inputs, so the search covers only those.
  const std::size_t first = node.inputs.size() - node.outerInputCount;
  for (auto& name : outerValues(graph)) {
    std::size_t k = first;
    while (k < node.inputs.size() && node.inputs[k] != name) ++k;
    if (k == node.inputs.size())
      throw KernelError("the sub-graph " + attribute + " reads \"" + name +
                        "\", which the node does not see");
    // A constant outer value becomes an initializer, so the executor folds it like any weight. Any
    // other becomes an extra graph input after the formal ones, and outerSources_ records its node
    // input index in that same order, which run relies on.
    if (const Tensor* constant = node.constantInput(k)) {
      g.initializers[name] = *constant;
    } else {
      GraphValue v;
      v.name = name;
      if (k < node.inputInfo.size()) v.info = node.inputInfo[k];
      g.inputs.push_back(std::move(v));
      outerSources_.push_back(k);
    }
  }
  for (auto& o : g.outputs) outputs_.push_back(o.info);
  Executor::Options options;
  options.memoizeInputSubgraphs = false;
  try {
    executor_ = std::make_unique<Executor>(std::move(g), node.name + "." + attribute, options);
  } catch (const ModelError& e) {
    // Planning errors are rethrown as kernel exception types, with unsupported operators kept
    // distinct.
    if (e.errorCase() == ModelError::Case::unsupportedOperator) throw UnsupportedError(e.what());
    throw KernelError(e.what());
  }
}

Subgraph::~Subgraph() = default;
Subgraph::Subgraph(Subgraph&&) noexcept = default;

std::vector<Tensor> Subgraph::run(std::vector<Tensor> inputs, const KernelContext& context) const {
  if (inputs.size() != formalCount_)
    throw KernelError("the sub-graph takes " + std::to_string(formalCount_) + " inputs, not " +
                      std::to_string(inputs.size()));
  // An absent node input is passed as an empty Tensor. The appended inputs follow the order of
  // outerSources_, which matches the graph inputs added in the constructor.
  for (std::size_t k : outerSources_) inputs.push_back(context.hasInput(k) ? context.input(k) : Tensor());
  try {
    return executor_->run(std::move(inputs), Executor::currentToken());
  } catch (const ModelError& e) {
    throw KernelError(e.what());
  }
}

}  // namespace ml::onnx

#include "Platform/ML/Onnx/Executor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/Onnx/BufferPool.hpp"
#include "Platform/ML/Onnx/Fusion.hpp"
#include "Platform/ML/Onnx/HalfWeights.hpp"
#include "Platform/ML/Onnx/ProjectedAttention.hpp"
#include "Platform/ML/Onnx/ShapeInference.hpp"
#include "Platform/ML/Onnx/Subgraph.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx {
namespace {

bool isNondeterministic(const std::string& op) {
  return op == "RandomNormal" || op == "RandomUniform" || op == "RandomNormalLike" ||
         op == "RandomUniformLike" || op == "Multinomial" || op == "Bernoulli";
}

// Whether a node, or a node of its sub-graphs, gives other values on every run.
bool drawsRandomValues(const NodeInfo& node) {
  if (isNondeterministic(node.opType)) return true;
  for (auto& [_, a] : node.attributes) {
    std::vector<const Graph*> graphs;
    if (a.graph) graphs.push_back(a.graph.get());
    for (auto& g : a.graphs) graphs.push_back(g.get());
    for (const Graph* g : graphs)
      for (auto& inner : g->nodes)
        if (drawsRandomValues(inner)) return true;
  }
  return false;
}

std::string nodeLabel(const NodeInfo& n) {
  return "node \"" + n.name + "\" (" + n.opType + ")";
}

// The nodes that take the place of an If whose condition is known at load: the chosen branch's nodes, read
// in the outer graph, then an Identity per output giving the branch's result the If's name. Empty (the If
// stays) when the branch cannot be spliced in: a value it defines is already named in the outer graph, or
// its nodes are not in dependency order. The branch's initializers join `constants`; the names it defines
// join `taken`.
std::optional<std::vector<NodeInfo>> spliceBranch(const NodeInfo& node, bool condition,
                                                  std::map<std::string, Tensor, std::less<>>& constants,
                                                  std::set<std::string, std::less<>>& taken) {
  const Graph* branch = node.getGraph(condition ? "then_branch" : "else_branch");
  if (!branch || !branch->inputs.empty() || branch->outputs.size() != node.outputs.size())
    return std::nullopt;
  std::set<std::string, std::less<>> defined;
  for (auto& [name, _] : branch->initializers)
    if (taken.count(name) || !defined.insert(name).second) return std::nullopt;
  for (auto& inner : branch->nodes) {
    for (auto& in : inner.inputs)
      if (!in.empty() && !defined.count(in) && !taken.count(in)) {
        // Read before it is made, or from nowhere: leave the branch to its own executor.
        for (auto& later : branch->nodes)
          for (auto& out : later.outputs)
            if (out == in) return std::nullopt;
      }
    for (auto& out : inner.outputs)
      if (!out.empty() && (taken.count(out) || !defined.insert(out).second)) return std::nullopt;
  }
  std::vector<NodeInfo> nodes;
  for (auto& inner : branch->nodes) {
    NodeInfo copy = inner;
    copy.outerInputCount = 0;
    appendOuterInputs(copy);
    nodes.push_back(std::move(copy));
  }
  for (std::size_t k = 0; k < node.outputs.size(); ++k) {
    if (node.outputs[k].empty()) continue;
    NodeInfo identity;
    identity.opType = "Identity";
    identity.opset = node.opset;
    identity.name = node.name + "/" + node.outputs[k];
    identity.inputs = {branch->outputs[k].name};
    identity.outputs = {node.outputs[k]};
    nodes.push_back(std::move(identity));
  }
  for (auto& [name, tensor] : branch->initializers) constants[name] = tensor;
  taken.insert(defined.begin(), defined.end());
  return nodes;
}

}  // namespace

struct Executor::Plan {
  std::string modelName;
  std::vector<GraphValue> inputs, outputs;
  std::vector<Tensor> constants;  // by slot; null when the slot is not a constant
  std::vector<char> isConstant;   // by slot
  std::vector<int> inputSlots, outputSlots;
  struct Step {
    NodeInfo info;
    std::unique_ptr<Kernel> kernel;
    std::vector<int> in, out;   // -1: absent
    std::vector<int> release;   // slots whose last use is this step
    std::vector<char> lastUse;  // per input: this step is the input's last use
    // A node that only renames or reshapes its input (Identity, Squeeze, Unsqueeze, Reshape to a shape known
    // at load, a Cast to the type the input has) or takes one contiguous block of it (a Slice of a layer's
    // part of a stacked cache): the run hands the input, or a part of its buffer, on without the kernel.
    enum class View { none, same, reshape, slice } view = View::none;
    Shape viewShape;                                // for reshape and slice
    ElementType viewType = ElementType::undefined;  // the type the input must have (undefined: any)
    Shape viewInputShape;                           // for slice: the input's shape, known at load
    std::size_t viewByteOffset = 0;                 // for slice: where the block starts in the input
  };
  std::vector<Step> steps;
  std::size_t slotCount = 0;

  // Results of input-only parts of the graph kept across runs; null when nothing is kept.
  std::unique_ptr<MemoCache> memo;
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
  // Per-operator time when TONWICK_ML_PROFILE is set (reported to stderr when the executor goes away).
  bool profile = std::getenv("TONWICK_ML_PROFILE") != nullptr;
  mutable std::mutex profileMutex;
  // Wall-clock seconds, calls, and the calling thread's processor seconds (the figure to read at one thread
  // on a busy machine: time the thread spent waiting for a processor is not in it).
  struct ProfileEntry {
    double seconds = 0;
    long calls = 0;
    double threadSeconds = 0;
    double fastestThread = 1e300;  // the calling thread's processor time of the fastest call
  };
  mutable std::map<std::string, ProfileEntry> profileTotals;
};

namespace {

// The context one kernel sees during a run.
class RunContext final : public KernelContext {
 public:
  RunContext(const Executor::Plan& plan, const Executor::Plan::Step& step, std::vector<Tensor>& values,
             const std::vector<const Buffer*>& callerBuffers)
      : plan_(plan), step_(step), values_(values), callerBuffers_(callerBuffers) {}

  std::size_t inputCount() const override { return step_.in.size(); }
  bool hasInput(std::size_t i) const override {
    if (i >= step_.in.size() || step_.in[i] < 0) return false;
    return !slot(step_.in[i]).isNull();
  }
  const Tensor& input(std::size_t i) const override {
    if (!hasInput(i)) throw KernelError("input " + std::to_string(i) + " is missing");
    return slot(step_.in[i]);
  }
  std::size_t outputCount() const override { return step_.out.size(); }
  bool wantsOutput(std::size_t i) const override { return i < step_.out.size() && step_.out[i] >= 0; }
  Tensor& output(std::size_t i, ElementType type, Shape shape) override {
    const std::size_t es = elementByteSize(type);
    if (es == 0) throw UnsupportedError("output type " + elementTypeName(type));
    const std::int64_t count = shapeCount(shape);
    Tensor t(type, std::move(shape), plan_.pool->allocate(static_cast<std::size_t>(count) * es));
    return place(i, std::move(t));
  }
  void setOutput(std::size_t i, Tensor tensor) override { place(i, std::move(tensor)); }
  Tensor temporary(ElementType type, Shape shape) override {
    const std::int64_t count = shapeCount(shape);
    return Tensor(type, std::move(shape),
                  plan_.pool->allocate(static_cast<std::size_t>(count) * elementByteSize(type)));
  }
  Tensor* reuseInputAsOutput(std::size_t i, std::size_t j, Shape shape) override {
    if (i >= step_.in.size() || step_.in[i] < 0 || !step_.lastUse[i] || !wantsOutput(j)) return nullptr;
    const int s = step_.in[i];
    if (plan_.isConstant[static_cast<std::size_t>(s)]) return nullptr;
    for (std::size_t k = 0; k < step_.in.size(); ++k)
      if (k != i && step_.in[k] == s) return nullptr;
    Tensor& source = values_[static_cast<std::size_t>(s)];
    if (source.isNull() || source.bufferUseCount() != 1) return nullptr;
    if (shapeCount(shape) != source.count()) return nullptr;
    // Graph inputs are wrapped caller memory: never write into them (their buffer is not from the pool),
    // nor into a view of them (a reshape or a slice handed on in place).
    if (std::find(plan_.inputSlots.begin(), plan_.inputSlots.end(), s) != plan_.inputSlots.end() ||
        std::find(callerBuffers_.begin(), callerBuffers_.end(), source.buffer().get()) !=
            callerBuffers_.end())
      return nullptr;
    Tensor moved = source.reshaped(std::move(shape));
    source = Tensor();
    return &place(j, std::move(moved));
  }

 private:
  const Tensor& slot(int s) const {
    const auto u = static_cast<std::size_t>(s);
    return plan_.isConstant[u] ? plan_.constants[u] : values_[u];
  }
  Tensor& place(std::size_t i, Tensor t) {
    if (i >= step_.out.size()) throw KernelError("output " + std::to_string(i) + " does not exist");
    if (step_.out[i] < 0) {
      scratch_ = std::move(t);
      return scratch_;
    }
    Tensor& dst = values_[static_cast<std::size_t>(step_.out[i])];
    dst = std::move(t);
    return dst;
  }

  const Executor::Plan& plan_;
  const Executor::Plan::Step& step_;
  std::vector<Tensor>& values_;
  const std::vector<const Buffer*>& callerBuffers_;
  Tensor scratch_;
};

// The context used for constant folding at load time.
class FoldContext final : public KernelContext {
 public:
  FoldContext(std::vector<const Tensor*> inputs, std::size_t outputs)
      : inputs_(std::move(inputs)), outputs_(outputs) {}
  std::size_t inputCount() const override { return inputs_.size(); }
  bool hasInput(std::size_t i) const override {
    return i < inputs_.size() && inputs_[i] && !inputs_[i]->isNull();
  }
  const Tensor& input(std::size_t i) const override {
    if (!hasInput(i)) throw KernelError("input " + std::to_string(i) + " is missing");
    return *inputs_[i];
  }
  std::size_t outputCount() const override { return outputs_.size(); }
  bool wantsOutput(std::size_t i) const override { return i < outputs_.size(); }
  Tensor& output(std::size_t i, ElementType type, Shape shape) override {
    outputs_.at(i) = Tensor(type, std::move(shape));
    return outputs_[i];
  }
  void setOutput(std::size_t i, Tensor tensor) override { outputs_.at(i) = std::move(tensor); }
  Tensor temporary(ElementType type, Shape shape) override { return Tensor(type, std::move(shape)); }
  Tensor* reuseInputAsOutput(std::size_t, std::size_t, Shape) override { return nullptr; }
  std::vector<Tensor>& outputs() { return outputs_; }

 private:
  std::vector<const Tensor*> inputs_;
  std::vector<Tensor> outputs_;
};

// A Slice whose bounds are constants, with unit steps, of an input whose shape is known at load, that takes
// one contiguous block of the input: the block is handed on in place.
void planSliceView(Executor::Plan::Step& step, const NodeInfo& node,
                   const std::map<std::string, ValueInfo, std::less<>>& known) {
  if (node.opset < 10 || node.inputs.size() < 3) return;
  auto in = known.find(node.inputs[0]);
  if (in == known.end() || !in->second.shape || elementByteSize(in->second.type) == 0) return;
  const Shape& dims = *in->second.shape;
  for (auto d : dims)
    if (d < 0) return;
  std::vector<std::vector<std::int64_t>> bounds;
  for (std::size_t k = 1; k < 5; ++k) {
    if (k >= node.inputs.size() || node.inputs[k].empty()) {
      bounds.emplace_back();
      continue;
    }
    const Tensor* t = node.constantInput(k);
    if (!t || !t->rawData() || (t->type() != ElementType::int64 && t->type() != ElementType::int32)) return;
    bounds.push_back(t->toInt64Vector());
  }
  const std::vector<std::int64_t>& starts = bounds[0];
  const std::vector<std::int64_t>& ends = bounds[1];
  std::vector<std::int64_t> axes = bounds[2];
  const std::vector<std::int64_t>& steps = bounds[3];
  const auto rank = static_cast<std::int64_t>(dims.size());
  if (axes.empty())
    for (std::size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
  if (starts.size() != ends.size() || axes.size() != starts.size() ||
      (!steps.empty() && steps.size() != starts.size()))
    return;  // the kernel reports it
  Shape shape = dims;
  std::vector<std::int64_t> begin(dims.size(), 0);
  std::vector<char> seen(dims.size(), 0);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (!steps.empty() && steps[i] != 1) return;
    const std::int64_t a = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (a < 0 || a >= rank || seen[static_cast<std::size_t>(a)]) return;
    seen[static_cast<std::size_t>(a)] = 1;
    const std::int64_t dim = dims[static_cast<std::size_t>(a)];
    const std::int64_t b = std::clamp<std::int64_t>(starts[i] < 0 ? starts[i] + dim : starts[i], 0, dim);
    const std::int64_t e = std::clamp<std::int64_t>(ends[i] < 0 ? ends[i] + dim : ends[i], 0, dim);
    shape[static_cast<std::size_t>(a)] = std::max<std::int64_t>(0, e - b);
    begin[static_cast<std::size_t>(a)] = e > b ? b : 0;
  }
  // Contiguous: ones before some axis, whole dimensions after it.
  std::size_t first = 0;
  while (first < dims.size() && shape[first] == 1) ++first;
  for (std::size_t d = first + 1; d < dims.size(); ++d)
    if (shape[d] != dims[d]) return;
  if (shapeCount(shape) == 0) return;
  std::int64_t offset = 0, stride = 1;
  for (std::size_t d = dims.size(); d-- > 0;) {
    offset += begin[d] * stride;
    stride *= dims[d];
  }
  step.view = Executor::Plan::Step::View::slice;
  step.viewShape = shape;
  step.viewType = in->second.type;
  step.viewInputShape = dims;
  step.viewByteOffset = static_cast<std::size_t>(offset) * elementByteSize(in->second.type);
}

// Marks a step that only hands its input on (see Plan::Step::View).
void planView(Executor::Plan::Step& step, const NodeInfo& node,
              const std::map<std::string, ValueInfo, std::less<>>& known) {
  using View = Executor::Plan::Step::View;
  if (!node.domain.empty() || node.outputs.size() != 1 || node.outputs[0].empty() || node.inputs.empty() ||
      node.inputs[0].empty() || node.outerInputCount != 0)
    return;
  const std::string& op = node.opType;
  if (op == "Identity" && node.inputs.size() == 1) {
    step.view = View::same;
    return;
  }
  if (op == "Cast" && node.inputs.size() == 1 && node.inputType(0) != ElementType::undefined &&
      static_cast<std::int64_t>(node.inputType(0)) == node.getInt("to", -1)) {
    step.view = View::same;
    step.viewType = node.inputType(0);
    return;
  }
  if (op == "Slice") return planSliceView(step, node, known);
  if (op != "Squeeze" && op != "Unsqueeze" && op != "Reshape") return;
  auto out = known.find(node.outputs[0]);
  if (out == known.end() || !out->second.shape) return;
  for (auto d : *out->second.shape)
    if (d < 0) return;
  step.view = View::reshape;
  step.viewShape = *out->second.shape;
}

}  // namespace

Executor::Executor(Graph graph, std::string modelName, Options options) : plan_(std::make_unique<Plan>()) {
  Plan& p = *plan_;
  p.modelName = std::move(modelName);
  p.inputs = graph.inputs;
  p.outputs = graph.outputs;
  const auto& registry = OperatorRegistry::shared();
  auto invalid = [&](const std::string& what) {
    throw ModelError(ModelError::Case::invalidModel,
                     "The model \"" + p.modelName + "\" is invalid: " + what + ".");
  };

  for (const auto* list : {&graph.inputs, &graph.outputs})
    for (auto& v : *list) {
      if (auto kind = graph.nonTensorValues.find(v.name); kind != graph.nonTensorValues.end())
        throw ModelError(ModelError::Case::unsupportedOperator,
                         "The model \"" + p.modelName + "\" has the value \"" + v.name +
                             "\" of the unsupported kind " + kind->second + ".");
      if (v.info.type == ElementType::string ||
          (v.info.type != ElementType::undefined && elementByteSize(v.info.type) == 0))
        throw ModelError(ModelError::Case::unsupportedOperator,
                         "The model \"" + p.modelName + "\" has the value \"" + v.name +
                             "\" of the unsupported element type " + elementTypeName(v.info.type) + ".");
    }

  // Nodes with sub-graphs read the outer values those use: as inputs, they order and keep them alive.
  for (auto& node : graph.nodes) appendOuterInputs(node);

  // Topological order (Kahn), checking that every value has exactly one source.
  std::map<std::string, Tensor, std::less<>>& constants = graph.initializers;
  std::unordered_map<std::string, std::size_t> producer;
  std::set<std::string, std::less<>> graphInputs;
  for (auto& in : graph.inputs) {
    if (!graphInputs.insert(in.name).second) invalid("the input \"" + in.name + "\" is declared twice");
  }
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    for (auto& out : graph.nodes[i].outputs) {
      if (out.empty()) continue;
      if (producer.count(out) || graphInputs.count(out) || constants.count(out))
        invalid("the value \"" + out + "\" has more than one source (" + nodeLabel(graph.nodes[i]) + ")");
      producer[out] = i;
    }
  }
  std::vector<std::vector<std::size_t>> consumers(graph.nodes.size());
  std::vector<std::size_t> pending(graph.nodes.size(), 0);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    std::set<std::size_t> deps;
    for (auto& in : graph.nodes[i].inputs) {
      if (in.empty()) continue;
      if (auto it = producer.find(in); it != producer.end()) {
        deps.insert(it->second);
      } else if (!graphInputs.count(in) && !constants.count(in)) {
        invalid(nodeLabel(graph.nodes[i]) + " needs the value \"" + in +
                "\", which is neither an input, an initializer nor a node output");
      }
    }
    for (auto d : deps) consumers[d].push_back(i);
    pending[i] = deps.size();
  }
  std::deque<std::size_t> ready;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i)
    if (pending[i] == 0) ready.push_back(i);
  std::vector<NodeInfo> ordered;
  ordered.reserve(graph.nodes.size());
  while (!ready.empty()) {
    const std::size_t i = ready.front();
    ready.pop_front();
    for (auto c : consumers[i])
      if (--pending[c] == 0) ready.push_back(c);
    ordered.push_back(std::move(graph.nodes[i]));
  }
  if (ordered.size() != graph.nodes.size()) invalid("its graph has a cycle");
  graph.nodes.clear();
  for (auto& out : graph.outputs)
    if (!producer.count(out.name) && !graphInputs.count(out.name) && !constants.count(out.name))
      invalid("the output \"" + out.name + "\" is produced by no node");

  auto makeKernel = [&](NodeInfo& node) -> std::unique_ptr<Kernel> {
    const KernelFactory* factory = registry.find(node.domain, node.opType, node.opset);
    if (!factory) {
      std::string domain = node.domain.empty() ? "" : node.domain + ".";
      if (registry.contains(node.domain, node.opType) && node.domain.empty() && node.opset > kNewestOpset)
        throw ModelError(ModelError::Case::unsupportedOperator,
                         "The model \"" + p.modelName + "\" uses the operator \"" + node.opType +
                             "\" at opset " + std::to_string(node.opset) + " (node \"" + node.name +
                             "\"), newer than this runtime knows (up to opset " +
                             std::to_string(kNewestOpset) + ").");
      throw ModelError(ModelError::Case::unsupportedOperator,
                       "The model \"" + p.modelName + "\" uses the operator \"" + domain + node.opType +
                           "\" (opset " + std::to_string(node.opset) + ", node \"" + node.name +
                           "\"), which is not supported.");
    }
    try {
      return (*factory)(node);
    } catch (const UnsupportedError& e) {
      throw ModelError(ModelError::Case::unsupportedOperator,
                       "The model \"" + p.modelName + "\" uses " + nodeLabel(node) +
                           " in a way that is not supported: " + e.what() + ".");
    } catch (const KernelError& e) {
      invalid(nodeLabel(node) + ": " + e.what());
    }
    return nullptr;
  };
  // What is known statically of each value: graph inputs as declared, then what inference finds.
  std::map<std::string, ValueInfo, std::less<>> known;
  for (auto& in : graph.inputs) known[in.name] = in.info;
  auto bindConstants = [&](NodeInfo& node) {
    node.constantInputs.assign(node.inputs.size(), nullptr);
    node.inputInfo.assign(node.inputs.size(), ValueInfo{});
    for (std::size_t k = 0; k < node.inputs.size(); ++k) {
      if (node.inputs[k].empty()) continue;
      if (auto it = constants.find(node.inputs[k]); it != constants.end()) {
        node.constantInputs[k] = &it->second;
        node.inputInfo[k].type = it->second.type();
        node.inputInfo[k].shape = it->second.shape();
      } else if (auto kn = known.find(node.inputs[k]); kn != known.end()) {
        node.inputInfo[k] = kn->second;
      } else if (auto vi = graph.valueInfo.find(node.inputs[k]); vi != graph.valueInfo.end()) {
        node.inputInfo[k] = vi->second;
      }
    }
  };

  std::set<std::string, std::less<>> keep;
  for (auto& out : graph.outputs) keep.insert(out.name);
  if (options.fuse) keepHalfWeights(ordered, constants, keep);

  // Constant folding: run nodes whose inputs are all constants once, now.
  if (options.foldConstants) {
    // Every value name of the graph, so that a branch spliced in below cannot take one.
    std::set<std::string, std::less<>> taken(graphInputs.begin(), graphInputs.end());
    for (auto& [name, _] : constants) taken.insert(name);
    for (auto& [name, _] : producer) taken.insert(name);
    std::vector<NodeInfo> remaining;
    for (std::size_t index = 0; index < ordered.size(); ++index) {
      NodeInfo node = std::move(ordered[index]);
      // An If whose condition is a constant is its branch: the branch's nodes join the graph here, to be
      // folded, fused and planned with the rest instead of running through a sub-executor every time.
      if (node.opType == "If" && node.domain.empty() && node.inputCount() >= 1 && !node.inputs[0].empty()) {
        if (auto c = constants.find(node.inputs[0]); c != constants.end() && c->second.count() == 1) {
          if (auto nodes = spliceBranch(node, c->second.valueAsDouble(0) != 0, constants, taken)) {
            ordered.insert(ordered.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                           std::make_move_iterator(nodes->begin()), std::make_move_iterator(nodes->end()));
            continue;
          }
        }
      }
      bool foldable = !isNondeterministic(node.opType) && !node.outputs.empty();
      for (auto& in : node.inputs)
        if (!in.empty() && !constants.count(in)) foldable = false;
      for (auto& out : node.outputs)
        if (out.empty()) foldable = false;
      if (!foldable) {
        bindConstants(node);
        // Shape and Size of a value whose shape is fully static are constants too.
        if ((node.opType == "Shape" || node.opType == "Size") && node.domain.empty() &&
            node.inputInfo[0].shape &&
            std::all_of(node.inputInfo[0].shape->begin(), node.inputInfo[0].shape->end(),
                        [](std::int64_t d) { return d >= 0; })) {
          const auto& dims = *node.inputInfo[0].shape;
          if (node.opType == "Size") {
            constants[node.outputs[0]] = Tensor::scalar<std::int64_t>(ElementType::int64, shapeCount(dims));
          } else {
            const auto rank = static_cast<std::int64_t>(dims.size());
            auto clampAxis = [&](std::int64_t a) {
              return std::clamp(a < 0 ? a + rank : a, std::int64_t{0}, rank);
            };
            const std::int64_t s = clampAxis(node.getInt("start", 0)),
                               e = node.has("end") ? clampAxis(node.getInt("end", 0)) : rank;
            Tensor t(ElementType::int64, {std::max<std::int64_t>(0, e - s)});
            for (std::int64_t i = s; i < e; ++i)
              t.data<std::int64_t>()[i - s] = dims[static_cast<std::size_t>(i)];
            constants[node.outputs[0]] = std::move(t);
          }
          continue;
        }
        auto inferred = inferOutputs(node, node.inputInfo, node.constantInputs);
        for (std::size_t k = 0; k < node.outputs.size(); ++k)
          if (!node.outputs[k].empty() && (inferred[k].shape || inferred[k].type != ElementType::undefined))
            known[node.outputs[k]] = inferred[k];
        remaining.push_back(std::move(node));
        continue;
      }
      bindConstants(node);
      auto kernel = makeKernel(node);
      FoldContext ctx(node.constantInputs, node.outputs.size());
      try {
        ScopedThreadLimit single(1);
        kernel->run(ctx);
      } catch (const UnsupportedError& e) {
        throw ModelError(ModelError::Case::unsupportedOperator,
                         "The model \"" + p.modelName + "\" uses " + nodeLabel(node) +
                             " in a way that is not supported: " + e.what() + ".");
      } catch (const std::exception& e) {
        invalid(nodeLabel(node) + " fails on its constant inputs: " + e.what());
      }
      for (std::size_t k = 0; k < node.outputs.size(); ++k) {
        if (ctx.outputs()[k].isNull()) invalid(nodeLabel(node) + " produced no output " + std::to_string(k));
        constants[node.outputs[k]] = std::move(ctx.outputs()[k]);
      }
    }
    ordered = std::move(remaining);
  }

  if (options.fuse) {
    fuseNodes(ordered, constants, keep);
    fuseProjectedAttention(ordered, constants, keep);
    fuseStepLayouts(ordered, constants, keep, known);
  }

  // Drop constants nobody uses any more (folded-away weights), so their memory goes now.
  {
    std::set<std::string, std::less<>> used(keep.begin(), keep.end());
    for (auto& node : ordered)
      for (auto& in : node.inputs) used.insert(in);
    for (auto it = constants.begin(); it != constants.end();)
      it = used.count(it->first) ? std::next(it) : constants.erase(it);
  }

  // Slots.
  std::unordered_map<std::string, int> slotOf;
  auto slotFor = [&](const std::string& name) -> int {
    if (name.empty()) return -1;
    auto [it, inserted] = slotOf.emplace(name, static_cast<int>(slotOf.size()));
    return it->second;
  };
  for (auto& in : graph.inputs) p.inputSlots.push_back(slotFor(in.name));
  for (auto& [name, _] : constants) slotFor(name);
  for (auto& node : ordered) {
    for (auto& in : node.inputs) slotFor(in);
    for (auto& out : node.outputs) slotFor(out);
  }
  for (auto& out : graph.outputs) p.outputSlots.push_back(slotFor(out.name));
  p.slotCount = slotOf.size();
  p.constants.resize(p.slotCount);
  p.isConstant.assign(p.slotCount, 0);

  // A constant that every node reading it holds in a form of its own (a packed weight) keeps only its type
  // and shape, from the moment its last reader has it: the weights are never resident twice, not even while
  // the model loads.
  std::unordered_map<std::string, std::size_t> unheld;
  for (auto& name : keep)
    if (constants.count(name)) ++unheld[name];
  for (auto& node : ordered)
    for (auto& in : node.inputs)
      if (!in.empty() && constants.count(in)) ++unheld[in];
  const std::unordered_map<std::string, std::size_t> readers = unheld;
  std::vector<int> lastUse(p.slotCount, -1);
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    Plan::Step step;
    NodeInfo& node = ordered[i];
    bindConstants(node);
    node.constantShared.assign(node.inputs.size(), 0);
    for (std::size_t k = 0; k < node.inputs.size(); ++k)
      if (auto r = readers.find(node.inputs[k]); r != readers.end()) node.constantShared[k] = r->second > 1;
    step.kernel = makeKernel(node);
    for (std::size_t k = 0; k < node.inputs.size(); ++k) {
      auto c = node.inputs[k].empty() ? constants.end() : constants.find(node.inputs[k]);
      if (c == constants.end() || !step.kernel->holdsConstantInput(k)) continue;
      if (--unheld[c->first] == 0) c->second = Tensor::withoutData(c->second.type(), c->second.shape());
    }
    for (auto& in : node.inputs) step.in.push_back(in.empty() ? -1 : slotOf.at(in));
    for (auto& out : node.outputs) step.out.push_back(out.empty() ? -1 : slotOf.at(out));
    for (int s : step.in)
      if (s >= 0) lastUse[static_cast<std::size_t>(s)] = static_cast<int>(i);
    planView(step, node, known);
    step.info = std::move(node);
    p.steps.push_back(std::move(step));
  }
  // Constants move into their slots (the NodeInfo pointers into `constants` are not used after planning).
  for (auto& [name, tensor] : constants) {
    const auto s = static_cast<std::size_t>(slotOf.at(name));
    p.constants[s] = std::move(tensor);
    p.isConstant[s] = 1;
  }
  for (auto& step : p.steps) {
    step.info.constantInputs.clear();
    step.lastUse.assign(step.in.size(), 0);
  }
  std::set<int> outputs(p.outputSlots.begin(), p.outputSlots.end());
  for (std::size_t s = 0; s < p.slotCount; ++s) {
    if (p.isConstant[s] || outputs.count(static_cast<int>(s)) || lastUse[s] < 0) continue;
    auto& step = p.steps[static_cast<std::size_t>(lastUse[s])];
    step.release.push_back(static_cast<int>(s));
    for (std::size_t k = 0; k < step.in.size(); ++k)
      if (step.in[k] == static_cast<int>(s)) step.lastUse[k] = 1;
  }
  // Outputs of a node that nobody reads are released right after the node.
  for (std::size_t i = 0; i < p.steps.size(); ++i)
    for (int s : p.steps[i].out)
      if (s >= 0 && lastUse[static_cast<std::size_t>(s)] < 0 && !outputs.count(s))
        p.steps[i].release.push_back(s);

  if (options.memoizeInputSubgraphs && options.memoMemoryLimit > 0 && !std::getenv("TONWICK_ML_NO_MEMO")) {
    MemoPlan::Graph graph;
    graph.inputSlots = p.inputSlots;
    graph.outputSlots = p.outputSlots;
    graph.isConstant = p.isConstant;
    graph.slotCount = p.slotCount;
    for (auto& step : p.steps) {
      // A node with sub-graphs lists the outer values they read among its inputs: it varies only when
      // something inside draws random values.
      const bool varies = drawsRandomValues(step.info);
      const bool describesShape =
          step.info.domain.empty() && (step.info.opType == "Shape" || step.info.opType == "Size");
      graph.steps.push_back({step.info.opType, step.in, step.out, varies, describesShape});
    }
    MemoPlan memoPlan = MemoPlan::build(graph, options.memoPolicy);
    std::vector<std::string> inputNames;
    for (auto& in : p.inputs) inputNames.push_back(in.name);
    if (!memoPlan.empty())
      p.memo =
          std::make_unique<MemoCache>(std::move(memoPlan), options.memoMemoryLimit, p.modelName, inputNames);
  }
}

MemoStatistics Executor::memoStatistics() const {
  return plan_->memo ? plan_->memo->statistics() : MemoStatistics{};
}

void Executor::clearMemo() const {
  if (plan_->memo) plan_->memo->clear();
}

Executor::~Executor() {
  if (!plan_ || !plan_->profile) return;
  std::vector<std::pair<double, std::string>> rows;
  double total = 0, totalThread = 0;
  for (auto& [op, t] : plan_->profileTotals) {
    rows.emplace_back(t.seconds, op);
    total += t.seconds;
    totalThread += t.threadSeconds;
  }
  std::sort(rows.rbegin(), rows.rend());
  std::fprintf(stderr, "%s: time per operator\n", plan_->modelName.c_str());
  // Per node every row (they are summed by pattern afterwards); per operator the first forty.
  const char* mode = std::getenv("TONWICK_ML_PROFILE");
  if (rows.size() > 40 && !(mode && std::string(mode) == "nodes")) rows.resize(40);
  for (auto& [t, op] : rows) {
    const auto& e = plan_->profileTotals[op];
    std::fprintf(stderr,
                 "  %-28s %9.3f ms %5.1f%% (%ld calls); calling thread's processor time %9.3f ms %5.1f%%, "
                 "fastest call %.3f ms\n",
                 op.c_str(), t * 1e3, total > 0 ? 100 * t / total : 0.0, e.calls, e.threadSeconds * 1e3,
                 totalThread > 0 ? 100 * e.threadSeconds / totalThread : 0.0, e.fastestThread * 1e3);
  }
}

const std::vector<GraphValue>& Executor::inputs() const {
  return plan_->inputs;
}
const std::vector<GraphValue>& Executor::outputs() const {
  return plan_->outputs;
}
std::size_t Executor::nodeCount() const {
  return plan_->steps.size();
}

std::vector<std::string> Executor::plannedOperators() const {
  std::vector<std::string> ops;
  for (auto& s : plan_->steps)
    ops.push_back(s.info.domain.empty() ? s.info.opType : s.info.domain + "." + s.info.opType);
  return ops;
}

namespace {
thread_local const foundation::CancellationToken* runToken = nullptr;
}  // namespace

const foundation::CancellationToken* Executor::currentToken() {
  return runToken;
}

std::vector<Tensor> Executor::run(std::vector<Tensor> inputs,
                                  const foundation::CancellationToken* token) const {
  const Plan& p = *plan_;
  struct TokenScope {
    const foundation::CancellationToken* previous = runToken;
    explicit TokenScope(const foundation::CancellationToken* t) { runToken = t; }
    ~TokenScope() { runToken = previous; }
  } tokenScope(token);
  if (inputs.size() != p.inputSlots.size())
    throw ModelError(ModelError::Case::invalidInput,
                     "The model \"" + p.modelName + "\" takes " + std::to_string(p.inputSlots.size()) +
                         " inputs, not " + std::to_string(inputs.size()) + ".");
  // Inputs must have the shapes the graph declares where it declares them (the plan relies on it).
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& declared = p.inputs[i].info.shape;
    if (inputs[i].isNull() || !declared) continue;
    bool ok = declared->size() == inputs[i].rank();
    for (std::size_t k = 0; ok && k < declared->size(); ++k)
      ok = (*declared)[k] < 0 || (*declared)[k] == inputs[i].dim(k);
    if (!ok)
      throw ModelError(ModelError::Case::invalidInput, "The model \"" + p.modelName +
                                                           "\" cannot use its input \"" + p.inputs[i].name +
                                                           "\" of shape " + shapeString(inputs[i].shape()) +
                                                           ", expected " + shapeString(*declared) + ".");
  }
  std::vector<const Buffer*> callerBuffers;
  for (const Tensor& t : inputs)
    if (t.buffer()) callerBuffers.push_back(t.buffer().get());
  std::vector<Tensor> values(p.slotCount);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    values[static_cast<std::size_t>(p.inputSlots[i])] = std::move(inputs[i]);
  // Parts of the graph whose inputs are those of an earlier run: their results come from that run.
  std::optional<MemoCache::Run> memo;
  if (p.memo) memo.emplace(*p.memo, values, p.inputSlots);
  for (std::size_t index = 0; index < p.steps.size(); ++index) {
    const Plan::Step& step = p.steps[index];
    if (token) token->checkCancellation();
    if (memo && !memo->runs(index)) {
      for (int s : step.release) values[static_cast<std::size_t>(s)] = Tensor();
      continue;
    }
    if (step.view != Plan::Step::View::none) {
      const auto source = static_cast<std::size_t>(step.in[0]);
      const Tensor& in = p.isConstant[source] ? p.constants[source] : values[source];
      using View = Plan::Step::View;
      const bool fits = !in.isNull() &&
                        (step.viewType == ElementType::undefined || in.type() == step.viewType) &&
                        (step.view == View::same ||
                         (step.view == View::reshape && in.count() == shapeCount(step.viewShape)) ||
                         (step.view == View::slice && in.buffer() && in.shape() == step.viewInputShape));
      if (fits) {
        Tensor& out = values[static_cast<std::size_t>(step.out[0])];
        if (step.view == View::slice) {
          const auto at = static_cast<std::size_t>(static_cast<const char*>(in.rawData()) -
                                                   static_cast<const char*>(in.buffer()->data()));
          out = Tensor(in.type(), step.viewShape, in.buffer(), at + step.viewByteOffset);
        } else {
          out = step.view == View::same ? in : in.reshaped(step.viewShape);
        }
        if (memo) memo->ran(index);
        for (int s : step.release) values[static_cast<std::size_t>(s)] = Tensor();
        continue;
      }
      // Otherwise the kernel runs and reports what is wrong.
    }
    RunContext ctx(p, step, values, callerBuffers);
    const auto started =
        p.profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const std::int64_t startedThread = p.profile ? threadCpuNanos() : 0;
    try {
      step.kernel->run(ctx);
      if (p.profile) {
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double spentThread = 1e-9 * static_cast<double>(threadCpuNanos() - startedThread);
        std::lock_guard lock(p.profileMutex);
        static const bool byNode = std::string(std::getenv("TONWICK_ML_PROFILE")) == "nodes";
        std::string key =
            step.info.domain.empty() ? step.info.opType : step.info.domain + "." + step.info.opType;
        if (byNode) {
          key.append(1, ' ').append(step.info.name);
          for (std::size_t k = 0; k < step.in.size(); ++k)
            if (ctx.hasInput(k)) key.append(1, ' ').append(shapeString(ctx.input(k).shape()));
        }
        auto& entry = p.profileTotals[key];
        entry.seconds += spent;
        entry.calls += 1;
        entry.threadSeconds += spentThread;
        entry.fastestThread = std::min(entry.fastestThread, spentThread);
      }
    } catch (const foundation::CancellationError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw ModelError(
          ModelError::Case::executionFailed,
          "The model \"" + p.modelName + "\" ran out of memory in " + nodeLabel(step.info) + ".");
    } catch (const std::exception& e) {
      throw ModelError(ModelError::Case::executionFailed, "The model \"" + p.modelName + "\" failed in " +
                                                              nodeLabel(step.info) + ": " + e.what() + ".");
    }
    for (std::size_t k = 0; k < step.out.size(); ++k)
      if (step.out[k] >= 0 && values[static_cast<std::size_t>(step.out[k])].isNull())
        throw ModelError(ModelError::Case::executionFailed, "The model \"" + p.modelName + "\" failed in " +
                                                                nodeLabel(step.info) + ": output " +
                                                                std::to_string(k) + " was not produced.");
    if (memo) memo->ran(index);
    for (int s : step.release) values[static_cast<std::size_t>(s)] = Tensor();
  }
  if (memo) memo->finish();
  std::vector<Tensor> results;
  results.reserve(p.outputSlots.size());
  for (int s : p.outputSlots) {
    const auto u = static_cast<std::size_t>(s);
    // A result the cache also holds, or one handed on from an input's array, goes out as a copy: callers
    // may write into what they receive.
    const bool callers = values[u].buffer() && std::find(callerBuffers.begin(), callerBuffers.end(),
                                                         values[u].buffer().get()) != callerBuffers.end();
    results.push_back(p.isConstant[u]                       ? p.constants[u]
                      : (memo && memo->holds(s)) || callers ? values[u].clone()
                                                            : values[u]);
  }
  return results;
}

}  // namespace ml::onnx

#pragma once
// The operator interface of the ONNX executor.
//
// A node of the graph is prepared once, at load, into a Kernel by its operator's factory; the kernel then
// runs for every prediction, possibly on several threads at once (run() is const: keep per-call state on
// the stack or in KernelContext temporaries, never in members).
//
// Adding an operator
// ------------------
// Operators live in families, one .cpp file per family directly in Platform/ML/Onnx/Ops/ (e.g. Ops/Conv.cpp).
// A file Ops/<Family>.cpp must define, in namespace ml::onnx,
//
//     void register<Family>Operators(OperatorRegistry& registry);
//
// (Ops/Conv.cpp -> registerConvOperators). The build collects these functions itself: adding the file is
// all it takes (no list to edit). In it, call registry.add("OpType", factory) for each operator; the
// factory receives the NodeInfo (attributes, opset, inputs known at load time) and returns the kernel, or
// throws UnsupportedError with a short reason ("attribute auto_pad=SAME_LOWER", "type float16") when it
// cannot run that node: the load fails naming the node, and the conformance test lists the case as skipped
// with that reason. Shared helpers for kernels go in Platform/ML/Onnx/Kernels/ (not in Ops/).
//
// Example:
//
//     namespace ml::onnx {
//     namespace {
//     class ReluKernel final : public Kernel {
//     public:
//       void run(KernelContext& ctx) const override {
//         const Tensor& x = ctx.input(0);
//         requireType(x, ElementType::float32, "X");
//         Tensor& y = ctx.output(0, x.type(), x.shape());
//         const float* in = x.data<float>();
//         float* out = y.data<float>();
//         parallelFor(x.count(), 1 << 14, [&](std::int64_t b, std::int64_t e) {
//           for (std::int64_t i = b; i < e; ++i) out[i] = in[i] > 0 ? in[i] : 0;
//         });
//       }
//     };
//     }  // namespace
//     void registerActivationOperators(OperatorRegistry& registry) {
//       registry.add("Relu", [](const NodeInfo&) { return std::make_unique<ReluKernel>(); });
//     }
//     }  // namespace ml::onnx
//
// Tensors are dense row-major. Outputs come from ctx.output(i, type, shape) (uninitialised memory from the
// run's buffer pool) or ctx.setOutput(i, tensor) to hand on an existing tensor (e.g. a reshaped input:
// inputs are immutable, never write into them). parallelFor (Platform/ML/ThreadPool.hpp) spreads work over
// the shared pool; cblas_sgemm (include <cblas.h>) is single-threaded, split big products yourself or use
// the helpers in Kernels/Gemm.hpp.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/Onnx/Tensor.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx {

struct Graph;

// The newest version of the default domain whose operators this executor knows.
constexpr int kNewestOpset = 21;

// A node that cannot be run as written (attribute value, element type, ...). The message is the reason.
class UnsupportedError : public KernelError {
 public:
  using KernelError::KernelError;
};

struct Attribute {
  enum class Type { undefined, float_, int_, string, tensor, graph, floats, ints, strings, tensors, graphs };
  Type type = Type::undefined;
  float f = 0;
  std::int64_t i = 0;
  std::string s;
  Tensor t;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  std::vector<std::string> strings;
  std::shared_ptr<const Graph> graph;                // a sub-graph (If branches, Loop and Scan bodies)
  std::vector<std::shared_ptr<const Graph>> graphs;  // a list of sub-graphs
};

// What is known of a value at load time.
struct ValueInfo {
  ElementType type = ElementType::undefined;  // undefined = unknown
  // Static dimensions; -1 marks a dynamic one. Empty optional = rank unknown.
  std::optional<std::vector<std::int64_t>> shape;
};

class NodeInfo {
 public:
  std::string opType;
  std::string domain;  // "" for the default ONNX domain
  std::string name;    // may be empty in the model; the executor then names it "<OpType>#<index>"
  int opset = 17;      // the model's opset for the node's domain
  std::vector<std::string> inputs;   // "" = optional input left out
  std::vector<std::string> outputs;  // "" = optional output not wanted
  // A node with sub-graphs also reads the outer values they use: the executor appends their names to
  // `inputs`, and this many of the last inputs are those (the operator's own inputs come first).
  std::size_t outerInputCount = 0;
  std::map<std::string, Attribute, std::less<>> attributes;
  // Per input: the tensor when the input is a constant (an initializer or a folded value), else nullptr.
  std::vector<const Tensor*> constantInputs;
  // Per input: whether that constant is also read by other nodes or is a graph output (a kernel that would
  // keep a packed copy of it may rather read it in place then). Empty when unknown.
  std::vector<char> constantShared;
  // Per input: what is known of its type and shape (may be unknown).
  std::vector<ValueInfo> inputInfo;

  bool has(std::string_view attribute) const { return attributes.find(attribute) != attributes.end(); }
  const Attribute* attribute(std::string_view name) const;
  std::int64_t getInt(std::string_view name, std::int64_t fallback) const;
  float getFloat(std::string_view name, float fallback) const;
  std::string getString(std::string_view name, std::string fallback) const;
  std::vector<std::int64_t> getInts(std::string_view name, std::vector<std::int64_t> fallback = {}) const;
  std::vector<float> getFloats(std::string_view name, std::vector<float> fallback = {}) const;
  const Tensor* getTensor(std::string_view name) const;
  const Graph* getGraph(std::string_view name) const;
  // Throws KernelError when absent.
  std::int64_t requireInt(std::string_view name) const;

  // The operator's own inputs (without the outer values its sub-graphs read).
  std::size_t inputCount() const { return inputs.size() - outerInputCount; }
  bool hasInput(std::size_t i) const { return i < inputCount() && !inputs[i].empty(); }
  const Tensor* constantInput(std::size_t i) const {
    return i < constantInputs.size() ? constantInputs[i] : nullptr;
  }
  bool constantIsShared(std::size_t i) const { return i < constantShared.size() && constantShared[i]; }
  // The known element type of input i (undefined when unknown).
  ElementType inputType(std::size_t i) const {
    return i < inputInfo.size() ? inputInfo[i].type : ElementType::undefined;
  }
};

// The view a kernel has of one run of its node.
class KernelContext {
 public:
  virtual ~KernelContext() = default;
  virtual std::size_t inputCount() const = 0;
  // False for a left-out optional input (also beyond the node's inputs).
  virtual bool hasInput(std::size_t i) const = 0;
  // The input; throws KernelError when it is absent.
  virtual const Tensor& input(std::size_t i) const = 0;
  const Tensor* optionalInput(std::size_t i) const { return hasInput(i) ? &input(i) : nullptr; }

  virtual std::size_t outputCount() const = 0;
  // False for an optional output nobody asked for (kernels may skip computing it).
  virtual bool wantsOutput(std::size_t i) const = 0;
  // Allocates output i (uninitialised) and returns it.
  virtual Tensor& output(std::size_t i, ElementType type, Shape shape) = 0;
  // Hands on an existing tensor as output i (aliasing is fine: tensors are immutable).
  virtual void setOutput(std::size_t i, Tensor tensor) = 0;
  // Scratch memory from the run's pool, released when the tensor goes away.
  virtual Tensor temporary(ElementType type, Shape shape) = 0;
  // When input i dies at this node and nothing else holds its buffer, turns it into output j with the
  // given shape (same byte size) and returns it, so element-wise kernels can work in place. Returns
  // nullptr otherwise.
  virtual Tensor* reuseInputAsOutput(std::size_t i, std::size_t j, Shape shape) = 0;
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual void run(KernelContext& context) const = 0;
  // Whether the kernel keeps all it reads of constant input i in a form of its own (a weight packed at
  // load). When no other node reads that constant, the executor frees its contents and from then on hands
  // the kernel a tensor of the same type and shape without data (Tensor::withoutData).
  virtual bool holdsConstantInput(std::size_t) const { return false; }
};

using KernelFactory = std::function<std::unique_ptr<Kernel>(const NodeInfo&)>;

class OperatorRegistry {
 public:
  // Registers an operator of the default domain for opsets [minOpset, maxOpset].
  void add(std::string opType, KernelFactory factory, int minOpset = 1, int maxOpset = kNewestOpset);
  // Registers an operator of another domain (the executor's own fused operators use "tonwick").
  void addInDomain(std::string domain, std::string opType, KernelFactory factory);
  // The factory for an operator at an opset, or nullptr.
  const KernelFactory* find(std::string_view domain, std::string_view opType, int opset) const;
  bool contains(std::string_view domain, std::string_view opType) const;
  // Every registered operator of a domain, sorted.
  std::vector<std::string> operators(std::string_view domain = "") const;

  // The registry holding every operator family (built on first use).
  static const OperatorRegistry& shared();

 private:
  struct Entry {
    KernelFactory factory;
    int minOpset;
    int maxOpset;
  };
  std::map<std::string, std::vector<Entry>, std::less<>> entries_;  // key: domain + "::" + opType
};

// Helpers for kernels.
// Throws UnsupportedError("<what>: type <t>") unless the tensor has the type.
void requireType(const Tensor& tensor, ElementType type, std::string_view what);
// Normalises a possibly negative axis against a rank; throws KernelError when out of range.
std::int64_t normalizeAxis(std::int64_t axis, std::int64_t rank);

}  // namespace ml::onnx

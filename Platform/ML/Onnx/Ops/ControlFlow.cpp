// If, Loop and Scan: nodes that run sub-graphs. Each sub-graph is planned once, when its node is prepared;
// the values it reads from the graphs around it arrive as the node's outer inputs (see Subgraph.hpp).

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Graph.hpp"
#include "Platform/ML/Onnx/Subgraph.hpp"

namespace ml::onnx {
namespace {

// Looks up the sub-graph attribute `name` on the node and throws KernelError when the node has
// none, so every kernel constructor fails at preparation instead of at run time.
const Graph& requireGraph(const NodeInfo& node, std::string_view name) {
  const Graph* g = node.getGraph(name);
  if (!g) throw KernelError("missing sub-graph " + std::string(name));
  return *g;
}

// Reads a condition tensor: it must hold exactly one element of any shape, for example [1] or
// [1,1], and any nonzero value counts as true; `what` only names the value in the error.
bool truth(const Tensor& t, const char* what) {
  if (t.count() != 1)
    throw KernelError(std::string(what) + " must hold one value, not " + shapeString(t.shape()));
  return t.valueAsDouble(0) != 0;
}

// Copies slice `index` of `x` along `axis` (the axis removed) into a new tensor.
Tensor sliceAlong(const Tensor& x, std::size_t axis, std::int64_t index, KernelContext& ctx) {
  // Worked example: x of shape [2,3,4], axis 1, index 2 gives shape [2,4], outer 2 and inner 4
  // elements times the element size; row o is copied from source row o*3+2.
  Shape shape = x.shape();
  const std::int64_t length = shape[axis];
  shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
  std::int64_t outer = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= x.dim(d);
  // outer is clamped to at least 1 so that a zero-length leading dimension does not divide by
  // zero.
  const std::size_t inner = static_cast<std::size_t>(shapeCount(shape) / std::max<std::int64_t>(outer, 1)) *
                            elementByteSize(x.type());
  // A leading-axis slice is contiguous, so it is built on x's own buffer at x's byte offset plus
  // index*inner instead of being copied into a temporary.
  if (axis == 0)
    return Tensor(x.type(), shape, x.buffer(),
                  static_cast<std::size_t>(static_cast<const char*>(x.rawData()) -
                                           static_cast<const char*>(x.buffer()->data())) +
                      static_cast<std::size_t>(index) * inner);
  Tensor out = ctx.temporary(x.type(), shape);
  const auto* src = static_cast<const char*>(x.rawData());
  auto* dst = static_cast<char*>(out.rawData());
  for (std::int64_t o = 0; o < outer; ++o)
    std::memcpy(dst + o * static_cast<std::int64_t>(inner),
                src + (o * length + index) * static_cast<std::int64_t>(inner), inner);
  return out;
}

// Stacks equally shaped parts along a new axis `axis` into output `i` (the last part first when reversed).
void stackInto(KernelContext& ctx, std::size_t i, const std::vector<Tensor>& parts, std::int64_t axis,
               bool reverse, const ValueInfo& declared) {
  // With no parts, the output shape comes from the declared per-iteration shape, with unknown
  // (negative) dimensions taken as 0, and a 0 inserted at the stack axis. For example, declared
  // [-1,5] with axis 0 gives [0,0,5]. An undefined declared type falls back to float32.
  if (parts.empty()) {
    // No iteration: an empty stack of the type and (static) shape the body declares for one value.
    Shape shape;
    if (declared.shape)
      for (auto d : *declared.shape) shape.push_back(std::max<std::int64_t>(d, 0));
    const auto rank = static_cast<std::int64_t>(shape.size());
    const std::int64_t at = axis < 0 ? axis + rank + 1 : axis;
    shape.insert(shape.begin() + std::clamp<std::int64_t>(at, 0, rank), 0);
    ctx.output(i, declared.type == ElementType::undefined ? ElementType::float32 : declared.type, shape);
    return;
  }
  const Tensor& first = parts.front();
  const auto rank = static_cast<std::int64_t>(first.rank());
  // A negative axis counts from the end of the stacked rank, rank+1; for rank 2, axis -1 becomes
  // 2.
  if (axis < 0) axis += rank + 1;
  if (axis < 0 || axis > rank) throw KernelError("scan output axis out of range");
  // Every part must match the first in shape and type, because the copy below uses one stride for
  // all of them.
  for (auto& p : parts)
    if (p.shape() != first.shape() || p.type() != first.type())
      throw KernelError("the scanned values change shape or type between iterations");
  Shape shape = first.shape();
  const auto count = static_cast<std::int64_t>(parts.size());
  shape.insert(shape.begin() + axis, count);
  Tensor& out = ctx.output(i, first.type(), shape);
  std::int64_t outer = 1;
  // Example: three parts of shape [2,4] stacked at axis 1 give [2,3,4], with outer 2 and inner 4
  // elements; part t's row o lands at row o*3+t of the output.
  for (std::int64_t d = 0; d < axis; ++d) outer *= first.dim(static_cast<std::size_t>(d));
  const std::int64_t inner =
      (outer ? first.count() / outer : 0) * static_cast<std::int64_t>(elementByteSize(first.type()));
  auto* dst = static_cast<char*>(out.rawData());
  for (std::int64_t t = 0; t < count; ++t) {
    const auto* src =
        static_cast<const char*>(parts[static_cast<std::size_t>(reverse ? count - 1 - t : t)].rawData());
    for (std::int64_t o = 0; o < outer; ++o)
      std::memcpy(dst + (o * count + t) * inner, src + o * inner, static_cast<std::size_t>(inner));
  }
}

class IfKernel final : public Kernel {
 public:
  explicit IfKernel(const NodeInfo& node)
      : then_(requireGraph(node, "then_branch"), node, "then_branch"),
        else_(requireGraph(node, "else_branch"), node, "else_branch") {
    // Branches must declare no inputs; they read only outer values, and the output counts must
    // equal the node's.
    if (then_.inputCount() || else_.inputCount()) throw KernelError("If branches take no inputs");
    if (then_.outputCount() != node.outputs.size() || else_.outputCount() != node.outputs.size())
      throw KernelError("the branches must produce the node's " + std::to_string(node.outputs.size()) +
                        " outputs");
  }
  void run(KernelContext& ctx) const override {
    // Only the chosen branch runs. Outputs that no consumer wants are dropped, not moved.
    const Subgraph& branch = truth(ctx.input(0), "cond") ? then_ : else_;
    auto results = branch.run({}, ctx);
    for (std::size_t i = 0; i < results.size(); ++i)
      if (ctx.wantsOutput(i)) ctx.setOutput(i, std::move(results[i]));
  }

 private:
  Subgraph then_, else_;
};

class LoopKernel final : public Kernel {
 public:
  explicit LoopKernel(const NodeInfo& node)
      : body_(requireGraph(node, "body"), node, "body"), carried_(node.inputCount() - 2) {
    if (node.inputCount() < 2) throw KernelError("Loop takes the trip count and the condition first");
    // The body takes (iteration, condition, carried...) and returns (condition, carried..., scan
    // outputs...). Any output beyond 1+carried_ is a scan output.
    if (body_.inputCount() != carried_ + 2 || body_.outputCount() < carried_ + 1)
      throw KernelError("the body's inputs and outputs do not match the loop's " + std::to_string(carried_) +
                        " carried values");
    // Example: 2 carried values and a body with 5 outputs leave 5-1-2 = 2 scan outputs, so the
    // node must have 4 outputs.
    scans_ = body_.outputCount() - 1 - carried_;
    if (node.outputs.size() != carried_ + scans_)
      throw KernelError("the loop has " + std::to_string(node.outputs.size()) + " outputs, its body makes " +
                        std::to_string(carried_ + scans_));
  }
  void run(KernelContext& ctx) const override {
    const Tensor* tripInput = ctx.optionalInput(0);
    const Tensor* condInput = ctx.optionalInput(1);
    // A missing trip count becomes -1, which the loop test below treats as no limit; a missing
    // condition starts true.
    const std::int64_t trips = tripInput ? tripInput->valueAsInt64(0) : -1;
    bool condition = condInput ? truth(*condInput, "cond") : true;
    std::vector<Tensor> carried;
    for (std::size_t k = 0; k < carried_; ++k) carried.push_back(ctx.input(2 + k));
    std::vector<std::vector<Tensor>> scanned(scans_);
    // The loop stops at the trip count or when the body returns false. A false starting condition
    // runs no iteration, and the carried inputs pass straight through.
    for (std::int64_t i = 0; (trips < 0 || i < trips) && condition; ++i) {
      std::vector<Tensor> in;
      in.reserve(carried_ + 2);
      // The body receives the iteration number and a true condition, then takes ownership of the
      // carried values. Those values are replaced by the body's new ones after each step.
      in.push_back(Tensor::scalar<std::int64_t>(ElementType::int64, i));
      in.push_back(Tensor::scalar<std::uint8_t>(ElementType::bool_, 1));
      for (auto& c : carried) in.push_back(std::move(c));
      auto out = body_.run(std::move(in), ctx);
      condition = truth(out[0], "the body's condition");
      for (std::size_t k = 0; k < carried_; ++k) carried[k] = std::move(out[1 + k]);
      for (std::size_t k = 0; k < scans_; ++k) scanned[k].push_back(std::move(out[1 + carried_ + k]));
    }
    for (std::size_t k = 0; k < carried_; ++k)
      if (ctx.wantsOutput(k)) ctx.setOutput(k, std::move(carried[k]));
    // Each scan output stacks one value per iteration along a new leading axis. Zero iterations
    // yield an empty tensor shaped from the body's declaration.
    for (std::size_t k = 0; k < scans_; ++k)
      if (ctx.wantsOutput(carried_ + k))
        stackInto(ctx, carried_ + k, scanned[k], 0, false, body_.outputInfo(1 + carried_ + k));
  }

 private:
  Subgraph body_;
  std::size_t carried_;
  std::size_t scans_ = 0;
};

class ScanKernel final : public Kernel {
 public:
  explicit ScanKernel(const NodeInfo& node)
      : body_(requireGraph(node, "body"), node, "body"),
        batched_(node.opset < 9),
        outerCount_(node.outerInputCount) {
    const std::size_t own = node.inputCount() - (batched_ ? 1 : 0);
    const auto scanInputs = static_cast<std::size_t>(node.requireInt("num_scan_inputs"));
    if (scanInputs == 0 || scanInputs > own) throw KernelError("num_scan_inputs out of range");
    // The body's inputs are the states followed by the scanned inputs. For example, 5 own inputs
    // with num_scan_inputs 2 give 3 states.
    states_ = own - scanInputs;
    // The batched form reads input directions from `directions`; the later form reads them from
    // `scan_input_directions`. If both are absent, every input scans forward.
    if (batched_ && node.has("directions")) inputReverse_ = node.getInts("directions");
    if (body_.inputCount() != own || body_.outputCount() < states_)
      throw KernelError("the body's inputs and outputs do not match the node's");
    scanOutputs_ = body_.outputCount() - states_;
    if (node.outputs.size() != body_.outputCount())
      throw KernelError("the node's outputs do not match the body's");
    // Axes default to 0 and directions to forward, with one entry per scanned value; any other
    // length is rejected below.
    inputAxes_ = node.getInts("scan_input_axes", std::vector<std::int64_t>(scanInputs, 0));
    if (!batched_)
      inputReverse_ = node.getInts("scan_input_directions", std::vector<std::int64_t>(scanInputs, 0));
    if (inputReverse_.empty()) inputReverse_.assign(scanInputs, 0);
    outputAxes_ = node.getInts("scan_output_axes", std::vector<std::int64_t>(scanOutputs_, 0));
    outputReverse_ = node.getInts("scan_output_directions", std::vector<std::int64_t>(scanOutputs_, 0));
    if (inputAxes_.size() != scanInputs || inputReverse_.size() != scanInputs ||
        outputAxes_.size() != scanOutputs_ || outputReverse_.size() != scanOutputs_)
      throw KernelError("scan axes and directions must have one entry per scanned value");
  }
  void run(KernelContext& ctx) const override {
    // The later form runs the whole input once; the batched form runs the same steps once per
    // batch entry.
    if (batched_) return runBatched(ctx);
    std::vector<Tensor> values;
    // The trailing outerCount_ inputs are excluded, since they are read by the body, not scanned.
    for (std::size_t k = 0; k < ctx.inputCount() - outerCount_; ++k) values.push_back(ctx.input(k));
    std::vector<std::vector<Tensor>> scanned;
    // A limit of -1 scans the full common length.
    scan(values, scanned, -1, ctx);
    for (std::size_t k = 0; k < states_; ++k)
      if (ctx.wantsOutput(k)) ctx.setOutput(k, std::move(values[k]));
    for (std::size_t k = 0; k < scanOutputs_; ++k)
      if (ctx.wantsOutput(states_ + k))
        stackInto(ctx, states_ + k, scanned[k], outputAxes_[k], outputReverse_[k] != 0,
                  body_.outputInfo(states_ + k));
  }

 private:
  // Runs the body over the scanned inputs (values: states then scanned inputs; the states are replaced by
  // the final ones). `limit` >= 0 stops after that many steps.
  void scan(std::vector<Tensor>& values, std::vector<std::vector<Tensor>>& scanned, std::int64_t limit,
            KernelContext& ctx) const {
    const std::size_t scanInputs = inputAxes_.size();
    std::vector<std::size_t> axes(scanInputs);
    std::int64_t length = -1;
    for (std::size_t k = 0; k < scanInputs; ++k) {
      const Tensor& x = values[states_ + k];
      // Scan axes are normalized per input rank, and every scanned input must have the same length
      // along its axis.
      if (x.rank() == 0) throw KernelError("a scanned input must have a dimension to scan");
      axes[k] = static_cast<std::size_t>(normalizeAxis(inputAxes_[k], static_cast<std::int64_t>(x.rank())));
      if (length >= 0 && x.dim(axes[k]) != length)
        throw KernelError("the scanned inputs differ in length along their scan axes");
      length = x.dim(axes[k]);
    }
    // A batch entry's sequence length can shorten the scan but never lengthen it.
    const std::int64_t steps = limit >= 0 ? std::min(limit, length) : length;
    scanned.assign(scanOutputs_, {});
    // The states are copied out because `values` must keep the scanned inputs, which are sliced on
    // every step.
    std::vector<Tensor> states(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(states_));
    for (std::int64_t t = 0; t < steps; ++t) {
      std::vector<Tensor> in = std::move(states);
      for (std::size_t k = 0; k < scanInputs; ++k)
        in.push_back(sliceAlong(values[states_ + k], axes[k], inputReverse_[k] ? steps - 1 - t : t, ctx));
      auto out = body_.run(std::move(in), ctx);
      // The first states_ body outputs become the next step's states, and the rest are appended
      // per scan output.
      states.assign(std::make_move_iterator(out.begin()),
                    std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(states_)));
      for (std::size_t k = 0; k < scanOutputs_; ++k) scanned[k].push_back(std::move(out[states_ + k]));
    }
    for (std::size_t k = 0; k < states_; ++k) values[k] = std::move(states[k]);
  }

  // The first form: every input has a leading batch axis, and optional sequence lengths per batch entry
  // come first.
  void runBatched(KernelContext& ctx) const {
    const Tensor* lengths = ctx.optionalInput(0);
    const std::size_t own = ctx.inputCount() - outerCount_ - 1;
    // The batch size is the first dimension of the first non-length input. A scalar there gives 0
    // entries, so every output becomes an empty stack.
    const std::int64_t batch = ctx.input(1).rank() ? ctx.input(1).dim(0) : 0;
    std::vector<std::vector<Tensor>> finalStates(states_), outputs(scanOutputs_);
    for (std::int64_t b = 0; b < batch; ++b) {
      std::vector<Tensor> values;
      for (std::size_t k = 0; k < own; ++k) {
        const Tensor& x = ctx.input(1 + k);
        // Each own input, states included, is cut at batch entry b along axis 0, so each entry
        // scans its own slices.
        if (x.rank() == 0 || x.dim(0) != batch) throw KernelError("inputs must share the batch axis");
        values.push_back(sliceAlong(x, 0, b, ctx));
      }
      std::vector<std::vector<Tensor>> scanned;
      // This entry's length, when given, limits how many steps the scan takes.
      scan(values, scanned, lengths ? lengths->valueAsInt64(b) : -1, ctx);
      for (std::size_t k = 0; k < states_; ++k) finalStates[k].push_back(std::move(values[k]));
      for (std::size_t k = 0; k < scanOutputs_; ++k) {
        // An entry's scanned values are stacked on a new leading axis, one row per step. Entries
        // that ran different step counts produce different shapes, and stackInto then rejects
        // them.
        Tensor stacked = stackOf(scanned[k], ctx);
        outputs[k].push_back(std::move(stacked));
      }
    }
    for (std::size_t k = 0; k < states_; ++k)
      if (ctx.wantsOutput(k)) stackInto(ctx, k, finalStates[k], 0, false, {});
    for (std::size_t k = 0; k < scanOutputs_; ++k)
      if (ctx.wantsOutput(states_ + k)) stackInto(ctx, states_ + k, outputs[k], 0, false, {});
  }

  static Tensor stackOf(const std::vector<Tensor>& parts, KernelContext& ctx) {
    // A batch entry that took no steps has nothing to stack and is rejected, unlike the later
    // form's empty stack.
    if (parts.empty()) throw KernelError("a batch entry scanned nothing");
    Shape shape = parts[0].shape();
    shape.insert(shape.begin(), static_cast<std::int64_t>(parts.size()));
    Tensor out = ctx.temporary(parts[0].type(), shape);
    const std::size_t bytes = parts[0].byteSize();
    for (std::size_t t = 0; t < parts.size(); ++t) {
      if (parts[t].shape() != parts[0].shape()) throw KernelError("the scanned values change shape");
      // Step t's bytes go to offset t*bytes, so every part must have the first part's shape.
      std::memcpy(static_cast<char*>(out.rawData()) + t * bytes, parts[t].rawData(), bytes);
    }
    return out;
  }

  Subgraph body_;
  bool batched_;
  std::size_t outerCount_;
  std::size_t states_ = 0, scanOutputs_ = 0;
  std::vector<std::int64_t> inputAxes_, inputReverse_, outputAxes_, outputReverse_;
};

}  // namespace

void registerControlFlowOperators(OperatorRegistry& r) {
  // Each factory builds its kernel from the node, so the sub-graph and attribute checks run once
  // per node at preparation.
  r.add("If", [](const NodeInfo& n) { return std::make_unique<IfKernel>(n); });
  r.add("Loop", [](const NodeInfo& n) { return std::make_unique<LoopKernel>(n); });
  // Scan is registered with an extra argument of 8.
  r.add(
      "Scan", [](const NodeInfo& n) { return std::make_unique<ScanKernel>(n); }, 8);
}

}  // namespace ml::onnx

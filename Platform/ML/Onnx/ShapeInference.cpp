/*
 * Infers the element types and static shapes of a standard-domain node's outputs from its inputs'
 * ValueInfo and from whichever inputs are constants, using -1 for a dynamic dimension.
 * inferKnownOutputs dispatches on the operator type, one branch per family of operators. Each
 * branch returns early and leaves its outputs unknown when an attribute, constant, rank or axis it
 * needs is missing or out of range, so the kernel reports the problem at run time. inferOutputs
 * then fills in types the shape branches could not set, for operators whose output type follows
 * their data input. broadcast and constInts are the helpers the branches share.
 */
#include "Platform/ML/Onnx/ShapeInference.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "Platform/ML/Onnx/Graph.hpp"
#include "Platform/ML/Onnx/Ops/ConvGeometry.hpp"

namespace ml::onnx {
namespace {

using Dims = std::vector<std::int64_t>;

// A linear scan comparing the operator name with each listed name; the lists are short, so no set
// is built.
bool in(const std::string& op, std::initializer_list<const char*> list) {
  for (auto* s : list)
    if (op == s) return true;
  return false;
}

// Numpy-style broadcast of inputs[first, first + count), with shapes aligned on their trailing
// axes. Any input without a known shape makes the result unknown. Indices past inputs.size() are
// skipped, so count may overshoot. Example: [2,-1,3] with [4,3] gives rank 3; axis 1 sees -1 and
// then 4 and ends as 4, so the result is [2,4,3].
std::optional<Dims> broadcast(const std::vector<ValueInfo>& inputs, std::size_t first, std::size_t count) {
  std::size_t rank = 0;
  for (std::size_t i = first; i < first + count && i < inputs.size(); ++i) {
    if (!inputs[i].shape) return std::nullopt;
    rank = std::max(rank, inputs[i].shape->size());
  }
  Dims out(rank, 1);
  std::vector<bool> dynamic(rank, false);
  for (std::size_t i = first; i < first + count && i < inputs.size(); ++i) {
    const Dims& s = *inputs[i].shape;
    for (std::size_t k = 0; k < s.size(); ++k) {
      // o is the output axis this input axis lands on when the shorter shape is right-aligned
      // against the rank.
      const std::size_t o = rank - s.size() + k;
      if (s[k] == 1) continue;
      if (s[k] < 0) {
        dynamic[o] = true;
        continue;
      }
      if (out[o] != 1 && out[o] != s[k]) return std::nullopt;  // a runtime error; leave it to the kernel
      out[o] = s[k];
    }
  }
  // A static size wins over a dynamic one, because the run must match it or fail. Only an axis
  // that saw nothing but 1s and dynamic sizes becomes -1.
  for (std::size_t o = 0; o < rank; ++o)
    if (dynamic[o] && out[o] == 1) out[o] = -1;
  return out;
}

// The constant value of input i as int64s, or nullopt when the input is absent or not a constant.
std::optional<std::vector<std::int64_t>> constInts(const std::vector<const Tensor*>& c, std::size_t i) {
  if (i >= c.size() || !c[i]) return std::nullopt;
  return c[i]->toInt64Vector();
}

}  // namespace

namespace {

// Returns one ValueInfo per output, all unknown until a branch sets them. Nodes of a non-empty
// (custom) domain are never inferred here.
std::vector<ValueInfo> inferKnownOutputs(const NodeInfo& node, const std::vector<ValueInfo>& inputs,
                                         const std::vector<const Tensor*>& constants) {
  std::vector<ValueInfo> out(node.outputs.size());
  if (out.empty() || !node.domain.empty()) return out;
  const std::string& op = node.opType;
  // none stands in for a missing first input, so that x can be a reference in both cases.
  const ValueInfo none;
  const ValueInfo& x = inputs.empty() ? none : inputs[0];
  ValueInfo& y = out[0];

  // Elementwise and normalizing operators: the first output copies the first input's type and
  // shape. Any further outputs, such as Dropout's mask, stay unknown.
  if (in(op, {"Relu",
              "Sigmoid",
              "Tanh",
              "Erf",
              "Exp",
              "Log",
              "Sqrt",
              "Neg",
              "Abs",
              "Reciprocal",
              "Softmax",
              "LogSoftmax",
              "Identity",
              "Clip",
              "LeakyRelu",
              "Gelu",
              "Floor",
              "Ceil",
              "Round",
              "Sin",
              "Cos",
              "Not",
              "Dropout",
              "LayerNormalization",
              "Elu",
              "Softplus",
              "HardSigmoid",
              "HardSwish",
              "Sign",
              "CumSum",
              "BatchNormalization",
              "InstanceNormalization"})) {
    y = x;
    return out;
  }
  // If: what both branches declare of each output (a dimension they disagree on is dynamic).
  if (op == "If") {
    const Graph* then = node.getGraph("then_branch");
    const Graph* otherwise = node.getGraph("else_branch");
    if (!then || !otherwise || then->outputs.size() != out.size() || otherwise->outputs.size() != out.size())
      return out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const ValueInfo& a = then->outputs[i].info;
      const ValueInfo& b = otherwise->outputs[i].info;
      // A type the branches disagree on stays undefined. Dimensions [1,5] and [1,7] give [1,-1].
      // Different ranks leave the shape unknown.
      if (a.type == b.type) out[i].type = a.type;
      if (a.shape && b.shape && a.shape->size() == b.shape->size()) {
        Dims dims(a.shape->size());
        for (std::size_t k = 0; k < dims.size(); ++k)
          dims[k] = (*a.shape)[k] == (*b.shape)[k] ? (*a.shape)[k] : -1;
        out[i].shape = dims;
      }
    }
    return out;
  }

  if (op == "Cast") {
    y.shape = x.shape;
    // The "to" attribute is taken as an ElementType code directly; a missing attribute gives code
    // 0.
    y.type = static_cast<ElementType>(node.getInt("to", 0));
    return out;
  }
  // Every input takes part in the broadcast, because Max and Min may have more than two inputs.
  // The type comes from the first input.
  if (in(op, {"Add", "Sub", "Mul", "Div", "Pow", "Max", "Min", "Mod", "PRelu"})) {
    y.type = x.type;
    y.shape = broadcast(inputs, 0, inputs.size());
    return out;
  }
  if (in(op, {"Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual", "And", "Or", "Xor"})) {
    y.type = ElementType::bool_;
    // Only the two operands take part in the broadcast; the result is always bool.
    y.shape = broadcast(inputs, 0, 2);
    return out;
  }
  if (op == "Where" && inputs.size() == 3) {
    // The type comes from the value chosen where the condition holds, not from the boolean
    // condition.
    y.type = inputs[1].type;
    y.shape = broadcast(inputs, 0, 3);
    return out;
  }
  if (op == "MatMul" && inputs.size() == 2 && inputs[0].shape && inputs[1].shape) {
    Dims a = *inputs[0].shape, b = *inputs[1].shape;
    if (a.size() < 2 || b.size() < 2) return out;  // vector forms: leave unknown
    // The batch axes (all but the last two) broadcast as in elementwise operators; the result then
    // appends a's rows and b's columns. Example: a [2,1,5,64] and b [8,64,32] give batches [2,1]
    // and [8], which broadcast to [2,8], and the result is [2,8,5,32].
    std::vector<ValueInfo> batches(2);
    batches[0].shape = Dims(a.begin(), a.end() - 2);
    batches[1].shape = Dims(b.begin(), b.end() - 2);
    auto batch = broadcast(batches, 0, 2);
    if (!batch) return out;
    batch->push_back(a[a.size() - 2]);
    batch->push_back(b.back());
    // float32 by float16 weights (kept in half precision) gives float32.
    y.type = x.type == ElementType::float16 && inputs[1].type == ElementType::float32 ? ElementType::float32
                                                                                      : x.type;
    y.shape = batch;
    return out;
  }
  if (op == "Transpose" && x.shape) {
    Dims perm = node.getInts("perm");
    // Without a perm attribute the axes are reversed; rank 3 gives [2,1,0].
    if (perm.empty())
      for (std::size_t i = x.shape->size(); i-- > 0;) perm.push_back(static_cast<std::int64_t>(i));
    if (perm.size() != x.shape->size()) return out;
    Dims s;
    for (auto p : perm) {
      if (p < 0 || p >= static_cast<std::int64_t>(perm.size())) return out;
      s.push_back((*x.shape)[static_cast<std::size_t>(p)]);
    }
    y = {x.type, s};
    return out;
  }
  // From opset 5 on, the target shape is input 1, and it must be a constant to be inferred.
  if (op == "Reshape" && node.opset >= 5) {
    auto requested = constInts(constants, 1);
    if (!requested) return out;
    y.type = x.type;
    // Without allowzero, a 0 in the target copies the input dimension at the same index.
    const bool allowZero = node.getInt("allowzero", 0) != 0;
    Dims s(requested->size());
    std::int64_t known = 1;
    int inferred = -1;
    bool unknown = false;
    for (std::size_t i = 0; i < requested->size(); ++i) {
      std::int64_t d = (*requested)[i];
      // A 0 that copies from an unknown input shape becomes -2, which marks that entry unknown.
      if (d == 0 && !allowZero) d = x.shape && i < x.shape->size() ? (*x.shape)[i] : -2;
      // Any negative entry other than -1 cannot be resolved, so it becomes -1 and makes the
      // inferred entry unknown too.
      if (d == -2 || (d < 0 && d != -1)) {
        unknown = true;
        s[i] = -1;
        continue;
      }
      // Only the position of the last -1 is recorded; its size is resolved after the loop.
      if (d == -1) {
        inferred = static_cast<int>(i);
        continue;
      }
      // known is the product of the fixed entries; it later divides the input's element count.
      s[i] = d;
      // An overflowing product: leave the shape to the kernel, which refuses it.
      if (d != 0 && known > std::numeric_limits<std::int64_t>::max() / d)
        unknown = true;
      else
        known *= d;
    }
    // The -1 entry is computed only when every input dimension and every other entry is static and
    // the count divides evenly. Example: input [2,3,4] (24 elements) with target [0,-1]: the 0
    // copies 2, so known is 2 and the result is [2,12].
    if (inferred >= 0) {
      std::int64_t total = 1;
      bool staticInput = x.shape.has_value();
      if (staticInput)
        for (auto d : *x.shape) {
          if (d < 0) staticInput = false;
          total *= std::max<std::int64_t>(d, 0);
        }
      s[static_cast<std::size_t>(inferred)] =
          staticInput && !unknown && known > 0 && total % known == 0 ? total / known : -1;
    }
    y.shape = s;
    return out;
  }
  if ((op == "Unsqueeze" || op == "Squeeze") && x.shape) {
    // From opset 13 on, axes come from constant input 1; before that they come from the attribute.
    auto axes = node.opset >= 13 ? constInts(constants, 1) : std::optional<Dims>(node.getInts("axes"));
    // Squeeze with no axes drops every size-1 axis; that is left unknown here.
    if (!axes || (op == "Squeeze" && axes->empty())) return out;
    Dims s;
    if (op == "Unsqueeze") {
      // The output rank is the input rank plus the number of new axes, and negative axes are
      // normalized against that output rank. Example: [3,4] with axes [0,-1] gives rank 4 and new
      // axes {0,3}, so the result is [1,3,4,1].
      const auto rank = static_cast<std::int64_t>(x.shape->size() + axes->size());
      std::set<std::int64_t> add;
      for (auto a : *axes) add.insert(a < 0 ? a + rank : a);
      std::size_t k = 0;
      for (std::int64_t i = 0; i < rank; ++i)
        s.push_back(add.count(i) ? 1 : (k < x.shape->size() ? (*x.shape)[k++] : -1));
    } else {
      const auto rank = static_cast<std::int64_t>(x.shape->size());
      std::set<std::int64_t> drop;
      // Squeeze normalizes negative axes against the input rank and drops the listed axes without
      // checking that their size is 1.
      for (auto a : *axes) drop.insert(a < 0 ? a + rank : a);
      for (std::int64_t i = 0; i < rank; ++i)
        if (!drop.count(i)) s.push_back((*x.shape)[static_cast<std::size_t>(i)]);
    }
    y = {x.type, s};
    return out;
  }
  if (op == "Concat") {
    // Every input needs a known shape with the first input's rank.
    for (auto& i : inputs)
      if (!i.shape || i.shape->size() != (x.shape ? x.shape->size() : 0)) return out;
    if (!x.shape) return out;
    const auto rank = static_cast<std::int64_t>(x.shape->size());
    std::int64_t axis = node.getInt("axis", 0);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return out;
    Dims s = *x.shape;
    std::int64_t sum = 0;
    for (auto& i : inputs) {
      const std::int64_t d = (*i.shape)[static_cast<std::size_t>(axis)];
      // Once any input is dynamic along the axis, the sum stays -1. Example: [2,3] and [2,5] on
      // axis 1 give [2,8].
      sum = (sum < 0 || d < 0) ? -1 : sum + d;
    }
    s[static_cast<std::size_t>(axis)] = sum;
    y = {x.type, s};
    return out;
  }
  if (op == "Gather" && inputs.size() == 2 && x.shape && inputs[1].shape) {
    const auto rank = static_cast<std::int64_t>(x.shape->size());
    std::int64_t axis = node.getInt("axis", 0);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return out;
    // The output is the data dimensions before the axis, then the whole index shape, then the
    // dimensions after the axis. Example: data [50,16] with indices [4,7] on axis 0 gives
    // [4,7,16]. A scalar index removes the axis.
    Dims s(x.shape->begin(), x.shape->begin() + axis);
    s.insert(s.end(), inputs[1].shape->begin(), inputs[1].shape->end());
    s.insert(s.end(), x.shape->begin() + axis + 1, x.shape->end());
    y = {x.type, s};
    return out;
  }
  if (op == "Conv" && inputs.size() >= 2 && x.shape && inputs[1].shape && x.shape->size() >= 3 &&
      inputs[1].shape->size() == x.shape->size()) {
    const Dims& w = *inputs[1].shape;
    // The geometry needs static spatial sizes for both the input and the kernel.
    for (std::size_t i = 2; i < x.shape->size(); ++i)
      if ((*x.shape)[i] < 0 || w[i] < 0) return out;
    try {
      // resolve derives the output's spatial sizes from the attributes. The output is [batch, w[0]
      // output channels, spatial sizes...].
      const auto g =
          WindowGeometry::resolve(WindowAttributes::fromNode(node),
                                  Dims(x.shape->begin() + 2, x.shape->end()), Dims(w.begin() + 2, w.end()));
      Dims s{(*x.shape)[0], w[0]};
      s.insert(s.end(), g.output.begin(), g.output.end());
      y = {x.type, s};
    } catch (const KernelError&) {
      // A geometry the kernel will refuse: leave the shape unknown, the run reports it.
    }
    return out;
  }
  if (op == "Pad" && x.shape) {
    // Before opset 11, pads are an attribute; from opset 11 on they are constant input 1.
    std::optional<Dims> pads =
        node.opset >= 11 ? constInts(constants, 1) : std::optional<Dims>(node.getInts("pads"));
    if (!pads) return out;
    const auto rank = static_cast<std::int64_t>(x.shape->size());
    Dims axes;
    // Optional input 3 lists the padded axes. Without it, every axis is padded in order.
    if (node.hasInput(3)) {
      auto given = constInts(constants, 3);
      if (!given) return out;
      axes = *given;
    } else {
      for (std::int64_t a = 0; a < rank; ++a) axes.push_back(a);
    }
    // pads holds all the begin amounts followed by all the end amounts, one pair per axis.
    if (pads->size() != 2 * axes.size()) return out;
    Dims s = *x.shape;
    for (std::size_t i = 0; i < axes.size(); ++i) {
      const std::int64_t a = axes[i] < 0 ? axes[i] + rank : axes[i];
      if (a < 0 || a >= rank) return out;
      auto& d = s[static_cast<std::size_t>(a)];
      // Dynamic dimensions stay -1. Negative pads crop, and a size that drops below 0 leaves the
      // output unknown. Example: size 10 with begin 2 and end -3 gives 9.
      if (d < 0) continue;
      d += (*pads)[i] + (*pads)[i + axes.size()];
      if (d < 0) return out;
    }
    y = {x.type, s};
    return out;
  }
  if (op == "Slice" && node.opset >= 10 && x.shape) {
    // starts, ends and the optional axes and steps must all be constants of matching length.
    auto starts = constInts(constants, 1), ends = constInts(constants, 2);
    if (!starts || !ends || starts->size() != ends->size()) return out;
    const auto rank = static_cast<std::int64_t>(x.shape->size());
    Dims axes, steps(starts->size(), 1);
    if (node.hasInput(3)) {
      auto given = constInts(constants, 3);
      if (!given) return out;
      axes = *given;
    } else {
      for (std::size_t a = 0; a < starts->size(); ++a) axes.push_back(static_cast<std::int64_t>(a));
    }
    if (node.hasInput(4)) {
      auto given = constInts(constants, 4);
      if (!given) return out;
      steps = *given;
    }
    if (axes.size() != starts->size() || steps.size() != starts->size()) return out;
    Dims s = *x.shape;
    for (std::size_t i = 0; i < axes.size(); ++i) {
      const std::int64_t a = axes[i] < 0 ? axes[i] + rank : axes[i];
      if (a < 0 || a >= rank || steps[i] == 0) return out;
      const std::int64_t d = s[static_cast<std::size_t>(a)];
      // A dynamic dimension on a sliced axis leaves the whole shape unknown.
      if (d < 0) return out;
      std::int64_t b = (*starts)[i], e = (*ends)[i];
      const std::int64_t step = steps[i];
      // Negative indices count from the end and are then clamped. Forward slices clamp to [0,d].
      // Backward slices clamp the start to [0,d-1] and the end to [-1,d-1], so an end of -1 means
      // before the first element. Example: d 10, start 1, end -1 and step 3 give e 9 and length 3
      // (elements 1,4,7). Start -1, a very negative end and step -1 give b 9, e -1 and length 10.
      if (b < 0) b += d;
      if (e < 0) e += d;
      std::int64_t length = 0;
      if (step > 0) {
        b = std::clamp<std::int64_t>(b, 0, d);
        e = std::clamp<std::int64_t>(e, 0, d);
        length = e > b ? (e - b - 1) / step + 1 : 0;
      } else {
        b = std::clamp<std::int64_t>(b, 0, d - 1);
        e = std::clamp<std::int64_t>(e, -1, d - 1);
        length = b > e ? (b - e - 1) / -step + 1 : 0;
      }
      s[static_cast<std::size_t>(a)] = length;
    }
    y = {x.type, s};
    return out;
  }
  if (in(op, {"ReduceMean", "ReduceMax", "ReduceMin", "ReduceSum", "ReduceProd", "ReduceL1", "ReduceL2",
              "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"}) &&
      x.shape) {
    // axes come from the attribute, or from input 1 in later opsets. An input 1 that is present
    // but not constant leaves the output unknown.
    Dims axes = node.getInts("axes");
    if (node.hasInput(1)) {
      auto given = constInts(constants, 1);
      if (!given) return out;
      axes = *given;
    }
    const auto rank = static_cast<std::int64_t>(x.shape->size());
    const bool keep = node.getInt("keepdims", 1) != 0;
    // Empty axes reduce every axis, unless noop_with_empty_axes is set, which passes the input
    // through unchanged.
    if (axes.empty()) {
      if (node.getInt("noop_with_empty_axes", 0) != 0) {
        y = x;
        return out;
      }
      for (std::int64_t a = 0; a < rank; ++a) axes.push_back(a);
    }
    std::set<std::int64_t> reduced;
    for (auto a : axes) {
      const std::int64_t n = a < 0 ? a + rank : a;
      if (n < 0 || n >= rank) return out;
      reduced.insert(n);
    }
    Dims s;
    // Reduced axes are dropped, or kept as 1 when keepdims is set (the default). Example: [2,3,4]
    // with axes [-1] and keepdims 0 gives [2,3].
    for (std::int64_t a = 0; a < rank; ++a) {
      if (!reduced.count(a))
        s.push_back((*x.shape)[static_cast<std::size_t>(a)]);
      else if (keep)
        s.push_back(1);
    }
    y = {x.type, s};
    return out;
  }
  if (op == "Split" && x.shape) {
    const auto rank = static_cast<std::int64_t>(x.shape->size());
    std::int64_t axis = node.getInt("axis", 0);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return out;
    const std::int64_t length = (*x.shape)[static_cast<std::size_t>(axis)];
    std::optional<Dims> parts;
    // Part sizes come from input 1 (opset 13 on) or from the split attribute (earlier). Otherwise
    // the axis is divided among the outputs.
    if (node.opset >= 13 && node.hasInput(1))
      parts = constInts(constants, 1);
    else if (node.opset < 13 && node.has("split"))
      parts = node.getInts("split");
    else if (length >= 0) {
      // Equal parts, the last one smaller when the length does not divide.
      const auto n = static_cast<std::int64_t>(out.size());
      // Each part is the ceiling of length / n. Example: 10 into 3 outputs gives each = 4 and
      // parts [4,4,2]; 2 into 3 gives [1,1,0].
      const std::int64_t each = (length + n - 1) / n;
      parts = Dims{};
      for (std::int64_t i = 0; i < n; ++i)
        parts->push_back(std::max<std::int64_t>(0, std::min(each, length - i * each)));
    }
    // The number of parts must equal the number of outputs. The total must equal the length unless
    // the length is dynamic, in which case that check is skipped.
    if (!parts || parts->size() != out.size()) return out;
    std::int64_t total = 0;
    for (auto p : *parts) {
      if (p < 0) return out;
      total += p;
    }
    if (length >= 0 && total != length) return out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      Dims s = *x.shape;
      s[static_cast<std::size_t>(axis)] = (*parts)[i];
      out[i] = {x.type, s};
    }
    return out;
  }
  // X is [seq, batch, input], or [batch, seq, input] with layout 1. Y is [seq, dirs, batch,
  // hidden] (layout 1: [batch, seq, dirs, hidden]). Y_h and Y_c are [dirs, batch, hidden] (layout
  // 1: [batch, dirs, hidden]).
  if (op == "LSTM" && x.shape && x.shape->size() == 3) {
    const std::int64_t hidden = node.getInt("hidden_size", 0);
    if (hidden <= 0) return out;
    const std::int64_t directions = node.getString("direction", "forward") == "bidirectional" ? 2 : 1;
    const bool batchFirst = node.getInt("layout", 0) != 0;
    const std::int64_t seq = (*x.shape)[batchFirst ? 1 : 0], batch = (*x.shape)[batchFirst ? 0 : 1];
    y = {x.type, batchFirst ? Dims{batch, seq, directions, hidden} : Dims{seq, directions, batch, hidden}};
    for (std::size_t i = 1; i < out.size() && i < 3; ++i)
      out[i] = {x.type, batchFirst ? Dims{batch, directions, hidden} : Dims{directions, batch, hidden}};
    return out;
  }
  // The output is a 1-D int64 tensor of length end - start, with both bounds clamped to [0, rank].
  // Example: rank 4 with start -2 and no end gives [2].
  if (op == "Shape") {
    y.type = ElementType::int64;
    if (x.shape) {
      const auto rank = static_cast<std::int64_t>(x.shape->size());
      auto clampAxis = [&](std::int64_t a) {
        return std::clamp(a < 0 ? a + rank : a, std::int64_t{0}, rank);
      };
      const std::int64_t s = clampAxis(node.getInt("start", 0)),
                         e = node.has("end") ? clampAxis(node.getInt("end", 0)) : rank;
      y.shape = Dims{std::max<std::int64_t>(0, e - s)};
    }
    return out;
  }
  return out;
}

}  // namespace

// Runs the shape branches, then fills in output types that they left undefined.
std::vector<ValueInfo> inferOutputs(const NodeInfo& node, const std::vector<ValueInfo>& inputs,
                                    const std::vector<const Tensor*>& constants) {
  std::vector<ValueInfo> out = inferKnownOutputs(node, inputs, constants);
  // Operators whose outputs have the type of their data input keep it where their shapes stay unknown (a
  // slice by positions computed at run time, a convolution over a dynamic length): products further on
  // then know they meet float32 rows and need not keep a weight's original beside its packed form.
  if (!node.domain.empty() || inputs.empty() || inputs[0].type == ElementType::undefined) return out;
  // Every output still undefined takes the first input's type, including each of Split's outputs.
  if (in(node.opType,
         {"Slice",     "Reshape",    "Transpose",  "Pad",       "Concat",    "Split",    "Squeeze",
          "Unsqueeze", "Flatten",    "Expand",     "Tile",      "Gather",    "Conv",     "BatchNormalization",
          "Softmax",   "LogSoftmax", "ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin"}))
    for (auto& o : out)
      if (o.type == ElementType::undefined) o.type = inputs[0].type;
  // A product of two values of one type (not a float16 weight kept in half precision for float32 rows).
  if (node.opType == "MatMul" && inputs.size() == 2 && inputs[1].type == inputs[0].type &&
      out[0].type == ElementType::undefined)
    out[0].type = inputs[0].type;
  return out;
}

}  // namespace ml::onnx

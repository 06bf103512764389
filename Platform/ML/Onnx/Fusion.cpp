// Pattern rewrites of the planned graph. Each pass looks for a chain whose intermediate values have exactly
// one consumer and are not graph outputs, replaces the chain's last node by a fused node and drops the rest.
// Nodes stay in topological order: a fused node takes the place of the chain's last node, whose inputs all
// come earlier.
//
//   Transpose -> Transpose                       => one Transpose (composed permutation)
//   x / sqrt(2) -> Erf -> +1 -> * x -> * 0.5     => tonwick.Gelu(x)
//   MatMul(x, W) -> Add(bias) [-> Gelu | Relu]   => tonwick.FusedMatMul(x, W, bias, activation)
//   Transpose -> MatMul operand                  => FusedMatMul reading the operand through strides
//   MatMul [-> Add(bias)] -> Mul/Div by a scalar => FusedMatMul alpha (and the bias's factor, biasScale)
//   Mul by a scalar constant -> MatMul operand   => FusedMatMul alpha (Whisper scales Q and K^T apart;
//                                                   this also lets the transpose before the Mul fold)
//   (product + layout(product)) * s              => both products' alpha times s (a relative-position
//                                                   attention's scores; the sum then becomes a mask)
//   MatMul -> [Add mask] -> Softmax -> MatMul    => tonwick.Attention(Q, K, V, mask)
//     [-> Transpose(0, 2, 1, 3)]                    (heads merged by the kernel as it writes)
//   product -> Add(r) (no activation between)    => FusedMatMul(.., addend r): a residual connection added
//                                                   as the product is written, not in a pass of its own
//   Conv [-> Add(r)] [-> Relu]                   => tonwick.FusedConv(x, W, bias, r, activation "Relu"): the
//                                                   residual and the ReLU applied as the output is written
//   Sigmoid(b) -> Mul(a, .)                      => tonwick.MulSigmoid(a, b) (a GLU's gate; SiLU when a is b)
//   Split(x) in halves -> MulSigmoid(x1, x2)      => tonwick.MulSigmoid(x, halvesAxis): the GLU from x itself
//   MatMul(x, W) + bias -> SiLU                  => FusedMatMul(.., activation "silu")
//   Add(Mul(a, b), Mul(c, d)) of float32         => tonwick.SumOfProducts(a, b, c, d) (a key-value cache
//                                                   update: cache * (1 - mask) + new * mask, in one pass)
//   [Abs ->] MaxPool (one axis, no padding)      => tonwick.PooledInstanceNorm(x, scale, B): a band-pass
//     -> InstanceNormalization [-> LeakyRelu]       front's rectify, pool, normalise and activation in one
//                                                   pass over each channel
//   Pad -> Reshape -> Slice -> Reshape -> Slice  => tonwick.RelativeShift(P, the chain's inputs): a
//                                                   relative-position attention's shifted position scores
//                                                   in one pass instead of five copies
//   Transpose(0, 2, 1) -> Conv(depthwise, 1-D,   => tonwick.TimeMajorDepthwiseConv(x, W, B, activation):
//     same length) [-> SiLU] -> Transpose          a conformer's convolution along time read and written
//     (0, 2, 1) or a product reading it so         time-major (the product then reads it as it is)
//   Conv(depthwise 3x3, stride 2, pads 1)        => tonwick.StridedDepthwiseConv (a subsampling's; even and
//                                                   odd columns pulled apart in registers)
//
// After those and the projected attentions (fuseStepLayouts), rewrites that change the layout or the type of
// the values between nodes:
//   cache [B, H d, L] -> Transpose(0, 2, 1)     => Reshape to [B, H, d, L] read through the attention's
//     -> Reshape [B, L, H, d] -> Attention          strides (keys by dimension, values by dimension): the
//     keys or values                                cache is not transposed at every step
//   Cast(float16 -> float32) -> [reshapes,      => the same without the Cast: the steps carry float16 and
//     slices, transposes] -> SumOfProducts or       the readers widen it as they read it (an encoder output
//     ProjectedAttention's sequence                 or a cache fed in half precision: half the bytes)
//   SumOfProducts(cache, row, column, row)      => tonwick.CacheAttention(Q, both updates' terms, mask): the
//     -> Reshape [B, H, d, L] -> Attention          cache read in place, the new column's positions computed
//     keys and values (by dimension)                from the update's terms; the updated caches never written
//   Conv (1-D, many positions) [-> Gelu]        => tonwick.TimeUnfold -> FusedMatMul(patches, weights laid
//     -> Transpose(0, 2, 1), and the Conv            out [K * C, O], bias, GELU): a front end run as packed
//     [-> Gelu] feeding such a Conv alone           products with the values between them time-major

#include "Platform/ML/Onnx/Fusion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "Platform/ML/Onnx/GraphIndex.hpp"

namespace ml::onnx {
namespace {

class Rewriter : public GraphIndex {
 public:
  using GraphIndex::GraphIndex;

  // Turns a MatMul into a FusedMatMul in place (no change for a FusedMatMul).
  static void toFused(NodeInfo& n) {
    if (n.domain == "tonwick") return;
    n.opType = "FusedMatMul";
    n.domain = "tonwick";
  }

  // --- passes ---

  int composeTransposes() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      NodeInfo& outer = nodes_[i];
      if (dead(i) || outer.opType != "Transpose" || !outer.domain.empty() || outer.inputs.empty()) continue;
      auto inner = soleProducer(outer.inputs[0], "Transpose");
      if (!inner) continue;
      NodeInfo& first = nodes_[*inner];
      auto p1 = first.getInts("perm"), p2 = outer.getInts("perm");
      if (p1.empty() || p2.empty() || p1.size() != p2.size()) continue;
      std::vector<std::int64_t> composed(p2.size());
      for (std::size_t k = 0; k < p2.size(); ++k) composed[k] = p1[static_cast<std::size_t>(p2[k])];
      outer.inputs[0] = first.inputs[0];
      setInts(outer, "perm", composed);
      kill(*inner);
      ++count;
      index();
    }
    return count;
  }

  int fuseGelu() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || nodes_[i].opType != "Erf" || !nodes_[i].domain.empty()) continue;
      const NodeInfo& erf = nodes_[i];
      // x / sqrt(2) or x * (1 / sqrt(2))
      auto scaleNode = producerOf(erf.inputs[0]);
      if (!scaleNode || !singleUse(erf.inputs[0])) continue;
      const NodeInfo& sn = nodes_[*scaleNode];
      if (sn.inputs.size() != 2 || !sn.domain.empty()) continue;
      std::string x;
      if (sn.opType == "Div") {
        auto c = scalarConstant(sn.inputs[1]);
        if (!c || std::fabs(*c - 1.41421356f) > 1e-3f) continue;
        x = sn.inputs[0];
      } else if (sn.opType == "Mul") {
        for (int k = 0; k < 2 && x.empty(); ++k) {
          auto c = scalarConstant(sn.inputs[static_cast<std::size_t>(k)]);
          if (c && std::fabs(*c - 0.70710678f) < 1e-3f) x = sn.inputs[static_cast<std::size_t>(1 - k)];
        }
        if (x.empty()) continue;
      } else {
        continue;
      }
      auto addIdx = soleConsumer(erf.outputs[0]);
      if (!addIdx) continue;
      const NodeInfo& add = nodes_[*addIdx];
      if (add.opType != "Add" || !add.domain.empty() || add.inputs.size() != 2) continue;
      const std::string& other = add.inputs[0] == erf.outputs[0] ? add.inputs[1] : add.inputs[0];
      auto one = scalarConstant(other);
      if (!one || *one != 1.0f) continue;
      auto mul1Idx = soleConsumer(add.outputs[0]);
      if (!mul1Idx) continue;
      const NodeInfo& mul1 = nodes_[*mul1Idx];
      if (mul1.opType != "Mul" || !mul1.domain.empty() || mul1.inputs.size() != 2) continue;
      const std::string& mulOther = mul1.inputs[0] == add.outputs[0] ? mul1.inputs[1] : mul1.inputs[0];
      std::size_t last;
      if (mulOther == x) {
        // (x * (1 + erf)) * 0.5
        auto mul2Idx = soleConsumer(mul1.outputs[0]);
        if (!mul2Idx) continue;
        const NodeInfo& mul2 = nodes_[*mul2Idx];
        if (mul2.opType != "Mul" || !mul2.domain.empty() || mul2.inputs.size() != 2) continue;
        auto half = scalarConstant(mul2.inputs[0] == mul1.outputs[0] ? mul2.inputs[1] : mul2.inputs[0]);
        if (!half || *half != 0.5f) continue;
        last = *mul2Idx;
        kill(*mul1Idx);
      } else {
        // (x * 0.5) * (1 + erf)
        auto halfIdx = soleProducer(mulOther, "Mul");
        if (!halfIdx) continue;
        const NodeInfo& hn = nodes_[*halfIdx];
        if (hn.inputs.size() != 2) continue;
        const std::string& hx = hn.inputs[0];
        auto half = scalarConstant(hn.inputs[1]);
        if (hx != x || !half || *half != 0.5f) continue;
        last = *mul1Idx;
        kill(*halfIdx);
      }
      NodeInfo gelu;
      gelu.opType = "Gelu";
      gelu.domain = "tonwick";
      gelu.name = nodes_[last].name + "/gelu";
      gelu.opset = nodes_[last].opset;
      gelu.inputs = {x};
      gelu.outputs = nodes_[last].outputs;
      kill(*scaleNode);
      kill(i);
      kill(*addIdx);
      nodes_[last] = std::move(gelu);
      ++count;
      index();
    }
    return count;
  }

  int fuseBiasAndActivation() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || !isProduct(nodes_[i]) || nodes_[i].inputs.size() != 2 || nodes_[i].has("activation"))
        continue;
      NodeInfo& mm = nodes_[i];
      const Tensor* w = constant(mm.inputs[1]);
      // (A float16 weight is one kept in half precision for float32 rows: the product's output is float32.)
      if (!w || w->rank() != 2 || (w->type() != ElementType::float32 && w->type() != ElementType::float16))
        continue;
      auto addIdx = soleConsumer(mm.outputs[0]);
      if (!addIdx) continue;
      NodeInfo& add = nodes_[*addIdx];
      if (add.opType != "Add" || !add.domain.empty() || add.inputs.size() != 2) continue;
      const std::string& biasName = add.inputs[0] == mm.outputs[0] ? add.inputs[1] : add.inputs[0];
      const Tensor* bias = constant(biasName);
      if (!bias || bias->type() != ElementType::float32 || bias->count() != w->dim(1)) continue;
      bool rowShaped = true;
      for (std::size_t k = 0; k + 1 < bias->rank(); ++k) rowShaped = rowShaped && bias->dim(k) == 1;
      if (!rowShaped || (bias->rank() > 0 && bias->shape().back() != w->dim(1))) continue;
      // Only a plain vector: a [1, N] bias on a vector product would widen the output's shape.
      if (bias->rank() != 1) continue;
      toFused(mm);
      mm.inputs.push_back(biasName);
      mm.outputs = add.outputs;
      kill(*addIdx);
      ++count;
      index();
      if (auto actIdx = soleConsumer(mm.outputs[0])) {
        NodeInfo& act = nodes_[*actIdx];
        const bool gelu = act.opType == "Gelu" && (act.domain == "tonwick" || act.domain.empty()) &&
                          act.getString("approximate", "none") == "none";
        const bool relu = act.opType == "Relu" && act.domain.empty();
        if (gelu || relu) {
          setString(mm, "activation", gelu ? "gelu" : "relu");
          mm.outputs = act.outputs;
          // Keep the fused node where the activation was (its consumers come after it).
          NodeInfo moved = std::move(mm);
          kill(i);
          nodes_[*actIdx] = std::move(moved);
          index();
        }
      }
    }
    return count;
  }

  int foldTransposesIntoProducts() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || !isProduct(nodes_[i])) continue;
      NodeInfo& mm = nodes_[i];
      for (std::size_t k = 0; k < 2 && k < mm.inputs.size(); ++k) {
        const char* attr = k == 0 ? "permA" : "permB";
        if (mm.has(attr)) continue;
        auto tIdx = soleProducer(mm.inputs[k], "Transpose");
        if (!tIdx) continue;
        const auto perm = nodes_[*tIdx].getInts("perm");
        const auto r = static_cast<std::int64_t>(perm.size());
        if (r < 2) continue;
        // GEMM reads a matrix with one unit stride.
        if (perm[static_cast<std::size_t>(r - 1)] != r - 1 && perm[static_cast<std::size_t>(r - 2)] != r - 1)
          continue;
        toFused(mm);
        setInts(mm, attr, perm);
        mm.inputs[k] = nodes_[*tIdx].inputs[0];
        kill(*tIdx);
        ++count;
        index();
      }
    }
    return count;
  }

  int foldOperandScales() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || !isProduct(nodes_[i])) continue;
      for (std::size_t k = 0; k < 2 && k < nodes_[i].inputs.size(); ++k) {
        auto mIdx = soleProducer(nodes_[i].inputs[k], "Mul");
        if (!mIdx) continue;
        const NodeInfo& mul = nodes_[*mIdx];
        if (mul.inputs.size() != 2) continue;
        for (std::size_t c = 0; c < 2; ++c) {
          const Tensor* t = constant(mul.inputs[c]);
          auto factor = scalarConstant(mul.inputs[c]);
          // float32/float16 only (the fused product scales those), and a shape that cannot widen the operand.
          if (!t || !factor || t->rank() > 1 ||
              (t->type() != ElementType::float32 && t->type() != ElementType::float16))
            continue;
          if (mul.inputs[1 - c] == mul.inputs[c]) continue;
          NodeInfo& mm = nodes_[i];
          toFused(mm);
          setFloat(mm, "alpha", mm.getFloat("alpha", 1.0f) * *factor);
          mm.inputs[k] = mul.inputs[1 - c];
          kill(*mIdx);
          ++count;
          index();
          break;
        }
      }
    }
    return count;
  }

  int foldScales() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || !isProduct(nodes_[i]) || nodes_[i].inputs.size() > 3 || nodes_[i].has("activation"))
        continue;
      NodeInfo& mm = nodes_[i];
      // After a bias: (x W + b) * s = s x W + s b, the bias scaled once by the kernel (it must be a
      // constant).
      const bool biased = mm.inputs.size() == 3 && !mm.inputs[2].empty();
      if (biased) {
        const Tensor* bias = constant(mm.inputs[2]);
        if (!bias || (bias->type() != ElementType::float32 && bias->type() != ElementType::float16)) continue;
      }
      auto sIdx = soleConsumer(mm.outputs[0]);
      if (!sIdx) continue;
      NodeInfo& sc = nodes_[*sIdx];
      if ((sc.opType != "Mul" && sc.opType != "Div") || !sc.domain.empty() || sc.inputs.size() != 2) continue;
      std::optional<float> factor;
      if (sc.opType == "Mul")
        factor = scalarConstant(sc.inputs[0] == mm.outputs[0] ? sc.inputs[1] : sc.inputs[0]);
      else if (sc.inputs[0] == mm.outputs[0]) {
        auto dv = scalarConstant(sc.inputs[1]);
        if (dv && *dv != 0) factor = 1.0f / *dv;
      }
      if (!factor) continue;
      const Tensor* c = constant(sc.inputs[0] == mm.outputs[0] ? sc.inputs[1] : sc.inputs[0]);
      if (c && c->rank() > 0) continue;  // a [1]-shaped constant could add a dimension to a scalar product
      toFused(mm);
      setFloat(mm, "alpha", mm.getFloat("alpha", 1.0f) * *factor);
      if (biased) setFloat(mm, "biasScale", mm.getFloat("biasScale", 1.0f) * *factor);
      mm.outputs = sc.outputs;
      NodeInfo moved = std::move(mm);
      kill(i);
      nodes_[*sIdx] = std::move(moved);
      ++count;
      index();
    }
    return count;
  }

  // The product that makes `value` through single-use layout nodes only (Reshape, Slice, Transpose,
  // Squeeze, Unsqueeze, Pad with zeros): scaling its result scales `value` alike. Null when there is none,
  // when it is used elsewhere, or when it already has a bias or an activation.
  std::optional<std::size_t> productBehindLayout(std::string value) const {
    for (int depth = 0; depth < 8; ++depth) {
      auto at = producerOf(value);
      if (!at || !singleUse(value)) return std::nullopt;
      const NodeInfo& n = nodes_[*at];
      if (isProduct(n)) return n.inputs.size() <= 2 && !n.has("activation") ? at : std::nullopt;
      if (!n.domain.empty() || n.inputs.empty() || n.outputs.size() != 1) return std::nullopt;
      static const std::set<std::string, std::less<>> layout{"Reshape", "Slice", "Transpose", "Squeeze",
                                                             "Unsqueeze"};
      if (n.opType == "Pad") {
        if (n.getString("mode", "constant") != "constant") return std::nullopt;
        if (n.inputs.size() > 2 && !n.inputs[2].empty()) {
          auto fill = scalarConstant(n.inputs[2]);
          if (!fill || *fill != 0.0f) return std::nullopt;
        }
        if (n.has("value") && n.getFloat("value", 0.0f) != 0.0f) return std::nullopt;
      } else if (!layout.count(n.opType)) {
        return std::nullopt;
      }
      value = n.inputs[0];
    }
    return std::nullopt;
  }

  // (P1 + P2) * s, where P1 and P2 are products seen through layout nodes (a relative-position attention's
  // content and shifted position scores): the scale goes into both products, and the sum reaches the
  // softmax unscaled, as the attention kernel's mask.
  int foldScalesIntoSummedProducts() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const NodeInfo& sc = nodes_[i];
      if (dead(i) || (sc.opType != "Mul" && sc.opType != "Div") || !sc.domain.empty() ||
          sc.inputs.size() != 2)
        continue;
      std::optional<float> factor;
      std::string sum;
      if (sc.opType == "Div") {
        auto dv = scalarConstant(sc.inputs[1]);
        if (dv && *dv != 0) factor = 1.0f / *dv;
        sum = sc.inputs[0];
      } else {
        for (std::size_t k = 0; k < 2 && !factor; ++k)
          if ((factor = scalarConstant(sc.inputs[k]))) sum = sc.inputs[1 - k];
      }
      if (!factor) continue;
      const std::string scale =
          sc.opType == "Div" ? sc.inputs[1] : (sum == sc.inputs[0] ? sc.inputs[1] : sc.inputs[0]);
      if (const Tensor* c = constant(scale); !c || c->rank() > 0) continue;  // a [1] could widen a scalar
      auto addIdx = soleProducer(sum, "Add");
      if (!addIdx) continue;
      const NodeInfo& add = nodes_[*addIdx];
      if (add.inputs.size() != 2 || add.inputs[0] == add.inputs[1]) continue;
      auto first = productBehindLayout(add.inputs[0]), second = productBehindLayout(add.inputs[1]);
      if (!first || !second || *first == *second) continue;
      for (std::size_t p : {*first, *second}) {
        toFused(nodes_[p]);
        setFloat(nodes_[p], "alpha", nodes_[p].getFloat("alpha", 1.0f) * *factor);
      }
      nodes_[*addIdx].outputs = nodes_[i].outputs;
      kill(i);
      ++count;
      index();
    }
    return count;
  }

  int fuseAttention() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || nodes_[i].opType != "Softmax" || !nodes_[i].domain.empty() || nodes_[i].opset < 13)
        continue;
      const NodeInfo& sm = nodes_[i];
      if (sm.getInt("axis", -1) != -1) continue;  // the last axis (rank is not known statically here)
      std::string scores = sm.inputs[0];
      std::string mask;
      std::optional<std::size_t> addIdx;
      if (auto a = soleProducer(scores, "Add")) {
        addIdx = a;
        const NodeInfo& add = nodes_[*a];
        // The product is the Add operand made by a product with a single use.
        for (int k = 0; k < 2; ++k) {
          auto p = producerOf(add.inputs[static_cast<std::size_t>(k)]);
          if (p && isProduct(nodes_[*p]) && singleUse(add.inputs[static_cast<std::size_t>(k)])) {
            scores = add.inputs[static_cast<std::size_t>(k)];
            mask = add.inputs[static_cast<std::size_t>(1 - k)];
            break;
          }
        }
        if (mask.empty()) continue;
      }
      auto qkIt = producerOf(scores);
      if (!qkIt || !singleUse(scores)) continue;
      const NodeInfo& qk = nodes_[*qkIt];
      if (!isProduct(qk) || qk.inputs.size() != 2 || qk.has("activation") || qk.getInt("transA", 0)) continue;
      auto pvIdx = soleConsumer(sm.outputs[0]);
      if (!pvIdx) continue;
      const NodeInfo& pv = nodes_[*pvIdx];
      if (!isProduct(pv) || pv.inputs.size() != 2 || pv.inputs[0] != sm.outputs[0] || pv.has("activation") ||
          pv.has("permA") || pv.getInt("transA", 0) || pv.getInt("transB", 0) ||
          pv.getFloat("alpha", 1.0f) != 1.0f)
        continue;
      NodeInfo att;
      att.opType = "Attention";
      att.domain = "tonwick";
      att.name = pv.name + "/attention";
      att.opset = pv.opset;
      att.inputs = {qk.inputs[0], qk.inputs[1], pv.inputs[1]};
      if (!mask.empty()) att.inputs.push_back(mask);
      att.outputs = pv.outputs;
      if (qk.has("permA")) setInts(att, "permQ", qk.getInts("permA"));
      if (qk.has("permB")) setInts(att, "permK", qk.getInts("permB"));
      if (qk.getInt("transB", 0)) setInt(att, "transK", 1);
      if (pv.has("permB")) setInts(att, "permV", pv.getInts("permB"));
      setFloat(att, "alpha", qk.getFloat("alpha", 1.0f));
      kill(*qkIt);
      if (addIdx) kill(*addIdx);
      kill(i);
      const std::size_t at = *pvIdx;
      nodes_[at] = std::move(att);
      ++count;
      index();
      // A following transpose that swaps the heads with the positions ([B, H, T, d] -> [B, T, H, d]) is
      // written directly by the kernel.
      if (auto tIdx = soleConsumer(nodes_[at].outputs[0])) {
        NodeInfo& tr = nodes_[*tIdx];
        if (tr.opType == "Transpose" && tr.domain.empty() &&
            tr.getInts("perm") == std::vector<std::int64_t>{0, 2, 1, 3}) {
          setInt(nodes_[at], "mergeHeads", 1);
          nodes_[at].outputs = tr.outputs;
          NodeInfo moved = std::move(nodes_[at]);
          kill(at);
          nodes_[*tIdx] = std::move(moved);
          index();
        }
      }
    }
    return count;
  }

  int fuseSigmoidProducts() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || nodes_[i].opType != "Sigmoid" || !nodes_[i].domain.empty() ||
          nodes_[i].inputs.size() != 1)
        continue;
      auto mulIdx = soleConsumer(nodes_[i].outputs[0]);
      if (!mulIdx) continue;
      const NodeInfo& mul = nodes_[*mulIdx];
      if (mul.opType != "Mul" || !mul.domain.empty() || mul.inputs.size() != 2 ||
          mul.inputs[0] == mul.inputs[1])
        continue;
      const std::string gate = nodes_[i].inputs[0];
      const std::string other = mul.inputs[0] == nodes_[i].outputs[0] ? mul.inputs[1] : mul.inputs[0];
      // SiLU of a product with a bias whose result goes nowhere else: the product applies it as it writes.
      if (other == gate && !kept(gate) && consumersOf(gate).size() == 2) {
        auto p = producerOf(gate);
        if (p && isProduct(nodes_[*p]) && nodes_[*p].domain == "tonwick" && nodes_[*p].inputs.size() == 3 &&
            !nodes_[*p].inputs[2].empty() && !nodes_[*p].has("activation")) {
          NodeInfo moved = std::move(nodes_[*p]);
          setString(moved, "activation", "silu");
          moved.outputs = mul.outputs;
          kill(*p);
          kill(i);
          nodes_[*mulIdx] = std::move(moved);
          ++count;
          index();
          continue;
        }
      }
      NodeInfo fused;
      fused.opType = "MulSigmoid";
      fused.domain = "tonwick";
      fused.name = mul.name + "/sigmoid";
      fused.opset = mul.opset;
      fused.inputs = {other, gate};
      fused.outputs = mul.outputs;
      kill(i);
      nodes_[*mulIdx] = std::move(fused);
      ++count;
      index();
    }
    return count;
  }

  // Split(x) into two halves -> MulSigmoid(first, second): a GLU read straight from x (no copies of the
  // halves).
  int fuseGatedHalves() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const NodeInfo& split = nodes_[i];
      if (dead(i) || split.opType != "Split" || !split.domain.empty() || split.outputs.size() != 2 ||
          split.inputs.empty())
        continue;
      // Equal halves: no sizes given, or two equal constant ones.
      std::vector<std::int64_t> sizes = split.getInts("split");
      if (split.opset >= 13 && split.inputs.size() > 1 && !split.inputs[1].empty()) {
        const Tensor* given = constant(split.inputs[1]);
        if (!given) continue;
        sizes = given->toInt64Vector();
      }
      if (!sizes.empty() && (sizes.size() != 2 || sizes[0] != sizes[1])) continue;
      auto mulIdx = soleConsumer(split.outputs[0]);
      if (!mulIdx || soleConsumer(split.outputs[1]) != mulIdx) continue;
      const NodeInfo& mul = nodes_[*mulIdx];
      if (mul.opType != "MulSigmoid" || mul.domain != "tonwick" ||
          mul.inputs != std::vector<std::string>{split.outputs[0], split.outputs[1]})
        continue;
      NodeInfo fused = nodes_[*mulIdx];
      fused.inputs = {split.inputs[0]};
      setInt(fused, "halvesAxis", split.getInt("axis", 0));
      kill(i);
      nodes_[*mulIdx] = std::move(fused);
      ++count;
      index();
    }
    return count;
  }

  int fuseResidualAdds() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || !isProduct(nodes_[i]) || nodes_[i].inputs.size() > 3 || nodes_[i].has("activation"))
        continue;
      auto addIdx = soleConsumer(nodes_[i].outputs[0]);
      if (!addIdx) continue;
      const NodeInfo& add = nodes_[*addIdx];
      if (add.opType != "Add" || !add.domain.empty() || add.inputs.size() != 2 ||
          add.inputs[0] == add.inputs[1])
        continue;
      const std::string& other = add.inputs[0] == nodes_[i].outputs[0] ? add.inputs[1] : add.inputs[0];
      if (constant(other)) continue;  // constants are biases, the bias pass's business
      NodeInfo& mm = nodes_[i];
      toFused(mm);
      mm.inputs.resize(3);  // an absent bias stays an empty name
      mm.inputs.push_back(other);
      mm.outputs = add.outputs;
      // The fused node takes the Add's place: the addend may be made after the product.
      NodeInfo moved = std::move(mm);
      kill(i);
      nodes_[*addIdx] = std::move(moved);
      ++count;
      index();
    }
    return count;
  }

  int fuseConvolutionActivation() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || nodes_[i].opType != "Conv" || !nodes_[i].domain.empty() ||
          nodes_[i].outputs.size() != 1 || nodes_[i].inputs.size() > 3)
        continue;
      std::size_t at = i;
      std::string addend;
      // A residual connection: Add of the convolution and another (non-constant) value.
      if (auto addIdx = soleConsumer(nodes_[i].outputs[0])) {
        const NodeInfo& add = nodes_[*addIdx];
        if (add.opType == "Add" && add.domain.empty() && add.inputs.size() == 2 &&
            add.inputs[0] != add.inputs[1]) {
          const std::string& other = add.inputs[0] == nodes_[i].outputs[0] ? add.inputs[1] : add.inputs[0];
          if (!constant(other)) {
            addend = other;
            at = *addIdx;
          }
        }
      }
      const std::string& last = at == i ? nodes_[i].outputs[0] : nodes_[at].outputs[0];
      std::optional<std::size_t> reluIdx;
      if (auto next = soleConsumer(last)) {
        const NodeInfo& relu = nodes_[*next];
        if (relu.opType == "Relu" && relu.domain.empty() && relu.outputs.size() == 1) reluIdx = next;
      }
      if (addend.empty() && !reluIdx) continue;
      NodeInfo conv = std::move(nodes_[i]);
      conv.opType = "FusedConv";
      conv.domain = "tonwick";
      if (!addend.empty()) {
        conv.inputs.resize(3);  // an absent bias stays an empty name
        conv.inputs.push_back(addend);
        conv.outputs = nodes_[at].outputs;
      }
      if (reluIdx) {
        setString(conv, "activation", "Relu");
        conv.outputs = nodes_[*reluIdx].outputs;
        if (at != i) kill(at);
        at = *reluIdx;
      }
      // The fused node takes the last fused node's place: the addend may be made after the convolution.
      kill(i);
      nodes_[at] = std::move(conv);
      ++count;
      index();
    }
    return count;
  }

  int fuseSumsOfProducts() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const NodeInfo& add = nodes_[i];
      if (dead(i) || add.opType != "Add" || !add.domain.empty() || add.inputs.size() != 2 ||
          add.outputs.size() != 1 || add.inputs[0] == add.inputs[1])
        continue;
      auto first = soleProducer(add.inputs[0], "Mul"), second = soleProducer(add.inputs[1], "Mul");
      if (!first || !second) continue;
      std::vector<std::string> operands;
      for (std::size_t m : {*first, *second}) {
        const NodeInfo& mul = nodes_[m];
        if (mul.inputs.size() != 2 || mul.inputType(0) != ElementType::float32 ||
            mul.inputType(1) != ElementType::float32)
          break;
        operands.insert(operands.end(), mul.inputs.begin(), mul.inputs.end());
      }
      if (operands.size() != 4) continue;
      NodeInfo fused;
      fused.opType = "SumOfProducts";
      fused.domain = "tonwick";
      fused.name = add.name + "/products";
      fused.opset = add.opset;
      fused.inputs = std::move(operands);
      fused.outputs = add.outputs;
      kill(*first);
      kill(*second);
      nodes_[i] = std::move(fused);
      ++count;
      index();
    }
    return count;
  }

  // [Abs ->] MaxPool -> InstanceNormalization [-> LeakyRelu] over one spatial axis, windows without padding.
  int fusePooledNormalisation() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || nodes_[i].opType != "InstanceNormalization" || !nodes_[i].domain.empty() ||
          nodes_[i].inputs.size() != 3 || nodes_[i].outputs.size() != 1)
        continue;
      const auto poolIdx = soleProducer(nodes_[i].inputs[0], "MaxPool");
      if (!poolIdx) continue;
      const NodeInfo& pool = nodes_[*poolIdx];
      const auto kernel = pool.getInts("kernel_shape");
      const auto strides = pool.getInts("strides", {1});
      const auto pads = pool.getInts("pads");
      const auto dilations = pool.getInts("dilations");
      const std::string autoPad = pool.getString("auto_pad", "NOTSET");
      if (kernel.size() != 1 || strides.size() != 1 || pool.getInt("ceil_mode", 0) != 0 ||
          (autoPad != "NOTSET" && autoPad != "VALID") || pool.inputs.size() != 1 ||
          (pool.outputs.size() > 1 && !pool.outputs[1].empty()) ||
          std::any_of(pads.begin(), pads.end(), [](std::int64_t v) { return v != 0; }) ||
          std::any_of(dilations.begin(), dilations.end(), [](std::int64_t v) { return v != 1; }))
        continue;
      NodeInfo fused;
      fused.opType = "PooledInstanceNorm";
      fused.domain = "tonwick";
      fused.name = nodes_[i].name;
      fused.inputs = {pool.inputs[0], nodes_[i].inputs[1], nodes_[i].inputs[2]};
      fused.outputs = nodes_[i].outputs;
      setInt(fused, "kernel", kernel[0]);
      setInt(fused, "stride", strides[0]);
      setFloat(fused, "epsilon", nodes_[i].getFloat("epsilon", 1e-5f));
      const auto absIdx = soleProducer(pool.inputs[0], "Abs");
      if (absIdx && nodes_[*absIdx].inputs.size() == 1) {
        setInt(fused, "abs", 1);
        fused.inputs[0] = nodes_[*absIdx].inputs[0];
        kill(*absIdx);
      }
      std::size_t at = i;
      if (auto next = soleConsumer(nodes_[i].outputs[0])) {
        const NodeInfo& act = nodes_[*next];
        if (act.opType == "LeakyRelu" && act.domain.empty() && act.outputs.size() == 1) {
          setString(fused, "activation", "LeakyRelu");
          setFloat(fused, "alpha", act.getFloat("alpha", 0.01f));
          fused.outputs = act.outputs;
          kill(i);
          at = *next;
        }
      }
      kill(*poolIdx);
      nodes_[at] = std::move(fused);
      ++count;
      index();
    }
    return count;
  }

  // Pad (zeros) -> Reshape -> Slice -> Reshape -> Slice, each value read once: the relative shift of
  // position scores. The fused kernel checks at run time that the values spell that shift (one zero
  // column, [.., 2T, T], rows 1.., [.., T, 2T - 1], columns ..L) and otherwise runs the five steps.
  int fuseRelativeShifts() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i)) continue;
      const NodeInfo& last = nodes_[i];
      // From the last step back to the Pad; every step of the default domain, with one output.
      const char* ops[] = {"Slice", "Reshape", "Slice", "Reshape", "Pad"};
      std::size_t chain[5];
      bool ok = true;
      std::size_t at = i;
      for (std::size_t k = 0; k < 5 && ok; ++k) {
        if (k > 0) {
          const std::string& value = nodes_[at].inputs.empty() ? std::string() : nodes_[at].inputs[0];
          auto producer = value.empty() ? std::nullopt : soleProducer(value, ops[k]);
          if (!producer) {
            ok = false;
            break;
          }
          at = *producer;
        }
        const NodeInfo& n = nodes_[at];
        ok =
            !dead(at) && n.opType == ops[k] && n.domain.empty() && n.outputs.size() == 1 && !n.inputs.empty();
        chain[k] = at;
      }
      if (!ok || last.opType != "Slice") continue;
      const NodeInfo& pad = nodes_[chain[4]];
      const NodeInfo& tall = nodes_[chain[3]];
      const NodeInfo& rows = nodes_[chain[2]];
      const NodeInfo& wide = nodes_[chain[1]];
      const NodeInfo& columns = nodes_[chain[0]];
      // Inputs, not attributes: Pad from opset 11, Slice from 10; Reshape without allowzero; zeros padded.
      if (pad.opset < 11 || rows.opset < 10 || columns.opset < 10 || pad.inputs.size() < 2 ||
          pad.getString("mode", "constant") != "constant" || tall.getInt("allowzero", 0) != 0 ||
          wide.getInt("allowzero", 0) != 0 || tall.inputs.size() != 2 || wide.inputs.size() != 2 ||
          rows.inputs.size() < 3 || columns.inputs.size() < 3 ||
          (pad.inputs.size() > 3 && !pad.inputs[3].empty()))
        continue;
      if (pad.inputs.size() > 2 && !pad.inputs[2].empty()) {
        auto fill = scalarConstant(pad.inputs[2]);
        if (!fill || *fill != 0.0f) continue;
      }
      NodeInfo fused;
      fused.opType = "RelativeShift";
      fused.domain = "tonwick";
      fused.name = columns.name;
      fused.opset = columns.opset;
      auto optional = [](const NodeInfo& n, std::size_t k) { return k < n.inputs.size() ? n.inputs[k] : ""; };
      fused.inputs = {pad.inputs[0], pad.inputs[1], tall.inputs[1]};
      for (std::size_t k = 1; k <= 4; ++k) fused.inputs.push_back(optional(rows, k));
      fused.inputs.push_back(wide.inputs[1]);
      for (std::size_t k = 1; k <= 4; ++k) fused.inputs.push_back(optional(columns, k));
      fused.outputs = columns.outputs;
      setInts(fused, "opsets", {pad.opset, tall.opset, rows.opset, wide.opset, columns.opset});
      for (std::size_t k = 1; k < 5; ++k) kill(chain[k]);
      nodes_[i] = std::move(fused);
      ++count;
      index();
    }
    return count;
  }

  // Transpose(0, 2, 1) -> Conv (one group per channel, one spatial axis, stride and dilation 1, output as
  // long as the input) [-> MulSigmoid(c, c)] -> Transpose(0, 2, 1), the last transpose possibly folded into
  // a product as its permA: one time-major convolution, and the product reads its result as it is.
  int fuseTimeMajorDepthwiseConvs() {
    int count = 0;
    static const std::vector<std::int64_t> swap{0, 2, 1};
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || nodes_[i].opType != "Conv" || !nodes_[i].domain.empty() || nodes_[i].inputs.size() < 2 ||
          nodes_[i].outputs.size() != 1)
        continue;
      const NodeInfo& conv = nodes_[i];
      const Tensor* w = constant(conv.inputs[1]);
      const Tensor* b =
          conv.inputs.size() > 2 && !conv.inputs[2].empty() ? constant(conv.inputs[2]) : nullptr;
      if (!w || w->type() != ElementType::float32 || w->rank() != 3 || w->dim(1) != 1 ||
          conv.getInt("group", 1) != w->dim(0) || (conv.inputs.size() > 2 && !conv.inputs[2].empty() && !b))
        continue;
      const std::int64_t k = w->dim(2);
      const auto pads = conv.getInts("pads", {0, 0});
      const auto kernelShape = conv.getInts("kernel_shape", {k});
      if (conv.getString("auto_pad", "NOTSET") != "NOTSET" ||
          conv.getInts("strides", {1}) != std::vector<std::int64_t>{1} ||
          conv.getInts("dilations", {1}) != std::vector<std::int64_t>{1} ||
          kernelShape != std::vector<std::int64_t>{k} || pads.size() != 2 || pads[0] < 0 || pads[1] < 0 ||
          pads[0] + pads[1] != k - 1)
        continue;
      auto transposeIdx = soleProducer(conv.inputs[0], "Transpose");
      if (!transposeIdx || nodes_[*transposeIdx].getInts("perm") != swap) continue;
      if (nodes_[*transposeIdx].inputType(0) != ElementType::float32) continue;
      // The optional SiLU: MulSigmoid(c, c) reading the convolution alone.
      std::string result = conv.outputs[0];
      std::optional<std::size_t> siluIdx;
      if (!kept(result)) {
        const auto& readers = consumersOf(result);
        if (!readers.empty() &&
            std::all_of(readers.begin(), readers.end(), [&](std::size_t r) { return r == readers[0]; })) {
          const NodeInfo& act = nodes_[readers[0]];
          if (act.opType == "MulSigmoid" && act.domain == "tonwick" && act.inputs.size() == 2 &&
              act.inputs[0] == result && act.inputs[1] == result && act.attributes.empty() &&
              act.outputs.size() == 1) {
            siluIdx = readers[0];
            result = act.outputs[0];
          }
        }
      }
      // Back to time-major: a Transpose(0, 2, 1), or a product reading the value through permA (0, 2, 1).
      auto readerIdx = soleConsumer(result);
      if (!readerIdx) continue;
      NodeInfo& reader = nodes_[*readerIdx];
      const bool transposeBack =
          reader.opType == "Transpose" && reader.domain.empty() && reader.getInts("perm") == swap;
      const bool productBack = isProduct(reader) && reader.domain == "tonwick" && !reader.inputs.empty() &&
                               reader.inputs[0] == result && reader.getInts("permA") == swap &&
                               !reader.getInt("transA", 0) &&
                               (reader.inputs.size() < 2 || reader.inputs[1] != result);
      if (!transposeBack && !productBack) continue;
      NodeInfo fused;
      fused.opType = "TimeMajorDepthwiseConv";
      fused.domain = "tonwick";
      fused.name = conv.name;
      fused.opset = conv.opset;
      fused.inputs = {nodes_[*transposeIdx].inputs[0], conv.inputs[1]};
      if (b) fused.inputs.push_back(conv.inputs[2]);
      setInt(fused, "padBegin", pads[0]);
      if (siluIdx) setString(fused, "activation", "silu");
      kill(*transposeIdx);
      if (transposeBack) {
        // The fused node takes the transpose's place and output.
        fused.outputs = reader.outputs;
        kill(i);
        if (siluIdx) kill(*siluIdx);
        nodes_[*readerIdx] = std::move(fused);
      } else {
        fused.outputs = {result};
        reader.attributes.erase("permA");
        kill(i);
        nodes_[siluIdx ? *siluIdx : i] = std::move(fused);
      }
      ++count;
      index();
    }
    return count;
  }

  // Conv with one group per channel, 3x3 taps, stride 2 and one zero row and column around: runs as
  // tonwick.StridedDepthwiseConv, which keeps the Conv's attributes.
  int markStridedDepthwiseConvs() {
    int count = 0;
    const std::vector<std::int64_t> two{2, 2}, one{1, 1}, ones{1, 1, 1, 1}, three{3, 3};
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      NodeInfo& conv = nodes_[i];
      if (dead(i) || conv.opType != "Conv" || !conv.domain.empty() || conv.inputs.size() < 2 ||
          conv.inputs.size() > 3 || conv.outputs.size() != 1)
        continue;
      const Tensor* w = constant(conv.inputs[1]);
      if (!w || w->type() != ElementType::float32 || w->rank() != 4 || w->dim(1) != 1 || w->dim(2) != 3 ||
          w->dim(3) != 3 || conv.getInt("group", 1) != w->dim(0) || conv.getInts("strides", one) != two ||
          conv.getInts("pads", {0, 0, 0, 0}) != ones || conv.getInts("dilations", one) != one ||
          conv.getInts("kernel_shape", three) != three || conv.getString("auto_pad", "NOTSET") != "NOTSET")
        continue;
      conv.opType = "StridedDepthwiseConv";
      conv.domain = "tonwick";
      ++count;
    }
    if (count) index();
    return count;
  }
};

// Rewrites that change what the values between nodes are: their layout or their type. They keep what is known
// of those values (`known`) up to date and may add constants.
class LayoutRewriter : public GraphIndex {
 public:
  LayoutRewriter(std::vector<NodeInfo>& nodes, Constants& constants, const Names& keep,
                 std::map<std::string, ValueInfo, std::less<>>& known)
      : GraphIndex(nodes, constants, keep), constants_(constants), known_(known) {}

  // A cache stored by dimension, [B, H d, L], made into keys or values by Transpose(0, 2, 1) -> Reshape to
  // [B, L, H, d] and read by an attention through the permutation that lays them out as [B, H, d, L]
  // (keys) or [B, H, L, d] (values): the attention reads [B, H, d, L] (a reshape, no copy) through strides
  // instead, and the transposed copy is never made.
  int foldHeadTransposes() {
    const std::vector<std::int64_t> keysByDimension{0, 2, 3, 1}, headsSplit{0, 2, 1, 3};
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || nodes_[i].opType != "Attention" || nodes_[i].domain != "tonwick" ||
          nodes_[i].inputs.size() < 3)
        continue;
      for (std::size_t k : {1u, 2u}) {
        NodeInfo& at = nodes_[i];
        const char* permName = k == 1 ? "permK" : "permV";
        if (at.getInts(permName) != (k == 1 ? keysByDimension : headsSplit) ||
            (k == 1 && at.getInt("transK", 0)) || at.inputs[1] == at.inputs[2])
          continue;
        auto r = soleProducer(at.inputs[k], "Reshape");
        if (!r || nodes_[*r].inputs.size() != 2 || nodes_[*r].getInt("allowzero", 0)) continue;
        const Tensor* target = constant(nodes_[*r].inputs[1]);
        if (!target || target->type() != ElementType::int64 || target->count() != 4) continue;
        const auto dims = target->toInt64Vector();  // [B, L, H, d]
        if (std::any_of(dims.begin(), dims.end(), [](std::int64_t v) { return v <= 0; })) continue;
        auto t = soleProducer(nodes_[*r].inputs[0], "Transpose");
        if (!t || nodes_[*t].getInts("perm") != std::vector<std::int64_t>{0, 2, 1} ||
            nodes_[*t].inputInfo.empty() || !nodes_[*t].inputInfo[0].shape ||
            *nodes_[*t].inputInfo[0].shape != std::vector<std::int64_t>{dims[0], dims[2] * dims[3], dims[1]})
          continue;
        const std::vector<std::int64_t> byDimension{dims[0], dims[2], dims[3], dims[1]};
        const std::string shapeName = nodes_[*r].outputs[0] + "/by_dimension";
        if (constants_.count(shapeName) || producerOf(shapeName)) continue;
        Tensor shape(ElementType::int64, {4});
        std::copy(byDimension.begin(), byDimension.end(), shape.data<std::int64_t>());
        constants_[shapeName] = std::move(shape);
        NodeInfo& reshape = nodes_[*r];
        reshape.inputs = {nodes_[*t].inputs[0], shapeName};
        reshape.inputInfo = {nodes_[*t].inputInfo[0], ValueInfo{ElementType::int64, Shape{4}}};
        known_[reshape.outputs[0]] = ValueInfo{nodes_[*t].inputInfo[0].type, byDimension};
        kill(*t);
        if (k == 1)
          at.attributes.erase("permK");
        else
          setInts(at, "permV", {0, 1, 3, 2});
        ++count;
        index();
      }
    }
    return count;
  }

  // A step's self-attention whose keys and values are a cache update (tonwick.SumOfProducts of the cache
  // [B, H d, L] times a row, plus the new column [B, H d, 1] times a row) reshaped to [B, H, d, L] and read
  // by an attention by dimension: one tonwick.CacheAttention reading the cache as it is and the update's
  // terms, so that the updated caches are never written (Ops/CacheAttention.cpp).
  int patchCacheColumns() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (dead(i) || nodes_[i].opType != "Attention" || nodes_[i].domain != "tonwick") continue;
      const NodeInfo& at = nodes_[i];
      if (at.inputs.size() < 3 || at.inputs.size() > 4 || at.inputs[1] == at.inputs[2] || at.has("permK") ||
          at.getInt("transK", 0) || at.getInts("permV") != std::vector<std::int64_t>{0, 1, 3, 2})
        continue;
      const auto permQ = at.getInts("permQ");
      if (!permQ.empty() && permQ != std::vector<std::int64_t>{0, 2, 1, 3}) continue;
      // A step's few query rows (more go through the attention's tiles).
      const auto query = known_.find(at.inputs[0]);
      if (query == known_.end() || !query->second.shape || query->second.shape->size() != 4) continue;
      const std::int64_t rows = (*query->second.shape)[permQ.empty() ? 2 : 1];
      if (rows < 1 || rows > 4) continue;
      // Per operand (keys, values): the reshape, the sum and its operands in the order full, row, column,
      // row; and the heads' shape [B, H, d, L].
      std::vector<std::size_t> dying;
      std::vector<std::string> terms;
      std::vector<std::int64_t> split;
      for (std::size_t k : {1u, 2u}) {
        auto r = soleProducer(at.inputs[k], "Reshape");
        if (!r || nodes_[*r].inputs.size() != 2) break;
        const Tensor* target = constant(nodes_[*r].inputs[1]);
        if (!target || target->type() != ElementType::int64 || target->count() != 4) break;
        const auto dims = target->toInt64Vector();
        if (std::any_of(dims.begin(), dims.end(), [](std::int64_t v) { return v <= 0; }) ||
            (!split.empty() && dims != split))
          break;
        auto sum = soleProducer(nodes_[*r].inputs[0], "SumOfProducts", "tonwick");
        if (!sum || nodes_[*sum].inputs.size() != 4) break;
        const auto order = cacheUpdateOrder(nodes_[*sum].inputs, {dims[0], dims[1] * dims[2], dims[3]});
        if (!order) break;
        for (std::size_t o : *order) terms.push_back(nodes_[*sum].inputs[o]);
        dying.push_back(*r);
        dying.push_back(*sum);
        split = dims;
      }
      if (dying.size() != 4) continue;
      // The mask, one row of L for every head and query row.
      if (at.inputs.size() == 4 && !at.inputs[3].empty()) {
        const auto known = known_.find(at.inputs[3]);
        if (known == known_.end() || !known->second.shape) continue;
        std::int64_t n = 1;
        for (std::int64_t v : *known->second.shape) n *= v;
        if (n != split[3]) continue;
      }
      NodeInfo fused;
      fused.opType = "CacheAttention";
      fused.domain = "tonwick";
      fused.name = at.name + "/cache";
      fused.opset = at.opset;
      fused.inputs = {at.inputs[0]};
      fused.inputs.insert(fused.inputs.end(), terms.begin(), terms.end());
      if (at.inputs.size() == 4) fused.inputs.push_back(at.inputs[3]);
      fused.outputs = at.outputs;
      for (const std::string& v : fused.inputs) {
        const auto known = known_.find(v);
        fused.inputInfo.push_back(known == known_.end() ? ValueInfo{} : known->second);
      }
      setInt(fused, "heads", split[1]);
      setFloat(fused, "alpha", at.getFloat("alpha", 1.0f));
      if (!permQ.empty()) setInts(fused, "permQ", permQ);
      if (at.getInt("mergeHeads", 0)) setInt(fused, "mergeHeads", 1);
      for (std::size_t d : dying) kill(d);
      nodes_[i] = std::move(fused);
      ++count;
      index();
    }
    return count;
  }

  // A float16 value widened by a Cast whose result only reaches, through reshapes, slices and transposes,
  // nodes that read float16 operands themselves (a projected attention's sequence, the operands of a sum of
  // products): the Cast goes, the steps between carry the float16 values (half the bytes), and those nodes
  // widen them as they read them, with the same bits.
  int deferWidening() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const NodeInfo& cast = nodes_[i];
      if (dead(i) || cast.opType != "Cast" || !cast.domain.empty() || cast.inputs.size() != 1 ||
          cast.outputs.size() != 1 ||
          cast.getInt("to", 0) != static_cast<std::int64_t>(ElementType::float32) ||
          cast.inputType(0) != ElementType::float16)
        continue;
      std::vector<std::string> carried;
      if (!readsHalf(cast.outputs[0], carried, 0)) continue;
      const std::string source = cast.inputs[0], widened = cast.outputs[0];
      for (std::size_t c : consumersOf(widened))
        for (std::size_t k = 0; k < nodes_[c].inputs.size(); ++k)
          if (nodes_[c].inputs[k] == widened) {
            nodes_[c].inputs[k] = source;
            if (k < nodes_[c].inputInfo.size()) nodes_[c].inputInfo[k] = cast.inputInfo[0];
          }
      for (const std::string& v : carried) {
        known_[v].type = ElementType::float16;
        for (std::size_t c : consumersOf(v))
          for (std::size_t k = 0; k < nodes_[c].inputs.size() && k < nodes_[c].inputInfo.size(); ++k)
            if (nodes_[c].inputs[k] == v) nodes_[c].inputInfo[k].type = ElementType::float16;
      }
      kill(i);
      ++count;
      index();
    }
    return count;
  }

 private:
  // Whether every reader of `value` reads float16 as well; `carried` collects the values of the layout steps
  // on the way, which would then hold float16.
  bool readsHalf(const std::string& value, std::vector<std::string>& carried, int depth) const {
    static const std::set<std::string, std::less<>> layout = {"Squeeze",   "Unsqueeze", "Reshape", "Slice",
                                                              "Transpose", "Identity",  "Flatten"};
    const auto& readers = consumersOf(value);
    if (kept(value) || readers.empty() || depth > 8) return false;
    for (std::size_t c : readers) {
      const NodeInfo& n = nodes_[c];
      if (n.domain.empty() && layout.count(n.opType)) {
        if (n.inputs[0] != value || n.outputs.size() != 1 || n.outerInputCount != 0 ||
            std::count(n.inputs.begin(), n.inputs.end(), value) != 1)
          return false;
        if (std::find(carried.begin(), carried.end(), n.outputs[0]) != carried.end()) continue;
        carried.push_back(n.outputs[0]);
        if (!readsHalf(n.outputs[0], carried, depth + 1)) return false;
      } else if (n.domain == "tonwick" && n.opType == "SumOfProducts") {
        continue;
      } else if (n.domain == "tonwick" && n.opType == "ProjectedAttention") {
        for (std::size_t k = 0; k < n.inputs.size(); ++k)
          if (n.inputs[k] == value && k != 1) return false;
      } else {
        return false;
      }
    }
    return true;
  }

 public:
  // A front end of one-dimensional convolutions whose result is read time-major: Conv [-> Gelu] ->
  // Transpose(0, 2, 1), and any Conv [-> Gelu] feeding such a convolution alone. Each becomes
  // tonwick.TimeUnfold (the patches, one row per output position) and a FusedMatMul with the weights laid
  // out [kernel * C, O] (packed once at load like any product's), the bias and the GELU in its epilogue; the
  // values between them stay time-major, so the transposes go. Only convolutions over many positions:
  // streaming models' few-frame calls keep their own path.
  int convolutionsAsProducts() {
    int count = 0;
    const std::vector<std::int64_t> swap{0, 2, 1};
    // A rewrite may insert a node: the search starts over after each.
    for (std::size_t i = 0; i < nodes_.size();) {
      if (dead(i) || nodes_[i].opType != "Transpose" || !nodes_[i].domain.empty() ||
          nodes_[i].getInts("perm") != swap || nodes_[i].inputs.size() != 1) {
        ++i;
        continue;
      }
      auto step = convolutionBefore(nodes_[i].inputs[0]);
      if (!step) {
        ++i;
        continue;
      }
      // The transposed value is the product's own output; the transpose goes.
      std::string output = nodes_[i].outputs[0];
      kill(i);
      bool timeMajorInput = false;
      do {
        const std::size_t conv = step->conv;
        const std::string input = nodes_[conv].inputs[0];
        auto before = convolutionBefore(input);
        rewriteConvolution(*step, output, before.has_value());
        timeMajorInput = before.has_value();
        output = input;
        step = before;
        ++count;
      } while (timeMajorInput);
      i = 0;
    }
    return count;
  }

 private:
  struct ConvolutionStep {
    std::size_t conv;
    std::optional<std::size_t> gelu;
  };

  // The Conv [-> Gelu] that alone makes `value`, when it can run as a product over time-major patches.
  std::optional<ConvolutionStep> convolutionBefore(const std::string& value) {
    ConvolutionStep step{};
    std::string made = value;
    if (auto g = producerOf(value); g && !dead(*g) && singleUse(value)) {
      const NodeInfo& act = nodes_[*g];
      if ((act.opType == "Gelu" && (act.domain == "tonwick" || act.domain.empty()) &&
           act.getString("approximate", "none") == "none" && act.inputs.size() == 1)) {
        step.gelu = *g;
        made = act.inputs[0];
      }
    }
    auto c = soleProducer(made, "Conv");
    if (!c) return std::nullopt;
    const NodeInfo& conv = nodes_[*c];
    if (conv.outputs.size() != 1 || conv.inputs.size() < 2 || conv.inputs.size() > 3) return std::nullopt;
    const Tensor* w = constant(conv.inputs[1]);
    const bool hasBias = conv.inputs.size() == 3 && !conv.inputs[2].empty();
    const Tensor* b = hasBias ? constant(conv.inputs[2]) : nullptr;
    if (!w || w->type() != ElementType::float32 || w->rank() != 3 || (hasBias && !b) ||
        (b && (b->type() != ElementType::float32 || b->rank() != 1 || b->dim(0) != w->dim(0))))
      return std::nullopt;
    const std::int64_t k = w->dim(2);
    const auto pads = conv.getInts("pads", {0, 0});
    const auto strides = conv.getInts("strides", {1});
    if (conv.getInt("group", 1) != 1 || conv.getString("auto_pad", "NOTSET") != "NOTSET" ||
        conv.getInts("dilations", {1}) != std::vector<std::int64_t>{1} ||
        conv.getInts("kernel_shape", {k}) != std::vector<std::int64_t>{k} || pads.size() != 2 ||
        pads[0] < 0 || pads[1] < 0 || strides.size() != 1 || strides[0] < 1)
      return std::nullopt;
    const auto known = known_.find(conv.inputs[0]);
    if (known == known_.end() || known->second.type != ElementType::float32 || !known->second.shape ||
        known->second.shape->size() != 3 || (*known->second.shape)[1] != w->dim(1))
      return std::nullopt;
    const std::int64_t t = (*known->second.shape)[2];
    if (t < 0 || (t + pads[0] + pads[1] - k) / strides[0] + 1 < kManyPositions) return std::nullopt;
    step.conv = *c;
    return step;
  }

  // Conv [-> Gelu] as TimeUnfold -> FusedMatMul writing `output` ([N, T', O], time-major), in the places of
  // the convolution and the last node replaced. With `timeMajorInput` the convolution's input is already
  // time-major ([N, T, C]: the product of the convolution before it, rewritten next).
  void rewriteConvolution(const ConvolutionStep& step, const std::string& output, bool timeMajorInput) {
    const NodeInfo conv = nodes_[step.conv];
    const Tensor& w = *constant(conv.inputs[1]);
    const std::int64_t o = w.dim(0), c = w.dim(1), k = w.dim(2);
    const auto pads = conv.getInts("pads", {0, 0});
    const std::int64_t stride = conv.getInts("strides", {1})[0];
    const auto& inShape = *known_.at(conv.inputs[0]).shape;
    const std::int64_t n = inShape[0], t = inShape[2], rows = (t + pads[0] + pads[1] - k) / stride + 1;

    // Weights [O, C, K] -> [K * C, O]: row j * C + c holds tap j of channel c, as the patches lay it out.
    const std::string weightName = conv.inputs[1] + "/taps_by_channel";
    if (!constants_.count(weightName)) {
      Tensor taps(ElementType::float32, {k * c, o});
      const float* from = w.data<float>();
      float* to = taps.data<float>();
      for (std::int64_t oc = 0; oc < o; ++oc)
        for (std::int64_t ch = 0; ch < c; ++ch)
          for (std::int64_t j = 0; j < k; ++j) to[(j * c + ch) * o + oc] = from[(oc * c + ch) * k + j];
      constants_[weightName] = std::move(taps);
      known_[weightName] = ValueInfo{ElementType::float32, std::vector<std::int64_t>{k * c, o}};
    }

    NodeInfo unfold;
    unfold.opType = "TimeUnfold";
    unfold.domain = "tonwick";
    unfold.name = conv.name + "/patches";
    unfold.opset = conv.opset;
    unfold.inputs = {conv.inputs[0]};
    unfold.outputs = {conv.outputs[0] + "/patches"};
    setInt(unfold, "kernel", k);
    setInt(unfold, "stride", stride);
    setInt(unfold, "padBegin", pads[0]);
    setInt(unfold, "padEnd", pads[1]);
    setInt(unfold, "timeMajor", timeMajorInput ? 1 : 0);
    ValueInfo input = known_.at(conv.inputs[0]);
    if (timeMajorInput) {
      input.shape = std::vector<std::int64_t>{n, t, c};
      known_[conv.inputs[0]] = input;
    }
    unfold.inputInfo = {input};
    const ValueInfo patches{ElementType::float32, std::vector<std::int64_t>{n, rows, k * c}};
    known_[unfold.outputs[0]] = patches;

    NodeInfo product;
    product.opType = "FusedMatMul";
    product.domain = "tonwick";
    product.name = conv.name;
    product.opset = conv.opset;
    product.inputs = {unfold.outputs[0], weightName};
    product.inputInfo = {patches, known_.at(weightName)};
    if (conv.inputs.size() == 3 && !conv.inputs[2].empty()) {
      product.inputs.push_back(conv.inputs[2]);
      product.inputInfo.push_back(ValueInfo{ElementType::float32, std::vector<std::int64_t>{o}});
    }
    if (step.gelu) setString(product, "activation", "gelu");
    product.outputs = {output};
    known_[output] = ValueInfo{ElementType::float32, std::vector<std::int64_t>{n, rows, o}};

    // The product goes where the last replaced node was (its readers come later); the patches where the
    // convolution was, just before it.
    const std::size_t last = step.gelu ? *step.gelu : step.conv;
    if (step.gelu) kill(*step.gelu);
    nodes_[step.conv] = std::move(unfold);
    if (last != step.conv) {
      nodes_[last] = std::move(product);
    } else {
      nodes_.insert(nodes_.begin() + static_cast<std::ptrdiff_t>(step.conv) + 1, std::move(product));
    }
    index();
  }

  static constexpr std::int64_t kManyPositions = 64;

  // The operands of a sum of products in the order (full [B, C, L], row [B, 1, L], column [B, C, 1],
  // row [B, 1, L]) of a cache update of `shape` [B, C, L], the rows and column float32 and the full one
  // float32 or float16; nothing when they are not so (or not known to be).
  std::optional<std::array<std::size_t, 4>> cacheUpdateOrder(const std::vector<std::string>& in,
                                                             const std::vector<std::int64_t>& shape) const {
    auto is = [&](const std::string& v, bool rows, bool columns, bool full) {
      const auto known = known_.find(v);
      if (known == known_.end() || !known->second.shape || kept(v)) return false;
      const ElementType type = known->second.type;
      if (type != ElementType::float32 && !(full && type == ElementType::float16)) return false;
      return *known->second.shape ==
             std::vector<std::int64_t>{shape[0], rows ? shape[1] : 1, columns ? shape[2] : 1};
    };
    for (std::size_t first : {0u, 2u})
      for (std::size_t fa : {first, first + 1})
        for (std::size_t cb : {2 - first, 3 - first}) {
          const std::size_t ra = fa ^ 1u, rb = cb ^ 1u;
          if (is(in[fa], true, true, true) && is(in[ra], false, true, false) &&
              is(in[cb], true, false, false) && is(in[rb], false, true, false))
            return std::array<std::size_t, 4>{fa, ra, cb, rb};
        }
    return std::nullopt;
  }

  Constants& constants_;
  std::map<std::string, ValueInfo, std::less<>>& known_;
};

}  // namespace

int fuseStepLayouts(std::vector<NodeInfo>& nodes, std::map<std::string, Tensor, std::less<>>& constants,
                    const std::set<std::string, std::less<>>& keep,
                    std::map<std::string, ValueInfo, std::less<>>& known) {
  LayoutRewriter r(nodes, constants, keep, known);
  int count = r.foldHeadTransposes();
  count += r.deferWidening();
  count += r.patchCacheColumns();
  count += r.convolutionsAsProducts();
  r.compact();
  return count;
}

int fuseNodes(std::vector<NodeInfo>& nodes, const std::map<std::string, Tensor, std::less<>>& constants,
              const std::set<std::string, std::less<>>& keep) {
  Rewriter r(nodes, constants, keep);
  int count = 0;
  count += r.composeTransposes();
  count += r.fuseGelu();
  count += r.fuseBiasAndActivation();
  count += r.foldOperandScales();
  count += r.foldTransposesIntoProducts();
  count += r.foldScales();
  count += r.foldScalesIntoSummedProducts();
  count += r.fuseAttention();
  count += r.fuseResidualAdds();
  count += r.fuseConvolutionActivation();
  count += r.fuseSigmoidProducts();
  count += r.fuseGatedHalves();
  count += r.fuseSumsOfProducts();
  count += r.fusePooledNormalisation();
  count += r.fuseRelativeShifts();
  count += r.fuseTimeMajorDepthwiseConvs();
  count += r.markStridedDepthwiseConvs();
  r.compact();
  return count;
}

}  // namespace ml::onnx

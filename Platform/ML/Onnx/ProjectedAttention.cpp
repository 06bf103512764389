#include "Platform/ML/Onnx/ProjectedAttention.hpp"

#include <algorithm>
#include <optional>

#include "Platform/ML/Onnx/GraphIndex.hpp"

namespace ml::onnx {
namespace {

const std::vector<std::int64_t> kHeadsSplit{0, 2, 1, 3};       // [B, S, H, d] -> [B, H, S, d]
const std::vector<std::int64_t> kKeysByDimension{0, 2, 3, 1};  // [B, S, H, d] -> [B, H, d, S]

class Matcher : public GraphIndex {
 public:
  using GraphIndex::GraphIndex;

  // A projection of a sequence, split into heads, read by one node only.
  struct Projection {
    std::size_t reshape, product;
    std::string sequence, weight, bias;
    std::int64_t heads;
  };
  std::optional<Projection> projection(const std::string& value) const {
    auto r = producerOf(value);
    if (!r || !singleUse(value)) return std::nullopt;
    const NodeInfo& reshape = nodes_[*r];
    if (reshape.opType != "Reshape" || !reshape.domain.empty() || reshape.inputs.size() != 2)
      return std::nullopt;
    const Tensor* shape = constant(reshape.inputs[1]);
    if (!shape || shape->type() != ElementType::int64 || shape->count() != 4) return std::nullopt;
    const auto dims = shape->toInt64Vector();
    if (dims[0] != 1 || dims[2] <= 0 || dims[3] <= 0) return std::nullopt;
    auto p = producerOf(reshape.inputs[0]);
    if (!p || !singleUse(reshape.inputs[0])) return std::nullopt;
    const NodeInfo& product = nodes_[*p];
    if (!isProduct(product) || product.inputs.size() < 2 || product.inputs.size() > 3 ||
        product.has("permA") || product.has("permB") || product.getInt("transA", 0) ||
        product.getInt("transB", 0) || product.has("activation") || product.getFloat("alpha", 1.0f) != 1.0f)
      return std::nullopt;
    const Tensor* w = constant(product.inputs[1]);
    if (!w || w->rank() != 2 || (w->type() != ElementType::float32 && w->type() != ElementType::float16) ||
        w->dim(1) != dims[2] * dims[3])
      return std::nullopt;
    std::string bias;
    if (product.inputs.size() == 3 && !product.inputs[2].empty()) {
      const Tensor* b = constant(product.inputs[2]);
      if (!b || b->type() != ElementType::float32 || b->rank() != 1 || b->count() != w->dim(1))
        return std::nullopt;
      bias = product.inputs[2];
    }
    return Projection{*r, *p, product.inputs[0], product.inputs[1], bias, dims[2]};
  }

  // The node replacing an attention whose keys and values are `k` and `v`; empty when they do not fit.
  std::optional<NodeInfo> projected(const NodeInfo& at, const std::string& q, const std::string& k,
                                    const std::string& v, const std::vector<std::int64_t>& permQ, float alpha,
                                    std::vector<std::string> outputs) {
    if (!permQ.empty() && permQ != kHeadsSplit) return std::nullopt;
    auto keys = projection(k), values = projection(v);
    if (!keys || !values || !keys->bias.empty() || keys->sequence != values->sequence ||
        keys->heads != values->heads || constant(keys->sequence))
      return std::nullopt;
    // Self-attention (the query computed from the same sequence) has as many query rows as positions:
    // carrying each row back through the key weights would then cost heads times the projections it saves.
    if (projectedFrom(q, keys->sequence)) return std::nullopt;
    const Tensor* wk = constant(keys->weight);
    const Tensor* wv = constant(values->weight);
    if (wk->shape() != wv->shape()) return std::nullopt;
    NodeInfo n;
    n.opType = "ProjectedAttention";
    n.domain = "tonwick";
    n.name = at.name + "/projected";
    n.opset = at.opset;
    n.inputs = {q, keys->sequence, keys->weight, values->weight, values->bias};
    n.outputs = std::move(outputs);
    setInt(n, "heads", keys->heads);
    setFloat(n, "alpha", alpha);
    if (!permQ.empty()) setInts(n, "permQ", permQ);
    for (std::size_t i : {keys->reshape, keys->product, values->reshape, values->product}) kill(i);
    return n;
  }

  int run() {
    int count = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      NodeInfo& n = nodes_[i];
      if (n.opType == "Attention" && n.domain == "tonwick" && n.inputs.size() == 3 && n.outputs.size() == 1 &&
          n.getInts("permK") == kKeysByDimension && !n.getInt("transK", 0) &&
          n.getInts("permV") == kHeadsSplit) {
        auto fused = projected(n, n.inputs[0], n.inputs[1], n.inputs[2], n.getInts("permQ"),
                               n.getFloat("alpha", 1.0f), n.outputs);
        if (!fused) continue;
        if (n.getInt("mergeHeads", 0)) setInt(*fused, "mergeHeads", 1);
        nodes_[i] = std::move(*fused);
        ++count;
        index();
        continue;
      }
      // Product -> Softmax -> product, the weights also read elsewhere.
      if (n.opType != "Softmax" || !n.domain.empty() || n.opset < 13 || n.getInt("axis", -1) != -1 ||
          n.inputs.size() != 1 || n.outputs.size() != 1)
        continue;
      auto qkAt = producerOf(n.inputs[0]);
      if (!qkAt || !singleUse(n.inputs[0])) continue;
      const NodeInfo& qk = nodes_[*qkAt];
      if (!isProduct(qk) || qk.inputs.size() != 2 || qk.getInts("permB") != kKeysByDimension ||
          qk.getInt("transA", 0) || qk.getInt("transB", 0) || qk.has("activation"))
        continue;
      const std::string weights = n.outputs[0];
      std::optional<std::size_t> pvAt;
      for (std::size_t c : consumersOf(weights)) {
        const NodeInfo& pv = nodes_[c];
        if (isProduct(pv) && pv.inputs.size() == 2 && pv.inputs[0] == weights && pv.inputs[1] != weights &&
            pv.getInts("permB") == kHeadsSplit && !pv.has("permA") && !pv.getInt("transA", 0) &&
            !pv.getInt("transB", 0) && !pv.has("activation") && pv.getFloat("alpha", 1.0f) == 1.0f &&
            pv.outputs.size() == 1)
          pvAt = c;
      }
      if (!pvAt) continue;
      const NodeInfo& pv = nodes_[*pvAt];
      // Only the weights may be read by others: the node takes the Softmax's place, before its readers.
      auto fused = projected(n, qk.inputs[0], qk.inputs[1], pv.inputs[1], qk.getInts("permA"),
                             qk.getFloat("alpha", 1.0f), {pv.outputs[0], weights});
      if (!fused) continue;
      kill(*qkAt);
      kill(*pvAt);
      nodes_[i] = std::move(*fused);
      ++count;
      index();
    }
    return count;
  }

 private:
  // Whether the product `value` comes from (through reshapes, transposes, scales and biases) reads `source`:
  // the query of a self-attention is projected from the same sequence as its keys.
  bool projectedFrom(const std::string& value, const std::string& source) const {
    std::string name = value;
    for (int depth = 0; depth < 8; ++depth) {
      auto p = producerOf(name);
      if (!p) return false;
      const NodeInfo& n = nodes_[*p];
      if (isProduct(n)) return !n.inputs.empty() && n.inputs[0] == source;
      auto next = std::find_if(n.inputs.begin(), n.inputs.end(),
                               [&](const std::string& in) { return !in.empty() && !constant(in); });
      if (next == n.inputs.end()) return false;
      name = *next;
    }
    return false;
  }
};

}  // namespace

int fuseProjectedAttention(std::vector<NodeInfo>& nodes,
                           const std::map<std::string, Tensor, std::less<>>& constants,
                           const std::set<std::string, std::less<>>& keep) {
  Matcher m(nodes, constants, keep);
  const int count = m.run();
  if (count > 0) m.compact();
  return count;
}

}  // namespace ml::onnx

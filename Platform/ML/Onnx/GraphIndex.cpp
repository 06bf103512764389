/*
 * Keeps an index over a node list that rewrites edit in place: which live node writes each value
 * name and which live nodes read it, plus lookups into the constants and the kept names. The
 * constructor builds the maps at once. After nodes are killed or changed, index() must run again,
 * and compact() drops the dead nodes last. The static setters fill node attributes.
 */
#include "Platform/ML/Onnx/GraphIndex.hpp"

namespace ml::onnx {

GraphIndex::GraphIndex(std::vector<NodeInfo>& nodes, const Constants& constants, const Names& keep)
    : nodes_(nodes), constants_(constants), keep_(keep) {
  index();
}

void GraphIndex::index() {
  producer_.clear();
  consumers_.clear();
  // Dead nodes and empty names (absent optional inputs) are skipped. If two live nodes write the
  // same name, the later one wins as producer.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (dead(i)) continue;
    for (auto& out : nodes_[i].outputs)
      if (!out.empty()) producer_[out] = i;
    for (auto& in : nodes_[i].inputs)
      if (!in.empty()) consumers_[in].push_back(i);
  }
}

void GraphIndex::compact() {
  std::vector<NodeInfo> live;
  live.reserve(nodes_.size());
  for (auto& n : nodes_)
    if (!n.opType.empty()) live.push_back(std::move(n));
  // The positions of the surviving nodes shift here, so every node index held from before is
  // stale.
  nodes_ = std::move(live);
  index();
}

std::optional<std::size_t> GraphIndex::producerOf(const std::string& value) const {
  auto it = producer_.find(value);
  if (it == producer_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> GraphIndex::soleProducer(const std::string& value, std::string_view op,
                                                    std::string_view domain) const {
  auto p = producerOf(value);
  if (!p) return std::nullopt;
  const NodeInfo& n = nodes_[*p];
  // A graph output is refused even when one node reads it, because removing its producer would
  // hide the value.
  if (n.opType != op || n.domain != domain || !singleUse(value)) return std::nullopt;
  return p;
}

const std::vector<std::size_t>& GraphIndex::consumersOf(const std::string& value) const {
  // An unknown value gets this shared empty list, so callers can always take and hold the
  // reference.
  static const std::vector<std::size_t> none;
  auto it = consumers_.find(value);
  return it == consumers_.end() ? none : it->second;
}

bool GraphIndex::singleUse(const std::string& value) const {
  return !kept(value) && consumersOf(value).size() == 1;
}

std::optional<std::size_t> GraphIndex::soleConsumer(const std::string& value) const {
  if (!singleUse(value)) return std::nullopt;
  return consumersOf(value)[0];
}

const Tensor* GraphIndex::constant(const std::string& name) const {
  auto it = constants_.find(name);
  return it == constants_.end() ? nullptr : &it->second;
}

std::optional<float> GraphIndex::scalarConstant(const std::string& name) const {
  const Tensor* c = constant(name);
  if (!c || c->count() != 1) return std::nullopt;
  if (c->type() != ElementType::float32 && c->type() != ElementType::float64 &&
      c->type() != ElementType::float16)
    return std::nullopt;
  // Float64 values are narrowed to float here, so a double constant may lose precision.
  return static_cast<float>(c->valueAsDouble(0));
}

bool GraphIndex::isProduct(const NodeInfo& n) {
  // MatMul counts only in the default domain, and FusedMatMul only in the tonwick domain.
  return (n.opType == "MatMul" && n.domain.empty()) || (n.opType == "FusedMatMul" && n.domain == "tonwick");
}

void GraphIndex::setInt(NodeInfo& n, const std::string& name, std::int64_t v) {
  Attribute a;
  a.type = Attribute::Type::int_;
  a.i = v;
  // An attribute with the same name is replaced, not kept alongside.
  n.attributes[name] = std::move(a);
}

void GraphIndex::setInts(NodeInfo& n, const std::string& name, std::vector<std::int64_t> v) {
  Attribute a;
  a.type = Attribute::Type::ints;
  a.ints = std::move(v);
  n.attributes[name] = std::move(a);
}

void GraphIndex::setFloat(NodeInfo& n, const std::string& name, float v) {
  Attribute a;
  a.type = Attribute::Type::float_;
  a.f = v;
  n.attributes[name] = std::move(a);
}

void GraphIndex::setString(NodeInfo& n, const std::string& name, std::string v) {
  Attribute a;
  a.type = Attribute::Type::string;
  a.s = std::move(v);
  n.attributes[name] = std::move(a);
}

}  // namespace ml::onnx

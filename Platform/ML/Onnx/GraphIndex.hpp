#pragma once
// The index load-time rewrites walk a planned node list with: which node makes each value, which nodes
// read it, which values are constants and which must stay observable. A rewrite marks the nodes it
// replaces dead (an empty operator type), calls `index()` again after changing the list, and `compact()`
// drops the dead nodes at the end.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {

class GraphIndex {
 public:
  using Constants = std::map<std::string, Tensor, std::less<>>;
  using Names = std::set<std::string, std::less<>>;

  GraphIndex(std::vector<NodeInfo>& nodes, const Constants& constants, const Names& keep);

  // Rebuilds the producer and consumer maps from the live nodes.
  void index();
  bool dead(std::size_t i) const { return nodes_[i].opType.empty(); }
  void kill(std::size_t i) { nodes_[i].opType.clear(); }
  // Removes the dead nodes (the indices change: call last).
  void compact();

  std::optional<std::size_t> producerOf(const std::string& value) const;
  // The node producing `value` when that node is of `op` (default domain unless given) and `value` has a
  // single consumer and is not a graph output.
  std::optional<std::size_t> soleProducer(const std::string& value, std::string_view op,
                                          std::string_view domain = "") const;
  // The nodes reading `value` (each once per input naming it).
  const std::vector<std::size_t>& consumersOf(const std::string& value) const;
  // Read by exactly one node and not a graph output.
  bool singleUse(const std::string& value) const;
  std::optional<std::size_t> soleConsumer(const std::string& value) const;
  bool kept(const std::string& value) const { return keep_.count(value) != 0; }

  const Tensor* constant(const std::string& name) const;
  // The value of a one-element floating-point constant.
  std::optional<float> scalarConstant(const std::string& name) const;

  // MatMul or tonwick.FusedMatMul.
  static bool isProduct(const NodeInfo& n);

  static void setInt(NodeInfo& n, const std::string& name, std::int64_t v);
  static void setInts(NodeInfo& n, const std::string& name, std::vector<std::int64_t> v);
  static void setFloat(NodeInfo& n, const std::string& name, float v);
  static void setString(NodeInfo& n, const std::string& name, std::string v);

 protected:
  std::vector<NodeInfo>& nodes_;
  const Constants& constants_;
  const Names& keep_;

 private:
  std::unordered_map<std::string, std::size_t> producer_;
  std::unordered_map<std::string, std::vector<std::size_t>> consumers_;
};

}  // namespace ml::onnx

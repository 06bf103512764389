#pragma once
// Builds in-memory graphs for the executor's tests: nodes named after their one output at the default opset,
// and their attributes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Onnx/Graph.hpp"

namespace mltest {

inline ml::onnx::NodeInfo& addNode(ml::onnx::Graph& g, std::string op, std::vector<std::string> in,
                                   std::string out) {
  ml::onnx::NodeInfo n;
  n.opType = std::move(op);
  n.name = out;
  n.opset = 17;
  n.inputs = std::move(in);
  n.outputs = {std::move(out)};
  g.nodes.push_back(std::move(n));
  return g.nodes.back();
}

inline ml::onnx::Attribute ints(std::vector<std::int64_t> values) {
  ml::onnx::Attribute a;
  a.type = ml::onnx::Attribute::Type::ints;
  a.ints = std::move(values);
  return a;
}

inline ml::onnx::Attribute integer(std::int64_t value) {
  ml::onnx::Attribute a;
  a.type = ml::onnx::Attribute::Type::int_;
  a.i = value;
  return a;
}

inline ml::onnx::Attribute real(float value) {
  ml::onnx::Attribute a;
  a.type = ml::onnx::Attribute::Type::float_;
  a.f = value;
  return a;
}

}  // namespace mltest

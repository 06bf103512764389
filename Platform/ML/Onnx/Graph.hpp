#pragma once
// An ONNX model read into the executor's own structures (the protobuf is gone once this exists).

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"
#include "Platform/ML/Onnx/Tensor.hpp"

namespace ml::onnx {

struct GraphValue {
  std::string name;
  ValueInfo info;
  std::vector<std::string> dimensionNames;  // symbolic names per dimension ("" when static/unknown)
};

struct Graph {
  std::string name;
  std::int64_t irVersion = 0;
  std::map<std::string, int, std::less<>> opsets;  // domain -> version ("" = default domain)
  std::vector<NodeInfo> nodes;                     // as in the file (constantInputs/inputInfo empty)
  std::map<std::string, Tensor, std::less<>> initializers;
  std::vector<GraphValue> inputs;  // graph inputs that are not initializers
  std::vector<GraphValue> outputs;
  std::map<std::string, ValueInfo, std::less<>> valueInfo;  // value_info entries of the file
  std::size_t weightBytes = 0;
  std::vector<std::string> externalDataFiles;  // relative paths of the external data files used
  // Graph inputs/outputs that are not tensors: name -> "sequence", "map", "optional"...
  std::map<std::string, std::string, std::less<>> nonTensorValues;
};

// Reads an ONNX model file. External data files are resolved relative to the file's folder and must stay
// inside it. `modelName` is used in messages. Throws ModelError (invalidModel / unsupportedOperator).
Graph loadGraph(const std::filesystem::path& file, const std::string& modelName);
// The same from bytes in memory (external data relative to `baseDirectory`).
Graph parseGraph(std::string_view bytes, const std::filesystem::path& baseDirectory,
                 const std::string& modelName);

// Reads a serialized TensorProto (as in ONNX test data files). `name` receives the tensor's name when given.
// Throws ModelError(invalidModel) when the bytes are not a tensor.
Tensor parseTensor(std::string_view bytes, std::string* name = nullptr);

}  // namespace ml::onnx

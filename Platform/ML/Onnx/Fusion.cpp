#include "Platform/ML/Onnx/Fusion.hpp"

namespace ml::onnx {

int fuseNodes(std::vector<NodeInfo>&, const std::map<std::string, Tensor, std::less<>>&, const std::set<std::string, std::less<>>&) {
  return 0;
}

}  // namespace ml::onnx

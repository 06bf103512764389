#include "tests/Platform/ML/Numerics/ModelRunner.hpp"

#include <cstring>
#include <stdexcept>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"

namespace numerics {
namespace {

ml::onnx::ElementType tensorType(ml::DataType type) {
  switch (type) {
    case ml::DataType::Float16: return ml::onnx::ElementType::float16;
    case ml::DataType::Float32: return ml::onnx::ElementType::float32;
    case ml::DataType::Float64: return ml::onnx::ElementType::float64;
    case ml::DataType::Int32: return ml::onnx::ElementType::int32;
  }
  return ml::onnx::ElementType::undefined;
}

ml::DataType arrayType(ml::onnx::ElementType type) {
  switch (type) {
    case ml::onnx::ElementType::float16: return ml::DataType::Float16;
    case ml::onnx::ElementType::float64: return ml::DataType::Float64;
    case ml::onnx::ElementType::int32:
    case ml::onnx::ElementType::int64: return ml::DataType::Int32;
    default: return ml::DataType::Float32;
  }
}

}  // namespace

struct ModelRunner::Impl {
  std::unique_ptr<ml::onnx::Executor> executor;
};

ModelRunner::ModelRunner(const std::filesystem::path& bundle) : impl_(std::make_unique<Impl>()) {
  const std::string name = bundle.stem().string();
  impl_->executor = std::make_unique<ml::onnx::Executor>(ml::onnx::loadGraph(bundle / "model.onnx", name), name);
}

ModelRunner::~ModelRunner() = default;

NamedArrays ModelRunner::predict(const NamedArrays& inputs) const {
  std::vector<ml::onnx::Tensor> tensors;
  for (const auto& value : impl_->executor->inputs()) {
    const ml::MultiArray* array = nullptr;
    for (auto& [name, a] : inputs)
      if (name == value.name) array = &a;
    if (!array) throw std::runtime_error("no input \"" + value.name + "\"");
    const ml::onnx::ElementType type = value.info.type;
    ml::MultiArray dense = array->converted(arrayType(type));
    ml::onnx::Tensor t(tensorType(dense.dataType()), dense.shape());
    std::memcpy(t.rawData(), dense.data(), t.byteSize());
    tensors.push_back(std::move(t));
  }
  std::vector<ml::onnx::Tensor> results = impl_->executor->run(std::move(tensors));
  NamedArrays outputs;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ml::onnx::Tensor& t = results[i];
    ml::MultiArray a(t.shape(), arrayType(t.type()));
    if (t.type() == ml::onnx::ElementType::int64) {
      for (std::int64_t k = 0; k < t.count(); ++k) a.setLinear(k, static_cast<double>(t.data<std::int64_t>()[k]));
    } else {
      std::memcpy(a.data(), t.rawData(), t.byteSize());
    }
    outputs.emplace_back(impl_->executor->outputs()[i].name, std::move(a));
  }
  return outputs;
}

const ml::MultiArray& ModelRunner::get(const NamedArrays& outputs, const std::string& name) {
  for (auto& [n, a] : outputs)
    if (n == name) return a;
  throw std::runtime_error("no output \"" + name + "\"");
}

}  // namespace numerics

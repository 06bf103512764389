/*
 * Loads a compiled bundle once with the chosen compute units and runs predictions on it. predict
 * copies each named input into a dictionary provider, runs the model, and returns the outputs in
 * the provider's featureNames order. An output that is not a multi-array throws
 * std::runtime_error.
 */
#include "tests/Platform/ML/Numerics/ModelRunner.hpp"

#include <stdexcept>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"

namespace numerics {

struct ModelRunner::Impl {
  std::shared_ptr<ml::Model> model;
};

ModelRunner::ModelRunner(const std::filesystem::path& bundle, ml::ComputeUnits units)
    : impl_(std::make_unique<Impl>()) {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = units;
  impl_->model = ml::Model::load(bundle, configuration);
}

ModelRunner::~ModelRunner() = default;

NamedArrays ModelRunner::predict(const NamedArrays& inputs) const {
  ml::DictionaryFeatureProvider provider;
  for (const auto& [name, array] : inputs) provider.set(name, array);
  const ml::DictionaryFeatureProvider result = impl_->model->prediction(provider);
  NamedArrays outputs;
  for (const auto& name : result.featureNames()) {
    const auto lookup = result.multiArray(name);
    if (lookup.status != ml::FeatureProvider::Lookup::found)
      throw std::runtime_error("output \"" + name + "\" is not a multi-array");
    outputs.emplace_back(name, lookup.array);
  }
  return outputs;
}

const ml::MultiArray& ModelRunner::get(const NamedArrays& outputs, const std::string& name) {
  for (auto& [n, a] : outputs)
    if (n == name) return a;
  throw std::runtime_error("no output \"" + name + "\"");
}

}  // namespace numerics

#pragma once
// Runs a compiled bundle on named arrays and returns its outputs by name.

#include <filesystem>
#include <memory>

#include "Platform/ML/ComputeUnits.hpp"
#include "tests/Platform/ML/Numerics/ReferenceData.hpp"

namespace numerics {

class ModelRunner {
 public:
  explicit ModelRunner(const std::filesystem::path& bundle, ml::ComputeUnits units = ml::ComputeUnits::all);
  ~ModelRunner();
  NamedArrays predict(const NamedArrays& inputs) const;
  // The output of that name from a result.
  static const ml::MultiArray& get(const NamedArrays& outputs, const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace numerics

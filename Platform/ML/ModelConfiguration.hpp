#pragma once
// How a model is loaded. Configurations are shared objects: hold them through std::shared_ptr when several
// parties must see one instance (ModelConfiguration::make()).

#include <memory>

#include "Platform/ML/ComputeUnits.hpp"

namespace ml {

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  // Allows reduced-precision accumulation on accelerators; recorded, the CPU path always accumulates in
  // float32.
  bool allowLowPrecisionAccumulationOnGPU = false;

  static std::shared_ptr<ModelConfiguration> make() { return std::make_shared<ModelConfiguration>(); }
};

}  // namespace ml

#pragma once
// How a model is loaded. Configurations are shared objects: hold them through std::shared_ptr when several
// parties must see one instance (ModelConfiguration::make()).

#include <cstddef>
#include <memory>

#include "Platform/ML/ComputeUnits.hpp"

namespace ml {

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  // Allows reduced-precision accumulation on accelerators; recorded, the CPU path always accumulates in
  // float32.
  bool allowLowPrecisionAccumulationOnGPU = false;
  // Keeps the results of the parts of the model that depend only on some of its inputs (a text decoder's
  // projections of the encoder output) and reuses them in later predictions whose values of those inputs
  // are the same, byte for byte. Results are identical either way; off, every prediction computes all.
  bool memoizesRepeatedInputs = true;
  // Memory the kept results of one model may take (bytes).
  std::size_t memoizationMemoryLimit = std::size_t{1} << 30;

  static std::shared_ptr<ModelConfiguration> make() { return std::make_shared<ModelConfiguration>(); }
};

}  // namespace ml

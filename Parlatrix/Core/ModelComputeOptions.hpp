#pragma once
#include <optional>

#include "Platform/ML/ComputeUnits.hpp"

namespace Parlatrix {

// The compute units of each of the four models.
struct ModelComputeOptions {
  ml::ComputeUnits melCompute = ml::ComputeUnits::cpuAndGPU;
  // Every host here counts as a current system, so an unset encoder setting means the accelerator
  // choice (recorded only; everything runs on the CPU).
  ml::ComputeUnits audioEncoderCompute = ml::ComputeUnits::cpuAndAccelerator;
  ml::ComputeUnits textDecoderCompute = ml::ComputeUnits::cpuAndAccelerator;
  ml::ComputeUnits prefillCompute = ml::ComputeUnits::cpuOnly;

  static ModelComputeOptions make(ml::ComputeUnits mel = ml::ComputeUnits::cpuAndGPU,
                                  std::optional<ml::ComputeUnits> audioEncoder = std::nullopt,
                                  ml::ComputeUnits textDecoder = ml::ComputeUnits::cpuAndAccelerator,
                                  ml::ComputeUnits prefill = ml::ComputeUnits::cpuOnly) {
    return {mel, audioEncoder.value_or(ml::ComputeUnits::cpuAndAccelerator), textDecoder, prefill};
  }

  friend bool operator==(const ModelComputeOptions&, const ModelComputeOptions&) = default;
};

}  // namespace Parlatrix

#pragma once
// Which processors a model may use. Everything runs on the CPU here; the choice is accepted and recorded.

#include <string_view>

namespace ml {

// The names are the stored setting values the model configurations use, so the accelerator choice keeps
// its established name `cpuAndNeuralEngine`. Any raw value may be held (static_cast<ComputeUnits>(7)); its
// name is then "unknown".
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown".
std::string_view computeUnitsName(ComputeUnits units);

}  // namespace ml

#pragma once
// Which processors a model may use. Everything runs on the CPU here. A model that may use an accelerator
// (`all`, `cpuAndAccelerator`) runs its large products on the core's matrix unit where the processor has one
// (AMX: split bf16 products, a precision a little below float32's; Onnx/Kernels/MatrixUnit.hpp); `cpuOnly`
// and `cpuAndGPU` keep float32 throughout.

#include <string_view>

namespace ml {

// The raw values are what model configurations store; `cpuAndAccelerator` asks for the CPU and a machine-
// learning accelerator where one exists (the matrix unit, above). Any raw value may be held
// (static_cast<ComputeUnits>(7)); its name is then "unknown".
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndAccelerator = 3 };

// "cpuOnly", "cpuAndGPU", "all", "cpuAndAccelerator", or "unknown".
std::string_view computeUnitsName(ComputeUnits units);

}  // namespace ml

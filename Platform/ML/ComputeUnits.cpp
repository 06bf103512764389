/*
 * Names each compute-units value by switching on its raw integer, so any value outside the four
 * gives "unknown".
 */
#include "Platform/ML/ComputeUnits.hpp"

namespace ml {

std::string_view computeUnitsName(ComputeUnits units) {
  switch (static_cast<int>(units)) {
    case 0:
      return "cpuOnly";
    case 1:
      return "cpuAndGPU";
    case 2:
      return "all";
    case 3:
      return "cpuAndAccelerator";
    default:
      return "unknown";
  }
}

}  // namespace ml

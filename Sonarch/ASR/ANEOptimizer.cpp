/*
 * Static helpers that wrap the shared aligned-memory utilities and turn their failures into
 * ANEOptimizerError codes: -1 for allocation, -2 for a view out of bounds, -3 for input that is
 * not float32. convertToFloat16 allocates through createANEAlignedArray and then copies values row
 * by row using each array's own element offsets, because either array may have padded rows. Every
 * model type is given the same compute units.
 */
#include "Sonarch/ASR/ANEOptimizer.hpp"

#include <algorithm>

#include "Platform/ML/Half.hpp"
#include "Sonarch/Shared/ANEMemoryUtils.hpp"

namespace Sonarch {

ml::MultiArray ANEOptimizer::createANEAlignedArray(const std::vector<std::int64_t>& shape,
                                                   ml::DataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, false);
  } catch (const ANEMemoryUtils::ANEMemoryError& e) {
    // The allocation case gets a fixed message; other memory errors and any other exception are
    // quoted. All of them use code -1.
    if (e.errorCase() == ANEMemoryUtils::ANEMemoryError::Case::allocationFailed)
      throw ANEOptimizerError(-1, "Failed to allocate aligned array memory");
    throw ANEOptimizerError(-1, std::string("Aligned array allocation error: ") + e.what());
  } catch (const std::exception& e) {
    throw ANEOptimizerError(-1, std::string("Aligned array allocation error: ") + e.what());
  }
}

// The data type is ignored: strides depend on the shape alone.
std::vector<std::int64_t> ANEOptimizer::calculateOptimalStrides(const std::vector<std::int64_t>& shape,
                                                                ml::DataType) {
  return ANEMemoryUtils::calculateOptimalStrides(shape);
}

ml::MultiArray ANEOptimizer::createZeroCopyView(const ml::MultiArray& source,
                                                const std::vector<std::int64_t>& shape, std::int64_t offset) {
  try {
    // The utility takes the offset before the shape. Any memory error it raises becomes code -2.
    return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
  } catch (const ANEMemoryUtils::ANEMemoryError&) {
    throw ANEOptimizerError(-2, "View exceeds source array bounds");
  }
}

void ANEOptimizer::prefetchToNeuralEngine(const ml::MultiArray& array) {
  Sonarch::prefetchToNeuralEngine(array);
}

ml::MultiArray ANEOptimizer::convertToFloat16(const ml::MultiArray& input) {
  // An empty array is refused with the same code and message as a non-float32 one, before anything
  // is allocated.
  if (input.isEmpty() || input.dataType() != ml::DataType::Float32)
    throw ANEOptimizerError(-3, "Input must be float32");
  auto output = createANEAlignedArray(input.shape(), ml::DataType::Float16);
  const std::int64_t count = input.count();
  if (count == 0) return output;
  // Row by row: both arrays may have padded rows.
  const std::int64_t row = input.shape().empty() ? 1 : std::max<std::int64_t>(input.shape().back(), 1);
  // Bulk conversion needs contiguous elements within a row in both arrays; otherwise each element
  // is placed by its own offset.
  const bool unitRows = (input.strides().empty() || input.strides().back() == 1) &&
                        (output.strides().empty() || output.strides().back() == 1);
  const float* source = input.dataAs<float>();
  auto* destination = output.dataAs<std::uint16_t>();
  for (std::int64_t start = 0; start < count; start += row) {
    // The last run is clipped to what remains of the count.
    const std::int64_t n = std::min(row, count - start);
    if (unitRows) {
      ml::floatToHalf(source + input.elementOffsetOfLinear(start),
                      destination + output.elementOffsetOfLinear(start), static_cast<std::size_t>(n));
    } else {
      for (std::int64_t k = 0; k < n; ++k)
        destination[output.elementOffsetOfLinear(start + k)] =
            ml::floatToHalf(source[input.elementOffsetOfLinear(start + k)]);
    }
  }
  return output;
}

ml::ComputeUnits ANEOptimizer::optimalComputeUnits(ModelType) {
  return ml::ComputeUnits::cpuAndAccelerator;
}

}  // namespace Sonarch

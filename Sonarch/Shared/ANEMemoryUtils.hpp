#pragma once
// Model arrays laid out for fast vector access: the block starts on a 64-byte boundary, its size is a
// multiple of 64 bytes, and every row of the innermost dimension is padded to a multiple of 16 elements.
// The names are those of the models' accelerator layout; here the arrays are read by the CPU.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace Sonarch {

class ANEMemoryUtils {
 public:
  ANEMemoryUtils() = delete;

  static constexpr std::size_t aneAlignment = 64;
  static constexpr std::int64_t aneTileSize = 16;

  class ANEMemoryError : public std::runtime_error {
   public:
    enum class Case { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Case c);
    Case errorCase() const { return case_; }

   private:
    Case case_;
  };

  // Row-major strides with the innermost extent padded to a multiple of 16 (a one-dimensional shape is
  // not padded): (2, 3, 10) -> (48, 16, 1).
  static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);
  // Elements and bytes an aligned array of the shape reserves: every row at its padded length, the bytes
  // rounded up to a multiple of 64 and at least 64.
  static std::int64_t reservedElements(const std::vector<std::int64_t>& shape);
  static std::size_t reservedBytes(const std::vector<std::int64_t>& shape, ml::DataType dataType);

  // Throws ANEMemoryError(allocationFailed) when the memory cannot be had, or the shape's array error
  // (ml::MultiArrayError) for a negative extent; the block is freed on every failure.
  static ml::MultiArray createAlignedArray(const std::vector<std::int64_t>& shape, ml::DataType dataType,
                                           bool zeroClear);
  // A view sharing the source's memory, `offset` elements in. The view's rows follow `strides` (default:
  // the padded strides of `shape`), and everything it addresses must lie inside what the source
  // addresses: otherwise ANEMemoryError(invalidShape).
  static ml::MultiArray createZeroCopyView(
      const ml::MultiArray& source, std::int64_t offset, const std::vector<std::int64_t>& shape,
      const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);
  // 2 for 16-bit floats, 8 for 64-bit floats, 4 otherwise.
  static std::size_t getElementSize(ml::DataType dataType);
  // Touches the array's address, type and count (no effect on the CPU).
  static void prefetchForANE(const ml::MultiArray& array);

  // Elements from the first element to one past the furthest one a shape with strides addresses.
  static std::int64_t stridedExtent(const std::vector<std::int64_t>& shape,
                                    const std::vector<std::int64_t>& strides);
};

// Whether the array's data address is a multiple of 64.
bool isANEAligned(const ml::MultiArray& array);
void prefetchForANE(const ml::MultiArray& array);
// Reads the first and the last element (by flat index) of a non-empty array (named for the models'
// accelerator; here the CPU reads them).
void prefetchToNeuralEngine(const ml::MultiArray& array);

}  // namespace Sonarch

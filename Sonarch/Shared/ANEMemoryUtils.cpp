/*
 * Builds 64-byte-aligned arrays with padded rows, and bounds-checked views on them.
 * calculateOptimalStrides pads the innermost row to a multiple of 16 and multiplies outward with
 * overflow checks. reservedElements and reservedBytes derive the block size from those strides.
 * createAlignedArray allocates that block, optionally zeroes it and hands it to the array with a
 * freeing deleter. createZeroCopyView compares how far a view would reach with the source's own
 * reach before asking the array for the view. The prefetch helpers only read values into volatile
 * locals.
 */
#include "Sonarch/Shared/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace Sonarch {
namespace {

const char* describe(ANEMemoryUtils::ANEMemoryError::Case c) {
  switch (c) {
    case ANEMemoryUtils::ANEMemoryError::Case::allocationFailed:
      return "The aligned memory of an array could not be allocated.";
    case ANEMemoryUtils::ANEMemoryError::Case::invalidShape:
      return "The array shape does not fit its source.";
    case ANEMemoryUtils::ANEMemoryError::Case::unsupportedDataType:
      return "The array data type is not supported.";
  }
  return "";
}

// Overflow in any size computation is reported as allocationFailed.
std::int64_t checkedMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    throw ANEMemoryUtils::ANEMemoryError(ANEMemoryUtils::ANEMemoryError::Case::allocationFailed);
  return out;
}

}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Case c) : std::runtime_error(describe(c)), case_(c) {}

std::vector<std::int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
  if (shape.empty()) return {};
  std::vector<std::int64_t> strides(shape.size(), 1);
  const std::int64_t inner = shape.back();
  // The inner extent is rounded up to a multiple of 16: 10 becomes 16, 16 stays 16 and 0 stays 0.
  std::int64_t running = (inner + aneTileSize - 1) / aneTileSize * aneTileSize;
  // Walks from the second-to-last dimension outward; the last stride stays 1. For (2, 3, 10),
  // stride[1] = 16 and running becomes 48, then stride[0] = 48 and running becomes 96.
  for (std::size_t i = shape.size() - 1; i-- > 0;) {
    strides[i] = running;
    running = checkedMultiply(running, shape[i]);
  }
  return strides;
}

std::int64_t ANEMemoryUtils::reservedElements(const std::vector<std::int64_t>& shape) {
  if (shape.empty()) return 0;
  const auto strides = calculateOptimalStrides(shape);
  // The outermost stride times the outermost extent: (2, 3, 10) reserves 48 × 2 = 96 elements. A
  // one-dimensional shape reserves exactly its extent.
  return checkedMultiply(strides[0], shape[0]);
}

std::size_t ANEMemoryUtils::reservedBytes(const std::vector<std::int64_t>& shape, ml::DataType dataType) {
  const std::int64_t bytes =
      checkedMultiply(reservedElements(shape), static_cast<std::int64_t>(getElementSize(dataType)));
  // Rounds up to a multiple of 64 with a minimum of 64, so a zero-size shape still gets a block.
  // Ten 16-bit elements are 20 bytes, which becomes 64.
  const std::int64_t rounded = (bytes + 63) / 64 * 64;
  return static_cast<std::size_t>(rounded < 64 ? 64 : rounded);
}

ml::MultiArray ANEMemoryUtils::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                  ml::DataType dataType, bool zeroClear) {
  // A negative extent is refused before any stride or size arithmetic.
  for (auto d : shape)
    if (d < 0) throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  const auto strides = calculateOptimalStrides(shape);
  const std::size_t bytes = reservedBytes(shape, dataType);
  // aligned_alloc needs a size that is a multiple of the alignment, which reservedBytes
  // guarantees.
  void* raw = std::aligned_alloc(aneAlignment, bytes);
  if (raw == nullptr) throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
  // Owned here until the array has taken it, so a refused array leaks nothing.
  std::unique_ptr<void, decltype(&std::free)> block(raw, &std::free);
  if (zeroClear) std::memset(raw, 0, bytes);
  auto array = ml::MultiArray::wrap(raw, shape, dataType, strides, [](void* p) { std::free(p); });
  // Released only after wrap returned; from then on the array's deleter frees the block.
  block.release();
  return array;
}

std::int64_t ANEMemoryUtils::stridedExtent(const std::vector<std::int64_t>& shape,
                                           const std::vector<std::int64_t>& strides) {
  // Sums (extent − 1) × stride over the dimensions and adds one; missing strides count as 1, and
  // any zero extent gives 0. (2, 3, 10) with (48, 16, 1) gives 48 + 32 + 9 + 1 = 90.
  std::int64_t last = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return 0;
    last += (shape[i] - 1) * (i < strides.size() ? strides[i] : 1);
  }
  return last + 1;
}

ml::MultiArray ANEMemoryUtils::createZeroCopyView(const ml::MultiArray& source, std::int64_t offset,
                                                  const std::vector<std::int64_t>& shape,
                                                  const std::optional<std::vector<std::int64_t>>& strides) {
  // Explicit strides must have one entry per dimension.
  const auto viewStrides = strides ? *strides : calculateOptimalStrides(shape);
  if (viewStrides.size() != shape.size() || offset < 0)
    throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  // An empty source reaches nothing, so only a view that itself reaches nothing passes.
  const std::int64_t sourceExtent = source.isEmpty() ? 0 : stridedExtent(source.shape(), source.strides());
  // A source (2, 3, 10) reaches 90, and a view (3, 10) with strides (16, 1) reaches 42. Offset 48
  // gives exactly 90 and passes, while offset 49 is refused.
  if (offset + stridedExtent(shape, viewStrides) > sourceExtent)
    throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  try {
    return source.view(offset, shape, viewStrides);
  } catch (const ml::MultiArrayError&) {
    throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  }
}

std::size_t ANEMemoryUtils::getElementSize(ml::DataType dataType) {
  switch (dataType) {
    case ml::DataType::Float16:
      return 2;
    case ml::DataType::Float64:
      return 8;
    default:
      // Every other data type is counted as 4 bytes.
      return 4;
  }
}

void ANEMemoryUtils::prefetchForANE(const ml::MultiArray& array) {
  Sonarch::prefetchForANE(array);
}

bool isANEAligned(const ml::MultiArray& array) {
  return reinterpret_cast<std::uintptr_t>(array.data()) % ANEMemoryUtils::aneAlignment == 0;
}

void prefetchForANE(const ml::MultiArray& array) {
  // The volatile locals keep the reads from being dropped; nothing is written.
  [[maybe_unused]] volatile const void* address = array.data();
  [[maybe_unused]] volatile auto type = array.dataType();
  [[maybe_unused]] volatile auto count = array.count();
}

void prefetchToNeuralEngine(const ml::MultiArray& array) {
  // Empty arrays return before any element is read.
  if (array.isEmpty() || array.count() < 1) return;
  [[maybe_unused]] volatile double first = array.getLinear(0);
  [[maybe_unused]] volatile double last = array.getLinear(array.count() - 1);
}

}  // namespace Sonarch

/*
 * Implements the pooled, aligned arrays of one model stage and the strided copy into them.
 * Allocation and views go through ANEMemoryUtils, and its errors are turned into DiarizerError
 * values. The pool is a map from key to array guarded by one mutex, and each pool call holds that
 * lock for its whole check-and-store. optimizedCopy clamps its range, then writes through
 * writeFloatsLogical and pads through zeroFloatsLogical. Both walk the destination's strides
 * through forEachRun, so the padding at the end of each padded row is never touched.
 */
#include "Sonarch/Shared/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

#include "Sonarch/Shared/ANEMemoryUtils.hpp"

namespace Sonarch {
namespace {

// Visits the logical range [start, end) of an array as runs of consecutive elements in memory: one run
// per piece of an innermost row. f(elementOffsetInMemory, logicalIndexOfRunStart, runLength).
template <class F>
void forEachRun(const ml::MultiArray& array, std::int64_t start, std::int64_t end, F&& f) {
  // An empty or reversed range visits nothing.
  if (start >= end) return;
  // Contiguous memory is one run whose memory offset equals its logical index.
  if (array.isContiguous()) {
    f(start, start, end - start);
    return;
  }
  // A shape with no dimensions is treated as rows of one element.
  const std::int64_t row = array.shape().empty() ? 1 : array.shape().back();
  const std::int64_t innerStride = array.strides().empty() ? 1 : array.strides().back();
  // Each run ends at the end of the current row or at `end`, whichever comes first. With rows of
  // 10 and [7, 25), the runs are 7..9 (3), 10..19 (10) and 20..24 (5).
  for (std::int64_t i = start; i < end;) {
    const std::int64_t inRow = row - i % row;
    const std::int64_t n = std::min(inRow, end - i);
    // Only a unit inner stride keeps a row piece consecutive in memory; otherwise every element is
    // its own run of one.
    if (innerStride == 1) {
      f(array.elementOffsetOfLinear(i), i, n);
    } else {
      for (std::int64_t k = 0; k < n; ++k) f(array.elementOffsetOfLinear(i + k), i + k, 1);
    }
    i += n;
  }
}

}  // namespace

void writeFloatsLogical(const ml::MultiArray& array, std::int64_t start, std::span<const float> values) {
  float* base = array.dataAs<float>();
  forEachRun(array, start, start + static_cast<std::int64_t>(values.size()),
             [&](std::int64_t memory, std::int64_t logical, std::int64_t n) {
               // The source slice starts as far into `values` as the run's logical index is past
               // `start`.
               std::memmove(base + memory, values.data() + (logical - start),
                            static_cast<std::size_t>(n) * sizeof(float));
             });
}

void zeroFloatsLogical(const ml::MultiArray& array, std::int64_t start, std::int64_t end) {
  float* base = array.dataAs<float>();
  forEachRun(array, start, end, [&](std::int64_t memory, std::int64_t, std::int64_t n) {
    std::memset(base + memory, 0, static_cast<std::size_t>(n) * sizeof(float));
  });
}

// Any std::exception from allocation, including a rejected shape, is reported as
// memoryAllocationFailed.
ml::MultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                      ml::DataType dataType) const {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (const std::exception&) {
    throw DiarizerError::memoryAllocationFailed();
  }
}

ml::MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                   const std::vector<std::int64_t>& shape,
                                                   ml::DataType dataType) {
  std::lock_guard lock(bufferLock_);
  // A pooled array whose shape or type differs is not returned; it falls through and is replaced
  // below.
  if (auto it = bufferPool_.find(key);
      it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType)
    return it->second;
  // Allocation happens before the store, so a throw leaves the old entry in place.
  auto array = createAlignedArray(shape, dataType);
  bufferPool_[key] = array;
  return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key,
                                                const std::vector<std::int64_t>& shape,
                                                ml::DataType dataType) {
  std::lock_guard lock(bufferLock_);
  auto array = createAlignedArray(shape, dataType);
  bufferPool_[key] = std::move(array);
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
  std::lock_guard lock(bufferLock_);
  return bufferPool_.size();
}

ml::MultiArray ANEMemoryOptimizer::createZeroCopyView(const ml::MultiArray& source,
                                                      const std::vector<std::int64_t>& shape,
                                                      std::int64_t offset) const {
  try {
    return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
  } catch (const ANEMemoryUtils::ANEMemoryError&) {
    throw DiarizerError::invalidArrayBounds();
  }
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, const ml::MultiArray& destination,
                                       std::int64_t offset, bool pad) const {
  // A wrong type or an empty destination returns without writing or throwing.
  if (destination.isEmpty() || destination.dataType() != ml::DataType::Float32) return;
  const std::int64_t count = destination.count();
  // offset == count is accepted and copies and pads nothing.
  if (offset < 0 || offset > count) return;
  // With count 10 and offset 4, a source of 8 copies 6 values into 4..9. A source of 3 copies into
  // 4..6, and `pad` zeroes 7..9.
  const std::int64_t copyCount =
      std::min<std::int64_t>(count - offset, static_cast<std::int64_t>(source.size()));
  writeFloatsLogical(destination, offset, source.first(static_cast<std::size_t>(copyCount)));
  if (pad) zeroFloatsLogical(destination, offset + copyCount, count);
}

}  // namespace Sonarch

#pragma once
// Aligned arrays for one model stage: a pool of reusable arrays under text keys (behind a lock), views
// without copying, and a fast copy of samples into an array. Failures are DiarizerError values.

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Sonarch/Diarizer/Core/DiarizerError.hpp"

namespace Sonarch {

class ANEMemoryOptimizer {
 public:
  static constexpr std::size_t aneAlignment = 64;
  static constexpr std::int64_t aneTileSize = 16;

  ANEMemoryOptimizer() = default;
  virtual ~ANEMemoryOptimizer() = default;
  ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
  ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

  // A new zero-filled aligned array; every failure is DiarizerError::memoryAllocationFailed.
  ml::MultiArray createAlignedArray(const std::vector<std::int64_t>& shape, ml::DataType dataType) const;

  // The array pooled under the key when its shape and type are the ones asked for (with whatever its
  // last user left in it); otherwise a new zero-filled one, stored under the key. A failed allocation
  // leaves the pool as it was.
  ml::MultiArray getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                 ml::DataType dataType);
  // Stores a new zero-filled array under the key, replacing any.
  void initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                              ml::DataType dataType);
  void clearBufferPool();
  std::size_t pooledBufferCount() const;

  // A view of `shape` (padded strides) `offset` elements into the source; DiarizerError::invalidArrayBounds
  // when it would address anything beyond what the source addresses.
  ml::MultiArray createZeroCopyView(const ml::MultiArray& source, const std::vector<std::int64_t>& shape,
                                    std::int64_t offset) const;

  // Copies min(count - offset, source.size()) values into the destination's elements from `offset` on (in
  // logical row-major order, through the destination's strides); with `pad` the elements after them
  // become 0. A destination that is not 32-bit float, or an offset beyond its count, is left untouched.
  void optimizedCopy(std::span<const float> source, const ml::MultiArray& destination, std::int64_t offset,
                     bool pad) const;

 private:
  mutable std::mutex bufferLock_;
  std::map<std::string, ml::MultiArray> bufferPool_;
};

// Writes `values` into the array's logical elements [start, start + values.size()), honouring its strides;
// and sets the logical elements [start, end) to zero. Float32 arrays only.
void writeFloatsLogical(const ml::MultiArray& array, std::int64_t start, std::span<const float> values);
void zeroFloatsLogical(const ml::MultiArray& array, std::int64_t start, std::int64_t end);

}  // namespace Sonarch

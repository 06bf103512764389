#pragma once
// Ready-made aligned arrays by shape and type, handed out last in, first out. The recognizer fills the
// shared cache ahead of use with its fixed input shapes. All operations hold one lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<std::int64_t> shape;
    ml::DataType dataType;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
    friend auto operator<=>(const CacheKey& a, const CacheKey& b) {
      if (auto c = a.shape <=> b.shape; c != 0) return c;
      return static_cast<int>(a.dataType) <=> static_cast<int>(b.dataType);
    }
  };

  explicit MLArrayCache(std::size_t maxCacheSize = 100);

  // A cached array of the key (the last made first), or a new aligned one (not cached). Throws
  // ANEOptimizerError.
  ml::MultiArray getArray(const std::vector<std::int64_t>& shape, ml::DataType dataType);
  // Gives an array back for reuse, up to maxCacheSize arrays per key.
  void returnArray(const ml::MultiArray& array);
  // Makes min(100 / pairs, 5) arrays per pair (none with more than 100 pairs) and stores them under the
  // pair's key, replacing its list; a pair whose allocation fails is logged and skipped.
  void prewarm(const std::vector<std::pair<std::vector<std::int64_t>, ml::DataType>>& shapes);
  // A 16-bit float array of the shape filled with the values (through its strides).
  ml::MultiArray getFloat16Array(const std::vector<std::int64_t>& shape, std::span<const float> values);
  void clear();

  std::size_t cachedCount(const std::vector<std::int64_t>& shape, ml::DataType dataType) const;
  std::size_t maxCacheSize() const { return maxCacheSize_; }

 private:
  mutable std::mutex mutex_;
  std::map<CacheKey, std::vector<ml::MultiArray>> cache_;
  std::size_t maxCacheSize_;
  AppLogger logger_{"MLArrayCache"};
};

// The process-wide cache (maxCacheSize 100), made on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace Sonarch

/*
 * Pools ML arrays keyed by shape and element type so that repeated model inputs reuse buffers.
 * getArray pops a pooled array or makes a fresh aligned one, returnArray pushes an array back
 * under its own shape and type, and prewarm fills keys ahead of use. Every member that touches the
 * map takes mutex_, and the shared instance is a function-local static.
 */
#include "Sonarch/ASR/MLArrayCache.hpp"

#include <algorithm>

#include "Platform/ML/Half.hpp"
#include "Sonarch/ASR/ANEOptimizer.hpp"

namespace Sonarch {

MLArrayCache::MLArrayCache(std::size_t maxCacheSize) : maxCacheSize_(maxCacheSize) {}

ml::MultiArray MLArrayCache::getArray(const std::vector<std::int64_t>& shape, ml::DataType dataType) {
  std::lock_guard lock(mutex_);
  if (auto it = cache_.find({shape, dataType}); it != cache_.end() && !it->second.empty()) {
    // Taken from the back, so the array returned most recently is handed out first; a key whose
    // list is empty counts as a miss.
    auto array = std::move(it->second.back());
    it->second.pop_back();
    return array;
  }
  return ANEOptimizer::createANEAlignedArray(shape, dataType);
}

void MLArrayCache::returnArray(const ml::MultiArray& array) {
  if (array.isEmpty()) return;
  std::lock_guard lock(mutex_);
  // operator[] creates the key's list on the first return; once the list holds maxCacheSize
  // arrays, further returns are dropped.
  auto& list = cache_[{array.shape(), array.dataType()}];
  if (list.size() < maxCacheSize_) list.push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<std::int64_t>, ml::DataType>>& shapes) {
  // The lock is held across every allocation, so getArray and returnArray on other threads wait
  // until prewarming ends.
  std::lock_guard lock(mutex_);
  logger_.info("Pre-warming cache with " + std::to_string(shapes.size()) + " shapes");
  if (shapes.empty()) return;
  // Example: 3 pairs give min(33, 5) = 5 arrays each and 40 pairs give 2. With 150 pairs the count
  // is 0, so each key's list is replaced by an empty one.
  const std::size_t perShape = std::min<std::size_t>(100 / shapes.size(), 5);
  for (const auto& [shape, dataType] : shapes) {
    std::vector<ml::MultiArray> made;
    bool failed = false;
    if (shapes.size() <= 100) {
      for (std::size_t i = 0; i < perShape; ++i) {
        try {
          made.push_back(ANEOptimizer::createANEAlignedArray(shape, dataType));
        } catch (const std::exception& e) {
          logger_.error("Failed to pre-warm shape " + ml::shapeListText(shape) + ": " + e.what());
          failed = true;
          break;
        }
      }
    }
    // A failure keeps the key's earlier list and drops the arrays made before it; otherwise the
    // new list replaces whatever was cached.
    if (!failed) cache_[{shape, dataType}] = std::move(made);
  }
}

ml::MultiArray MLArrayCache::getFloat16Array(const std::vector<std::int64_t>& shape,
                                             std::span<const float> values) {
  auto array = getArray(shape, ml::DataType::Float16);
  auto* data = array.dataAs<std::uint16_t>();
  const std::int64_t n = std::min<std::int64_t>(array.count(), static_cast<std::int64_t>(values.size()));
  // Writes go through elementOffsetOfLinear, so aligned or padded strides are honoured. Values
  // past the array's count are ignored and missing ones are written as 0: a count of 6 with 4
  // values leaves the last two zero.
  for (std::int64_t i = 0; i < array.count(); ++i)
    data[array.elementOffsetOfLinear(i)] = i < n ? ml::floatToHalf(values[static_cast<std::size_t>(i)]) : 0;
  return array;
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const std::vector<std::int64_t>& shape, ml::DataType dataType) const {
  std::lock_guard lock(mutex_);
  const auto it = cache_.find({shape, dataType});
  return it == cache_.end() ? 0 : it->second.size();
}

MLArrayCache& sharedMLArrayCache() {
  // By C++ rules the function-local static is constructed once, even when first calls race.
  static MLArrayCache cache(100);
  return cache;
}

}  // namespace Sonarch

#include "Platform/ML/Onnx/BufferPool.hpp"

#include <cstdlib>
#include <new>

#include "Platform/Foundation/SystemInfo.hpp"

namespace ml::onnx {

BufferPool::~BufferPool() {
  for (auto& [capacity, blocks] : free_)
    for (void* data : blocks) std::free(data);
}

std::shared_ptr<Buffer> BufferPool::allocate(std::size_t bytes) {
  // A block larger than the machine's memory cannot be used: refuse it at once rather than let the system
  // overcommit and end the process when the pages are touched (absurd shapes come from bad models or inputs).
  static const std::uint64_t physicalMemory = foundation::SystemInfo::physicalMemoryBytes();
  if (physicalMemory != 0 && bytes > physicalMemory) throw std::bad_alloc();
  // Round to cache lines for small blocks and to pages for big ones so sizes that differ a little share.
  std::size_t capacity =
      bytes <= 4096 ? std::max<std::size_t>(64, (bytes + 63) / 64 * 64) : (bytes + 4095) / 4096 * 4096;
  {
    std::lock_guard lock(mutex_);
    for (auto it = free_.lower_bound(capacity);
         it != free_.end() && it->first <= capacity + capacity / 2 + 4096; ++it) {
      if (it->second.empty()) continue;
      void* data = it->second.back();
      it->second.pop_back();
      cached_ -= it->first;
      return Buffer::fromPool(data, bytes, it->first, shared_from_this());
    }
  }
  void* data = std::aligned_alloc(64, capacity);
  if (!data) throw std::bad_alloc();
  return Buffer::fromPool(data, bytes, capacity, shared_from_this());
}

void BufferPool::recycle(void* data, std::size_t capacity) {
  {
    std::lock_guard lock(mutex_);
    if (cached_ + capacity <= limit_) {
      free_[capacity].push_back(data);
      cached_ += capacity;
      return;
    }
  }
  std::free(data);
}

std::size_t BufferPool::cachedBytes() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

}  // namespace ml::onnx

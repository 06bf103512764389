#pragma once
// A thread-safe cache of freed tensor blocks, so that runs after the first allocate (and page-fault) almost
// nothing. Blocks are matched by capacity with bounded slack; the cache is capped.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/ML/Onnx/Tensor.hpp"

namespace ml::onnx {

class BufferPool : public Buffer::Recycler, public std::enable_shared_from_this<BufferPool> {
 public:
  explicit BufferPool(std::size_t cacheLimitBytes = std::size_t{512} << 20) : limit_(cacheLimitBytes) {}
  ~BufferPool() override;
  std::shared_ptr<Buffer> allocate(std::size_t bytes);
  void recycle(void* data, std::size_t capacity) override;
  std::size_t cachedBytes() const;

 private:
  mutable std::mutex mutex_;
  // Freed blocks by capacity. Emptied lists stay, so that steady runs free and reuse without allocating.
  std::map<std::size_t, std::vector<void*>> free_;
  std::size_t cached_ = 0;
  std::size_t limit_;
};

}  // namespace ml::onnx

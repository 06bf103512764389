#include "Platform/ML/Onnx/LargePages.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace ml::onnx {

void* allocateLarge(std::size_t bytes, std::size_t alignment) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes < kLargeBytes) {
    const std::size_t a = std::max<std::size_t>(alignment, sizeof(void*));
    return std::aligned_alloc(a, (bytes + a - 1) / a * a);
  }
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (rounded < bytes) return nullptr;  // wrapped around
  void* data = std::aligned_alloc(kHugePage, rounded);
  // Advice only: where huge pages are off or none are free, the memory works as it is.
  static const bool advise = std::getenv("TONWICK_ML_NO_HUGE_PAGES") == nullptr;
  if (data && advise) madvise(data, rounded, MADV_HUGEPAGE);
  return data;
}

void releaseLarge(void* data) {
  std::free(data);
}

}  // namespace ml::onnx

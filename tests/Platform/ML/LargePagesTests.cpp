// Large blocks (weights) come aligned to whole huge pages, small ones as asked, every byte usable, through
// the allocator, the buffers tensors hold and the storage of packed panels.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"
#include "Platform/ML/Onnx/LargePages.hpp"
#include "Platform/ML/Onnx/Tensor.hpp"

using namespace ml::onnx;

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool alignedTo(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

TEST(LargePages, BlocksAreAlignedAndWhollyUsable) {
  // (bytes, alignment asked): small sizes, one byte under and at the large threshold, an odd large size.
  const std::size_t cases[][2] = {{1, 64},
                                  {100, 8},
                                  {4096, 64},
                                  {kLargeBytes - 1, 64},
                                  {kLargeBytes, 64},
                                  {kLargeBytes + 12345, 32},
                                  {3 * kHugePage + 1, 4096}};
  for (const auto& c : cases) {
    const std::size_t bytes = c[0], alignment = c[1];
    const std::string what = std::to_string(bytes) + " bytes aligned to " + std::to_string(alignment);
    auto* p = static_cast<unsigned char*>(allocateLarge(bytes, alignment));
    ASSERT_NE(p, nullptr) << what;
    EXPECT_TRUE(alignedTo(p, alignment)) << what;
    EXPECT_TRUE(bytes < kLargeBytes || alignedTo(p, kHugePage)) << what;
    std::memset(p, 0xA5, bytes);
    EXPECT_EQ(p[0], 0xA5) << what;
    EXPECT_EQ(p[bytes - 1], 0xA5) << what;
    releaseLarge(p);
  }
}

TEST(LargePages, TensorsAndPackedPanelsUseThem) {
  const auto small = Buffer::allocate(1000);
  EXPECT_TRUE(alignedTo(small->data(), 64));
  const auto large = Buffer::allocate(kLargeBytes + 7);
  EXPECT_TRUE(alignedTo(large->data(), kHugePage));
  EXPECT_EQ(large->bytes(), kLargeBytes + 7);
  std::memset(large->data(), 1, large->bytes());

  kernels::PanelVector<std::uint16_t> panels(kLargeBytes / 2 + 3, 7);
  EXPECT_TRUE(alignedTo(panels.data(), kHugePage));
  EXPECT_EQ(panels.back(), 7);
  kernels::PanelVector<float> few(5, 1.0f);
  EXPECT_TRUE(alignedTo(few.data(), 64));
}

}  // namespace

#include <gtest/gtest.h>

#include <random>

#include "Platform/Foundation/Deflate.hpp"

using foundation::Deflate;

TEST(Deflate, RawStreamsRoundTripAndCarryNoZlibWrapper) {
  std::vector<std::uint8_t> repetitive(4000, 'a');
  std::vector<std::uint8_t> random(4000);
  std::mt19937 rng(7);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  for (const auto* input : {&repetitive, &random}) {
    auto packed = Deflate::compress(*input);
    EXPECT_EQ(Deflate::decompress(packed), *input);
  }
  auto packed = Deflate::compress(repetitive);
  EXPECT_LT(packed.size(), 40u);
  // A zlib stream would start with 0x78; a raw stream of a final fixed-Huffman block starts with 0x4B.
  EXPECT_NE(packed[0], 0x78);
  // Empty input still yields one (tiny) final block.
  auto empty = Deflate::compress({});
  EXPECT_FALSE(empty.empty());
  EXPECT_TRUE(Deflate::decompress(empty).empty());
}

TEST(Deflate, CorruptOrTruncatedInputIsAnError) {
  auto packed = Deflate::compress(std::vector<std::uint8_t>(1000, 'x'));
  std::vector<std::uint8_t> truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  EXPECT_THROW(Deflate::decompress(truncated), foundation::DeflateError);
  EXPECT_THROW(Deflate::decompress(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}), foundation::DeflateError);
}

/*
 * These tests check that SampleConverter turns raw sample blocks into a float buffer.
 * Non-interleaved input supplies one block per channel, and interleaved input supplies one block
 * holding every channel, in float32, float64, int16 or int32. They also check that convert refuses
 * input when a block is too short for the frame count, when the channel count differs from the
 * target's, or when the frames would run past the target's end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Capture/SampleConverter.hpp"

using capture::SampleConverter;

namespace {

// Views the first count elements of v as raw bytes; the span borrows v's storage, so v must
// outlive every use of it.
template <typename T>
std::span<const std::byte> bytes(const std::vector<T>& v, std::size_t count) {
  return {reinterpret_cast<const std::byte*>(v.data()), count * sizeof(T)};
}

}  // namespace

TEST(SampleConverter, ReadsEachNonInterleavedChannelFromItsOwnBlock) {
  // Two separate blocks, not one after another in memory: each channel comes from its own block.
  std::vector<float> left = {0.1f, 0.2f, 0.3f}, right = {-0.1f, -0.2f, -0.3f};
  std::span<const std::byte> blocks[] = {bytes(left, 3), bytes(right, 3)};
  auto buffer = SampleConverter::makeStandardBuffer(blocks, audio::Format(48000, 2), 3);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->frameLength(), 3u);
  EXPECT_FLOAT_EQ(buffer->floatChannel(0)[2], 0.3f);
  EXPECT_FLOAT_EQ(buffer->floatChannel(1)[0], -0.1f);
}

TEST(SampleConverter, DeinterleavesAndScalesEveryCommonLayout) {
  // Three interleaved channels in each sample type; the third channel must not be dropped.
  std::vector<float> f32 = {0.5f, -0.5f, 0.25f, 1.0f, -1.0f, 0.0f};
  std::vector<double> f64 = {0.5, -0.5, 0.25, 1.0, -1.0, 0.0};
  // 16384 is half of the int16 range, so frame 0 should read back as 0.5, -0.5 and 0.25 within
  // 1e-4; 32767 and -32768 are the extremes, expected as 1.0 and -1.0.
  std::vector<std::int16_t> i16 = {16384, -16384, 8192, 32767, -32768, 0};
  // Same scaling for int32: 1 << 30 is half of 2^31, and the last three values are the extremes
  // and zero.
  std::vector<std::int32_t> i32 = {1 << 30, -(1 << 30), 1 << 29, 2147483647, -2147483647 - 1, 0};
  struct Case {
    audio::CommonFormat format;
    std::span<const std::byte> data;
  } cases[] = {{audio::CommonFormat::float32, bytes(f32, 6)},
               {audio::CommonFormat::float64, bytes(f64, 6)},
               {audio::CommonFormat::int16, bytes(i16, 6)},
               {audio::CommonFormat::int32, bytes(i32, 6)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(audio::commonFormatName(c.format)));
    std::span<const std::byte> blocks[] = {c.data};
    // Three channels, two frames: the six values split as frame 0 = (0.5, -0.5, 0.25) and frame 1
    // = (1, -1, 0).
    auto buffer = SampleConverter::makeStandardBuffer(blocks, audio::Format(44100, 3, c.format, true), 2);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->sampleRate(), 44100);
    EXPECT_NEAR(buffer->floatChannel(0)[0], 0.5, 1e-4);
    EXPECT_NEAR(buffer->floatChannel(1)[0], -0.5, 1e-4);
    EXPECT_NEAR(buffer->floatChannel(2)[0], 0.25, 1e-4);
    EXPECT_NEAR(buffer->floatChannel(0)[1], 1.0, 1e-4);
    EXPECT_NEAR(buffer->floatChannel(1)[1], -1.0, 1e-4);
  }
}

TEST(SampleConverter, RefusesBlocksShorterThanTheFramesClaim) {
  std::vector<float> data(8, 0.5f);
  // A stereo target with room for 16 frames, shared by every convert call below.
  audio::PCMBuffer target(audio::Format::standard(48000, 2), 16);
  target.silence();
  // Interleaved: 5 stereo frames need 10 samples, the block has 8.
  std::span<const std::byte> one[] = {bytes(data, 8)};
  EXPECT_FALSE(SampleConverter::convert(one, audio::Format(48000, 2, audio::CommonFormat::float32, true), 5,
                                        target, 0));
  // Non-interleaved: the second channel's block is missing, then too short.
  EXPECT_FALSE(SampleConverter::convert(one, audio::Format(48000, 2), 4, target, 0));
  std::span<const std::byte> two[] = {bytes(data, 8), bytes(data, 3)};
  // The second block holds 3 samples where 4 frames need 4.
  EXPECT_FALSE(SampleConverter::convert(two, audio::Format(48000, 2), 4, target, 0));
  // Channel count differs from the target's, or no room left in it.
  std::span<const std::byte> three[] = {bytes(data, 8), bytes(data, 8), bytes(data, 8)};
  // Three blocks match the three-channel format, but the target is stereo, so the call still
  // fails.
  EXPECT_FALSE(SampleConverter::convert(three, audio::Format(48000, 3), 4, target, 0));
  std::span<const std::byte> ok[] = {bytes(data, 8), bytes(data, 8)};
  // Starting at frame 10, 8 more frames would reach 18, past the 16 the target holds; starting at
  // 8 they end exactly at 16.
  EXPECT_FALSE(SampleConverter::convert(ok, audio::Format(48000, 2), 8, target, 10));
  EXPECT_TRUE(SampleConverter::convert(ok, audio::Format(48000, 2), 8, target, 8));
}

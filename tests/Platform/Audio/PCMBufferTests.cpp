/*
 * Checks Format's equality, validity, text form and frame size, and PCMBuffer's memory layout.
 * Planar channels are separate blocks spaced by capacity, while interleaved channels share one
 * block with a stride. Appending clips to capacity and logs why, and mismatched or short sources
 * are refused. Log output is captured through a scoped sink.
 */
#include <gtest/gtest.h>

#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Foundation/Logging.hpp"

using audio::CommonFormat;
using audio::Format;
using audio::PCMBuffer;

TEST(Format, EqualityValidityAndDescription) {
  const Format a = Format::standard(48000, 2);
  EXPECT_TRUE(a.isValid());
  EXPECT_TRUE(a.isStandard());
  EXPECT_EQ(a, Format(48000, 2, CommonFormat::float32, false));
  EXPECT_NE(a, Format(44100, 2));
  EXPECT_NE(a, Format(48000, 1));
  EXPECT_NE(a, Format(48000, 2, CommonFormat::int16));
  EXPECT_NE(a, Format(48000, 2, CommonFormat::float32, true));
  EXPECT_EQ(a.description(), "48000.0 Hz, 2 ch, float32, non-interleaved");
  EXPECT_EQ(Format(16000, 1, CommonFormat::int16, true).description(),
            "16000.0 Hz, 1 ch, int16, interleaved");
  EXPECT_FALSE(Format().isValid());
  EXPECT_FALSE(Format(0, 2).isValid());
  EXPECT_FALSE(Format(48000, 0).isValid());
  // Interleaved, a frame holds both channels (2 × 2 bytes = 4); planar, `bytesPerFrame` counts one
  // channel's sample (2 bytes).
  EXPECT_EQ(Format(48000, 2, CommonFormat::int16, true).bytesPerFrame(), 4u);
  EXPECT_EQ(Format(48000, 2, CommonFormat::int16, false).bytesPerFrame(), 2u);
}

TEST(PCMBuffer, PlanarChannelsAreSeparateBlocks) {
  PCMBuffer buffer(Format::standard(48000, 2), 4);
  EXPECT_EQ(buffer.frameLength(), 0u);
  buffer.setFrameLength(3);
  float* left = buffer.floatChannelData(0);
  float* right = buffer.floatChannelData(1);
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(right - left, 4);  // channel blocks are capacity apart
  for (int i = 0; i < 3; ++i) {
    left[i] = float(i);
    right[i] = float(-i);
  }
  // The span's length follows the frame length of 3, not the capacity of 4.
  EXPECT_EQ(buffer.floatChannel(1).size(), 3u);
  EXPECT_EQ(buffer.floatChannel(1)[2], -2.0f);
  EXPECT_EQ(buffer.floatChannelData(2), nullptr);
  EXPECT_EQ(buffer.int16ChannelData(0), nullptr);
  EXPECT_THROW(buffer.setFrameLength(5), std::out_of_range);
  EXPECT_DOUBLE_EQ(buffer.duration(), 3.0 / 48000);
  EXPECT_THROW(PCMBuffer(Format(0, 2), 4), std::invalid_argument);
}

TEST(PCMBuffer, InterleavedChannelsShareOneBlock) {
  PCMBuffer buffer(Format(44100, 2, CommonFormat::float32, true), 3);
  buffer.setFrameLength(3);
  EXPECT_EQ(buffer.stride(), 2u);
  EXPECT_EQ(buffer.floatChannelData(1) - buffer.floatChannelData(0), 1);
  // The span view is empty for interleaved data, since the channel's samples are not contiguous.
  EXPECT_TRUE(buffer.floatChannel(0).empty());
  PCMBuffer ints(Format(44100, 1, CommonFormat::int16, true), 2);
  EXPECT_NE(ints.int16ChannelData(0), nullptr);
  EXPECT_EQ(ints.floatChannelData(0), nullptr);
}

TEST(PCMBuffer, AppendCopiesEveryChannelAndClipsToCapacity) {
  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(sink);
  PCMBuffer source(Format::standard(16000, 2), 8);
  source.setFrameLength(8);
  for (int i = 0; i < 8; ++i) {
    source.floatChannelData(0)[i] = float(i);
    source.floatChannelData(1)[i] = float(100 + i);
  }
  PCMBuffer dest(Format::standard(16000, 2), 5);
  // Appends source frames 2–4. The next append asks for 4 frames into the 2 left of capacity 5, so
  // only frames 0 and 1 land, giving 2, 3, 4, 0, 1.
  ASSERT_TRUE(dest.appendContents(source, 2, 3));
  ASSERT_TRUE(dest.appendContents(source, 0, 4));  // only 2 fit
  EXPECT_TRUE(sink->contains("Insufficient space in buffer, reducing frame count to fit"));
  ASSERT_EQ(dest.frameLength(), 5u);
  const float left[] = {2, 3, 4, 0, 1};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(dest.floatChannelData(0)[i], left[i]);
    EXPECT_EQ(dest.floatChannelData(1)[i], 100 + left[i]);
  }

  PCMBuffer other(Format::standard(8000, 2), 8);
  EXPECT_FALSE(other.appendContents(source, 0, 1));
  EXPECT_TRUE(sink->contains("Format mismatch"));
  // Frames 6–8 are asked for, but the source holds 8 frames (0–7), so the append fails and logs an
  // error.
  EXPECT_FALSE(PCMBuffer(Format::standard(16000, 2), 8).appendContents(source, 6, 3));
  EXPECT_TRUE(sink->contains("Insufficient audio in buffer", foundation::LogLevel::error));

  // Takes frames 6 and 7, so the right channel's second sample is 100 + 7.
  PCMBuffer part = source.slice(6, 2);
  EXPECT_EQ(part.frameLength(), 2u);
  EXPECT_EQ(part.floatChannelData(1)[1], 107.0f);
}

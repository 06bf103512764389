#include <gtest/gtest.h>

#include <cmath>

#include "Tonwick/Managers/BufferConformer.hpp"
#include "tests/support/SignalAnalysis.hpp"

using testsupport::SignalAnalysis;
using Tonwick::BufferConformer;

namespace {

// One sine per channel: channel c at 300 * (c + 1) Hz with peak 0.5.
audio::PCMBuffer tones(double rate, std::uint32_t channels, std::uint32_t frames, std::uint32_t offset = 0) {
  audio::PCMBuffer b(audio::Format::standard(rate, channels), frames);
  b.setFrameLength(frames);
  for (std::uint32_t c = 0; c < channels; ++c)
    for (std::uint32_t f = 0; f < frames; ++f)
      b.floatChannelData(c)[f] = 0.5f * std::sin(2 * M_PI * 300.0 * (c + 1) * (f + offset) / rate);
  return b;
}

}  // namespace

TEST(BufferConformer, MapsChannelsToTheFile) {
  struct Case {
    std::uint32_t in, out;
    // Expected amplitude of 300 Hz and 600 Hz on output channel 0 and the last channel.
    double first300, first600, last300, last600;
  } cases[] = {
      {1, 2, 0.5, 0, 0.5, 0},          // mono is copied to both sides
      {2, 1, 0.25, 0.25, 0.25, 0.25},  // stereo is averaged
      {4, 2, 0.5, 0, 0, 0.5},          // extra channels are dropped
      {2, 2, 0.5, 0, 0, 0.5},          // already right: unchanged
  };
  for (const auto& c : cases) {
    BufferConformer conformer(audio::Format::standard(48000, c.out));
    auto out = conformer.conform(tones(48000, c.in, 4800));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->channelCount(), c.out);
    EXPECT_EQ(out->frameLength(), 4800u);
    auto amp = [&](std::uint32_t ch, double hz) {
      return SignalAnalysis::toneAmplitude(out->floatChannel(ch), 48000, hz);
    };
    EXPECT_NEAR(amp(0, 300), c.first300, 0.02) << c.in << "->" << c.out;
    EXPECT_NEAR(amp(0, 600), c.first600, 0.02) << c.in << "->" << c.out;
    EXPECT_NEAR(amp(c.out - 1, 300), c.last300, 0.02) << c.in << "->" << c.out;
    EXPECT_NEAR(amp(c.out - 1, 600), c.last600, 0.02) << c.in << "->" << c.out;
  }
}

TEST(BufferConformer, ConvertsTheRateAcrossBuffersWithoutChangingPitch) {
  // A 16 kHz mono device into a 48 kHz stereo file: three times the frames, the tone where it was.
  BufferConformer conformer(audio::Format::standard(48000, 2));
  std::vector<float> left;
  std::uint32_t offset = 0;
  for (int i = 0; i < 20; ++i) {
    auto out = conformer.conform(tones(16000, 1, 800, offset));
    offset += 800;
    ASSERT_TRUE(out);
    EXPECT_EQ(out->format(), audio::Format::standard(48000, 2));
    auto ch = out->floatChannel(0);
    left.insert(left.end(), ch.begin(), ch.end());
  }
  // One second in; all but the resampler's delay (some tens of milliseconds) comes out.
  EXPECT_GT(left.size(), 46000u);
  EXPECT_LE(left.size(), 48000u);
  auto steady = std::span<const float>(left).subspan(4800);
  EXPECT_NEAR(SignalAnalysis::toneAmplitude(steady, 48000, 300), 0.5, 0.02);
  EXPECT_LT(SignalAnalysis::toneAmplitude(steady, 48000, 900), 0.01);  // the pitch a 3x speed-up would give
}

TEST(BufferConformer, RefusesWhatItCannotRead) {
  BufferConformer conformer(audio::Format::standard(48000, 2));
  audio::PCMBuffer ints(audio::Format(48000, 2, audio::CommonFormat::int16, true), 16);
  ints.setFrameLength(16);
  EXPECT_FALSE(conformer.conform(ints));
}

/*
 * Tests for two pieces of audio code: the level meter that turns a buffer into left and right
 * readings on a 0 to 1 scale, and the capture code's gain limiter and mono-to-stereo widening.
 * makeBuffer builds the float buffers that both sets of tests use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Tonwick/Services/Audio/DeviceAudioCapture.hpp"
#include "Tonwick/Services/Audio/LevelMeter.hpp"

using namespace Tonwick;

namespace {

// Every channel must have the length of the first, and at least one channel must be given.
audio::PCMBuffer makeBuffer(std::vector<std::vector<float>> channels, double rate = 48000) {
  audio::PCMBuffer b(audio::Format::standard(rate, static_cast<std::uint32_t>(channels.size())),
                     static_cast<std::uint32_t>(channels[0].size()));
  // Without this the buffer counts as empty and reads as zero levels, as the test of the empty
  // buffer shows.
  b.setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
  for (std::size_t c = 0; c < channels.size(); ++c) {
    std::copy(channels[c].begin(), channels[c].end(), b.floatChannelData(static_cast<std::uint32_t>(c)));
  }
  return b;
}

}  // namespace

TEST(LevelMeter, FollowsTheMeteringRule) {
  struct Case {
    const char* name;
    float sample;  // constant magnitude, alternating sign: its RMS
    float expected;
  } cases[] = {{"full scale", 1.0f, 1.0f},   {"silence", 0.0f, 0.0f},      {"-60 dB", 0.001f, 0.0f},
               {"below floor", 1e-6f, 0.0f}, {"-30 dB", 0.0316228f, 0.5f}, {"rms 0.1", 0.1f, 40.0f / 60.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> square(512);
    // Alternating the sign keeps the RMS equal to the magnitude.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i % 2 ? -1.0f : 1.0f) * c.sample;
    auto levels = LevelMeter::calculateLevels(makeBuffer({square, std::vector<float>(512, 0.0f)}));
    EXPECT_NEAR(levels.left, c.expected, 1e-4);
    EXPECT_EQ(levels.right, 0.0f);
  }
}

TEST(LevelMeter, MonoReadsChannelZeroTwiceAndEmptyReadsZero) {
  auto mono = LevelMeter::calculateLevels(makeBuffer({std::vector<float>(100, 0.1f)}));
  EXPECT_NEAR(mono.left, 40.0f / 60.0f, 1e-4);
  EXPECT_EQ(mono.right, mono.left);
  audio::PCMBuffer empty(audio::Format::standard(48000, 2), 16);
  EXPECT_EQ(LevelMeter::calculateLevels(empty), AudioLevels{});
  // A buffer of 16-bit integers reads as zero levels even when it has frames.
  audio::PCMBuffer integers(audio::Format(48000, 2, audio::CommonFormat::int16, false), 16);
  integers.setFrameLength(16);
  EXPECT_EQ(LevelMeter::calculateLevels(integers), AudioLevels{});
}

TEST(DeviceAudioCapture, GainBendsSoftlyAboveSevenTenths) {
  struct Case {
    float gain, in, out;
  } cases[] = {{2.0f, 0.3f, 0.6f},
               {2.0f, 0.5f, 0.7f + 0.3f * std::tanh(1.0f)},
               {2.0f, -0.5f, -(0.7f + 0.3f * std::tanh(1.0f))},
               {4.0f, 1.0f, 0.7f + 0.3f * std::tanh(11.0f)},
               {1.0f, 0.9f, 0.9f},
               {0.5f, 0.9f, 0.9f}};
  for (const auto& c : cases) {
    float s = c.in;
    DeviceAudioCapture::applyGainWithLimiter({&s, 1}, c.gain);
    EXPECT_NEAR(s, c.out, 1e-5) << "gain " << c.gain << " sample " << c.in;
    EXPECT_LE(std::fabs(s), 1.0f);
  }
}

TEST(DeviceAudioCapture, WidensOnlyMonoBuffers) {
  auto stereo = DeviceAudioCapture::expandMonoToStereo(makeBuffer({{0.1f, 0.2f, 0.3f}}, 44100));
  ASSERT_EQ(stereo.channelCount(), 2u);
  EXPECT_EQ(stereo.sampleRate(), 44100);
  EXPECT_EQ(stereo.frameLength(), 3u);
  EXPECT_FLOAT_EQ(stereo.floatChannel(1)[2], 0.3f);
  EXPECT_FLOAT_EQ(stereo.floatChannel(0)[1], 0.2f);
  // A buffer that already has two channels comes back as it was.
  auto two = DeviceAudioCapture::expandMonoToStereo(makeBuffer({{0.1f}, {0.5f}}));
  EXPECT_FLOAT_EQ(two.floatChannel(1)[0], 0.5f);
}

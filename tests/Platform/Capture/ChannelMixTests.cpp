// How a source's own channels become the mono or stereo a recording asks for (the same on every server).

#include <gtest/gtest.h>
#include <pulse/channelmap.h>

#include "Platform/Capture/RecordStream.hpp"

namespace {

using capture::RecordStream;

// One case pairs a source's channel positions and the number of channels asked for with the
// expected weights. The weights have one row per asked channel and one column per source channel,
// so a case holds asked × positions.size() weights: 5.1 into stereo is 2 × 6 = 12.
struct MixCase {
  const char* name;
  std::vector<int> positions;
  std::uint32_t asked;
  std::vector<float> weights;  // asked × server, row-major
};

TEST(ChannelMix, SourceChannelsBecomeTheAskedOnes) {
  const int L = PA_CHANNEL_POSITION_FRONT_LEFT, R = PA_CHANNEL_POSITION_FRONT_RIGHT,
            C = PA_CHANNEL_POSITION_FRONT_CENTER, M = PA_CHANNEL_POSITION_MONO, LFE = PA_CHANNEL_POSITION_LFE,
            RL = PA_CHANNEL_POSITION_REAR_LEFT, RR = PA_CHANNEL_POSITION_REAR_RIGHT;
  // These are the equal shares used when one output channel averages three or six source channels.
  const float third = 1.0f / 3.0f, sixth = 1.0f / 6.0f;
  // In the 5.1-to-stereo row for left, L, C, LFE and RL each get 0.25, and R and RR get 0. The row
  // for right mirrors this. With C, M and LFE there is no side channel, so each stereo row
  // averages all three.
  const MixCase cases[] = {
      {"stereo into mono is the average, not the louder -3 dB sum", {L, R}, 1, {0.5f, 0.5f}},
      {"mono into stereo is copied to both sides", {M}, 2, {1.0f, 1.0f}},
      {"5.1 into mono averages every channel",
       {L, R, C, LFE, RL, RR},
       1,
       {sixth, sixth, sixth, sixth, sixth, sixth}},
      {"5.1 into stereo: each side with the centre and bass",
       {L, R, C, LFE, RL, RR},
       2,
       {0.25f, 0, 0.25f, 0.25f, 0.25f, 0, 0, 0.25f, 0.25f, 0.25f, 0, 0.25f}},
      {"three channels without sides into stereo",
       {C, M, LFE},
       2,
       {third, third, third, third, third, third}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto weights = RecordStream::channelMix(c.positions, c.asked);
    // The size is checked first so that the indexed comparison below never reads past either
    // vector.
    ASSERT_EQ(weights.size(), c.weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i)
      EXPECT_FLOAT_EQ(weights[i], c.weights[i]) << "weight " << i;
  }
}

}  // namespace

/*
 * Checks that ApplicationStreamMixer sums buffers pushed per stream id into 1024-frame blocks.
 * push returns only blocks that every stream has covered, and a stream far behind the others
 * counts as silent. A removed stream's queued frames still reach the mix and end in flush.
 */
#include <gtest/gtest.h>

#include "Tonwick/Services/Audio/ApplicationStreamMixer.hpp"

using namespace Tonwick;

namespace {

// Left holds value and right holds -value, so a correct sum shows up mirrored in sign across the
// two channels.
audio::PCMBuffer constant(std::uint32_t frames, float value) {
  audio::PCMBuffer b(audio::Format::standard(48000, 2), frames);
  b.setFrameLength(frames);
  std::fill_n(b.floatChannelData(0), frames, value);
  std::fill_n(b.floatChannelData(1), frames, -value);
  return b;
}

}  // namespace

TEST(ApplicationStreamMixer, SumsStreamsBlockByBlock) {
  ApplicationStreamMixer mixer(48000, 2, 1024, 4096);
  mixer.addStream(1);
  mixer.addStream(2);
  EXPECT_TRUE(mixer.push(1, constant(1024, 0.25f)).empty());  // waits for the other stream
  // Only the first 1024 frames are covered by both streams, so 0.25 + 0.5 gives one block of 0.75
  // and stream 2's second 1024 frames wait.
  auto blocks = mixer.push(2, constant(2048, 0.5f));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FLOAT_EQ(blocks[0].floatChannel(0)[100], 0.75f);
  EXPECT_FLOAT_EQ(blocks[0].floatChannel(1)[100], -0.75f);
  EXPECT_EQ(blocks[0].frameLength(), 1024u);
}

TEST(ApplicationStreamMixer, APausedStreamIsSilenceOnceTheOthersAreFarAhead) {
  ApplicationStreamMixer mixer(48000, 2, 1024, 4096);
  mixer.addStream(1);
  mixer.addStream(2);
  EXPECT_TRUE(mixer.push(1, constant(4096, 0.25f)).empty());
  auto blocks = mixer.push(1, constant(1024, 0.25f));  // 5120 waiting: the paused stream reads as silence
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FLOAT_EQ(blocks[0].floatChannel(0)[0], 0.25f);
}

TEST(ApplicationStreamMixer, ARemovedStreamIsDrainedAndNoLongerAwaited) {
  ApplicationStreamMixer mixer(48000, 2, 1024, 4096);
  mixer.addStream(1);
  mixer.addStream(2);
  mixer.push(2, constant(1500, 0.5f));
  mixer.removeStream(2);
  EXPECT_EQ(mixer.streamCount(), 1u);
  auto blocks = mixer.push(1, constant(1024, 0.25f));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FLOAT_EQ(blocks[0].floatChannel(0)[0], 0.75f);
  auto rest = mixer.flush();  // 476 frames of the removed stream
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->frameLength(), 476u);
  EXPECT_FLOAT_EQ(rest->floatChannel(0)[0], 0.5f);
  EXPECT_FALSE(mixer.flush());
}

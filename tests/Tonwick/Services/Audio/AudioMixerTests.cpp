/*
 * Drives AudioMixer on the test thread, or from two threads at once, and inspects each mixed block
 * that a MixRecorder delegate records. Source frames clock the mix: each mixFrameCount (1024)
 * waiting source frames make one block. A block goes out without the microphone when fewer than
 * 1024 microphone frames wait. The microphone clocks blocks itself only once the source lags by
 * more than maxSourceLagFrames. The cases cover block counts, volumes with soft clipping, rate
 * conversion, ordering under concurrency and the bounded microphone ring.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "Tonwick/Services/Audio/AudioMixer.hpp"
#include "tests/support/SignalAnalysis.hpp"

using namespace Tonwick;
using testsupport::SignalAnalysis;

namespace {

// Copies each mixed buffer into blocks, one vector per channel, and keeps every level report; its
// mutex matters for the concurrent test, where both feeding threads can deliver.
class MixRecorder : public AudioMixerDelegate {
 public:
  void audioMixerDidProduceMixedBuffer(const audio::PCMBuffer& buffer, const AudioTime&) override {
    std::lock_guard lock(mutex);
    blocks.emplace_back();
    for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) {
      auto s = buffer.floatChannel(c);
      blocks.back().emplace_back(s.begin(), s.end());
    }
    // A 200 µs hold inside each delivery widens the window in which the other thread enters the
    // mixer.
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  void audioMixerDidUpdateLevels(AudioLevels source, AudioLevels microphone) override {
    std::lock_guard lock(mutex);
    sourceLevels.push_back(source);
    micLevels.push_back(microphone);
  }
  void audioMixerDidFail(std::exception_ptr) override {}

  // Joins channel c across blocks in arrival order without locking, so it is called only after
  // feeding is over.
  std::vector<float> channel(std::uint32_t c) {
    std::vector<float> all;
    for (const auto& b : blocks) all.insert(all.end(), b[c].begin(), b[c].end());
    return all;
  }

  std::mutex mutex;
  bool slow = false;
  std::vector<std::vector<std::vector<float>>> blocks;
  std::vector<AudioLevels> sourceLevels, micLevels;
};

// One channel per entry of values, each filled with that constant; a single entry makes a mono
// buffer.
audio::PCMBuffer constant(std::uint32_t frames, std::vector<float> values, double rate = 48000) {
  audio::PCMBuffer b(audio::Format::standard(rate, static_cast<std::uint32_t>(values.size())), frames);
  b.setFrameLength(frames);
  for (std::uint32_t c = 0; c < values.size(); ++c) std::fill_n(b.floatChannelData(c), frames, values[c]);
  return b;
}

// phase carries the frame count across calls, so consecutive buffers continue one sine with no
// jump at their joins.
audio::PCMBuffer sine(std::uint32_t frames, double frequency, double amplitude, double rate,
                      std::uint32_t channels, std::uint64_t& phase) {
  audio::PCMBuffer b(audio::Format::standard(rate, channels), frames);
  b.setFrameLength(frames);
  for (std::uint32_t f = 0; f < frames; ++f, ++phase) {
    float v =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * double(phase) / rate));
    for (std::uint32_t c = 0; c < channels; ++c) b.floatChannelData(c)[f] = v;
  }
  return b;
}

struct MixerTest : ::testing::Test {
  std::shared_ptr<MixRecorder> recorder = std::make_shared<MixRecorder>();
  AudioMixer mixer{48000, 2};
  void SetUp() override { mixer.delegate = recorder; }
};

}  // namespace

TEST_F(MixerTest, ProducesBlocksOnceTheSourceHoldsEnoughFrames) {
  mixer.receiveSourceBuffer(constant(1000, {0.1f, 0.1f}), {});
  EXPECT_TRUE(recorder->blocks.empty());
  mixer.receiveMicrophoneBuffer(constant(1000, {0.1f, 0.1f}), {});
  EXPECT_TRUE(recorder->blocks.empty());  // the source clocks the mix
  // 1000 + 100 = 1100 source frames make one block and leave 76.
  mixer.receiveSourceBuffer(constant(100, {0.1f, 0.1f}), {});
  ASSERT_EQ(recorder->blocks.size(), 1u);
  EXPECT_EQ(recorder->blocks[0][0].size(), AudioMixer::mixFrameCount);
  EXPECT_EQ(mixer.sourceFramesWaiting(), 76);
  EXPECT_EQ(recorder->sourceLevels.size(), 1u);

  // Every due block, not one per buffer.
  mixer.receiveSourceBuffer(constant(4096, {0.1f, 0.1f}), {});
  // 76 + 4096 = 4172 waiting frames yield four more blocks and leave 76 again.
  EXPECT_EQ(recorder->blocks.size(), 5u);
  EXPECT_EQ(mixer.sourceFramesWaiting(), 76 + 4096 - 4 * 1024);
}

TEST_F(MixerTest, MixesAtTheVolumesAndClipsSoftly) {
  // Expected sums are source × sourceVolume + mic × micVolume. 0.8 + 0.35 = 1.15 exceeds 1 and
  // becomes tanh(1.15), while 0.85 and 0.2 + 0.2 = 0.4 pass unchanged, so these sums below full
  // scale are left untouched.
  struct Case {
    float source, mic, sourceVolume, micVolume, expected;
  } cases[] = {{0.8f, 0.5f, 1.0f, 0.7f, std::tanh(1.15f)},
               {0.5f, 0.5f, 1.0f, 0.7f, 0.85f},
               {-0.8f, -0.5f, 1.0f, 0.7f, -std::tanh(1.15f)},
               {0.4f, 0.2f, 0.5f, 1.0f, 0.4f}};
  for (const auto& c : cases) {
    recorder->blocks.clear();
    // reset clears frames left by the previous case, so one 1024-frame source buffer makes exactly
    // one block.
    mixer.reset();
    mixer.setSourceVolume(c.sourceVolume);
    mixer.setMicrophoneVolume(c.micVolume);
    mixer.receiveMicrophoneBuffer(constant(1024, {c.mic}), {});  // one channel fills both
    mixer.receiveSourceBuffer(constant(1024, {c.source, c.source}), {});
    ASSERT_EQ(recorder->blocks.size(), 1u);
    EXPECT_NEAR(recorder->blocks[0][0][10], c.expected, 1e-5);
    EXPECT_NEAR(recorder->blocks[0][1][1000], c.expected, 1e-5);
  }
}

TEST_F(MixerTest, ShortMicrophoneWaitsAndTheSourceIsNotClippedAlone) {
  // 0.8 at volume 1.5 is 1.2, and the block goes out at 1.2 because the 500 microphone frames are
  // short of a block and stay waiting.
  mixer.setSourceVolume(1.5f);
  mixer.receiveMicrophoneBuffer(constant(500, {0.5f, 0.5f}), {});
  mixer.receiveSourceBuffer(constant(1024, {0.8f, -0.8f}), {});
  ASSERT_EQ(recorder->blocks.size(), 1u);
  EXPECT_FLOAT_EQ(recorder->blocks[0][0][0], 1.2f);
  EXPECT_FLOAT_EQ(recorder->blocks[0][1][0], -1.2f);
  EXPECT_EQ(mixer.microphoneFramesWaiting(), 500);

  mixer.reset();
  EXPECT_EQ(mixer.microphoneFramesWaiting(), 0);
  mixer.receiveSourceBuffer(constant(1000, {0.1f, 0.1f}), {});
  EXPECT_EQ(recorder->blocks.size(), 1u);  // after a reset a block needs 1024 new source frames
}

TEST_F(MixerTest, ConvertsAMicrophoneAtAnotherRate) {
  mixer.setMicrophoneVolume(1.0f);
  mixer.configureMicrophoneFormat(audio::Format::standard(44100, 1));
  std::uint64_t micPhase = 0;
  for (int i = 0; i < 20; ++i) {
    mixer.receiveMicrophoneBuffer(sine(4410, 700, 0.5, 44100, 1, micPhase), {});
    mixer.receiveSourceBuffer(constant(4800, {0.0f, 0.0f}), {});
  }
  // Two seconds at 44.1 kHz become two seconds at 48 kHz, less what the converter holds back.
  const auto micFrames = mixer.microphoneFramesWaiting() + std::int64_t(recorder->blocks.size()) * 1024;
  // Microphone frames converted so far are those still waiting plus 1024 per emitted block; the
  // 1100 margin absorbs the converter's delay.
  EXPECT_NEAR(double(micFrames), 96000.0, 1100.0);
  auto mixed = recorder->channel(1);
  ASSERT_GE(mixed.size(), 8192u);
  std::span<const float> tail(mixed.end() - 4096, mixed.end());
  EXPECT_NEAR(SignalAnalysis::toneAmplitude(tail, 48000, 700), 0.5, 0.02);
}

TEST_F(MixerTest, ASilentSourceDoesNotStarveTheMicrophone) {
  mixer.setMicrophoneVolume(0.7f);
  // One second of microphone and no source at all: the microphone keeps the clock.
  for (int i = 0; i < 10; ++i) mixer.receiveMicrophoneBuffer(constant(4800, {0.5f, 0.5f}), {});
  // With 48000 microphone frames and no source, the emitted blocks may trail the microphone by at
  // most maxSourceLagFrames plus one block.
  const std::int64_t produced = std::int64_t(recorder->blocks.size()) * 1024;
  EXPECT_GE(produced, 48000 - mixer.maxSourceLagFrames() - 1024);
  EXPECT_LE(48000 - produced, mixer.maxSourceLagFrames() + 1024);
  EXPECT_NEAR(recorder->blocks.back()[0][5], 0.35f, 1e-6);
  // When the source comes back it clocks the mix again, and the microphone joins it.
  mixer.receiveSourceBuffer(constant(1024, {0.2f, 0.2f}), {});
  mixer.receiveMicrophoneBuffer(constant(1024, {0.5f, 0.5f}), {});
  const auto before = recorder->blocks.size();
  mixer.receiveSourceBuffer(constant(1024, {0.2f, 0.2f}), {});
  ASSERT_EQ(recorder->blocks.size(), before + 1);
  // 0.2 + 0.5 × 0.7 = 0.55: the source clocks the mix again and the microphone part is present.
  EXPECT_NEAR(recorder->blocks.back()[0][5], 0.55f, 1e-6);
}

TEST_F(MixerTest, BlocksLeaveInOrderWhenBothThreadsDeliverAtOnce) {
  // The source counts frames; with the microphone at volume 0 every mixed sample must continue the count.
  mixer.setMicrophoneVolume(0.0f);
  recorder->slow = true;
  // 192000 frames go in; only whole blocks leave, 187 × 1024 = 191488 frames.
  constexpr std::uint32_t total = 480 * 400;
  // As real captures do, neither runs far ahead of the other.
  std::atomic<int> sourceSent{0}, micSent{0};
  // Spin waits keep neither thread more than a few buffers ahead of the other.
  std::thread source([&] {
    std::uint32_t frame = 0;
    while (frame < total) {
      while (sourceSent > micSent + 2) std::this_thread::yield();
      audio::PCMBuffer b(audio::Format::standard(48000, 2), 480);
      b.setFrameLength(480);
      for (std::uint32_t f = 0; f < 480; ++f, ++frame) {
        // frame / 2^20 stays exact in float below 2^24 frames, and the microphone adds 0. A lost,
        // repeated or reordered frame therefore shows as an exact mismatch.
        b.floatChannelData(0)[f] = b.floatChannelData(1)[f] = static_cast<float>(frame) / 1048576.0f;
      }
      mixer.receiveSourceBuffer(b, {});
      ++sourceSent;
    }
  });
  std::thread microphone([&] {
    for (int i = 0; i < 400; ++i) {
      while (sourceSent < i) std::this_thread::yield();
      mixer.receiveMicrophoneBuffer(constant(480, {0.25f, 0.25f}), {});
      ++micSent;
    }
  });
  source.join();
  microphone.join();
  auto mixed = recorder->channel(0);
  ASSERT_EQ(mixed.size(), total / 1024 * 1024);
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    ASSERT_EQ(mixed[i], static_cast<float>(i) / 1048576.0f) << "at frame " << i;
  }
}

TEST(AudioMixer, AFullRingDropsItsOldestFramesAndKeepsOneSecond) {
  // The microphone delivers four times what the source does: its ring fills up and must give way.
  AudioMixer mixer(48000, 2);
  auto recorder = std::make_shared<MixRecorder>();
  mixer.delegate = recorder;
  mixer.setMicrophoneVolume(1.0f);
  mixer.configureMicrophoneFormat(audio::Format::standard(48000, 2));
  std::deque<float> expected;  // what the ring should hold: every frame numbered, the oldest gone
  std::uint64_t next = 0;
  for (int round = 0; round < 20; ++round) {
    audio::PCMBuffer mic(audio::Format::standard(48000, 2), 4096);
    mic.setFrameLength(4096);
    for (std::uint32_t f = 0; f < 4096; ++f, ++next) {
      // Each microphone frame carries its running index × 1e-6, so a block's values name the
      // frames the ring still held.
      const float value = static_cast<float>(next) * 1e-6f;
      mic.floatChannelData(0)[f] = mic.floatChannelData(1)[f] = value;
      expected.push_back(value);
      // Mirrors the ring: past maxBufferedFrames the oldest frame goes.
      if (expected.size() > std::size_t(AudioMixer::maxBufferedFrames)) expected.pop_front();
    }
    mixer.receiveMicrophoneBuffer(mic, {});
    EXPECT_LE(mixer.microphoneFramesWaiting(), AudioMixer::maxBufferedFrames);
    // This source block takes the 1024 oldest held microphone frames, which are checked below
    // against the front of expected.
    mixer.receiveSourceBuffer(constant(1024, {0.0f, 0.0f}), {});
    // The block takes the oldest frames still held.
    const auto& block = recorder->blocks.back();
    for (std::uint32_t i = 0; i < 1024; ++i) {
      ASSERT_FLOAT_EQ(block[0][i], expected.front()) << "round " << round << " frame " << i;
      ASSERT_FLOAT_EQ(block[1][i], block[0][i]);
      expected.pop_front();
    }
  }
  EXPECT_EQ(recorder->blocks.size(), 20u);
  // 20 × 4096 in, 20 × 1024 out: the ring would hold 61440 frames; it holds its second.
  EXPECT_EQ(mixer.microphoneFramesWaiting(), AudioMixer::maxBufferedFrames - 1024);
  EXPECT_EQ(std::int64_t(expected.size()), mixer.microphoneFramesWaiting());
}

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Audio/EnergyVAD.hpp"

using namespace Parlatrix;

namespace {

// Frames of 1600 samples, each either loud (0.5) or silent.
std::vector<float> framesOf(std::initializer_list<bool> loud, int frameLength = 1600) {
  std::vector<float> samples;
  for (bool l : loud) samples.insert(samples.end(), static_cast<std::size_t>(frameLength), l ? 0.5f : 0.0f);
  return samples;
}

// A detector whose flags are given, to test the shared frame arithmetic on its own.
class FixedVAD : public VoiceActivityDetector {
 public:
  explicit FixedVAD(std::vector<bool> flags)
      : VoiceActivityDetector(16000, 1600, 0), flags_(std::move(flags)) {}
  std::vector<bool> voiceActivity(std::span<const float>) const override { return flags_; }

 private:
  std::vector<bool> flags_;
};

}  // namespace

TEST(EnergyVAD, DefaultGeometryAndConversions) {
  const EnergyVAD vad;
  EXPECT_EQ(vad.sampleRate(), 16000);
  EXPECT_EQ(vad.frameLengthSamples(), 1600);
  EXPECT_EQ(vad.frameOverlapSamples(), 0);
  EXPECT_FLOAT_EQ(vad.energyThreshold(), 0.02f);
  EXPECT_EQ(vad.voiceActivityIndexToAudioSampleIndex(10), 16000);
  EXPECT_EQ(vad.voiceActivityIndexToSeconds(10), 1.0f);

  const EnergyVAD fromSeconds(16000, 0.1f, 0.05f, 0.3f);
  EXPECT_EQ(fromSeconds.frameLengthSamples(), 1600);
  EXPECT_EQ(fromSeconds.frameOverlapSamples(), 800);
  const EnergyVAD fromSamples({.sampleRate = 8000, .frameLengthSamples = 400, .frameOverlapSamples = 40});
  EXPECT_EQ(fromSamples.voiceActivityIndexToSeconds(3), 0.15f);

  EXPECT_THROW(EnergyVAD(16000, 0.0f, 0.0f, 0.02f), std::invalid_argument);
  EXPECT_THROW(EnergyVAD(16000, NAN, 0.0f, 0.02f), std::invalid_argument);
  EXPECT_THROW(EnergyVAD(16000, 1e9f, 0.0f, 0.02f), std::invalid_argument);
  EXPECT_THROW(EnergyVAD({.frameOverlapSamples = -1}), std::invalid_argument);
}

TEST(EnergyVAD, FramesCoverTheSamplesWithAShortLastFrame) {
  // 3300 samples: frames [0,1600), [1600,3200), [3200,3300). Only the short last frame is loud.
  std::vector<float> samples(3300, 0.0f);
  for (std::size_t i = 3200; i < 3300; ++i) samples[i] = 0.5f;
  const EnergyVAD vad;
  EXPECT_EQ(vad.voiceActivity(samples), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(vad.calculateActiveChunks(samples), (std::vector<IndexRange>{{3200, 3300}}));
  EXPECT_TRUE(vad.voiceActivity({}).empty());
  EXPECT_TRUE(vad.calculateActiveChunks({}).empty());
}

TEST(EnergyVAD, ThresholdIsStrictAndOverlapWidensOnlyTheMeasurement) {
  const float threshold = 0.25f;  // a square of a power of two: the frame's RMS equals it exactly
  std::vector<float> samples(3200, threshold);
  EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(samples, 2, 1600, 0, threshold),
            (std::vector<bool>{false, false}));
  EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(samples, 2, 1600, 0, 0.2499f),
            (std::vector<bool>{true, true}));

  // Frame 0 is silent but its overlap reaches into the loud frame 1: it counts as speech, while the
  // active range still starts at frame 0's own samples and ends at the sample count.
  std::vector<float> twoFrames = framesOf({false, true});
  const EnergyVAD overlapping({.frameLengthSamples = 1600, .frameOverlapSamples = 1600});
  EXPECT_EQ(overlapping.voiceActivity(twoFrames), (std::vector<bool>{true, true}));
  EXPECT_EQ(overlapping.calculateActiveChunks(twoFrames), (std::vector<IndexRange>{{0, 3200}}));

  // Frames asked for past the end of the array are empty and inactive.
  EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(std::vector<float>(100, 0.5f), 3, 1600, 0, 0.02f),
            (std::vector<bool>{true, false, false}));
}

TEST(EnergyVAD, ActiveChunksJoinNeighbouringFrames) {
  const EnergyVAD vad;
  EXPECT_EQ(vad.calculateActiveChunks(framesOf({true, true, false, true})),
            (std::vector<IndexRange>{{0, 3200}, {4800, 6400}}));
  std::vector<float> shortTail = framesOf({false, true});
  shortTail.resize(2000);  // the loud last frame holds 400 samples
  EXPECT_EQ(vad.calculateActiveChunks(shortTail), (std::vector<IndexRange>{{1600, 2000}}));

  // The speech-stretch views agree with the active chunks.
  const auto samples = framesOf({false, true, true, false, true});
  EXPECT_EQ(vad.voiceActivityClipTimestamps(samples), (std::vector<float>{0.1f, 0.3f, 0.4f, 0.5f}));
  EXPECT_EQ(vad.calculateNonSilentSeekClips(samples),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1600, 4800}, {6400, 8000}}));
  EXPECT_EQ(vad.calculateSeekTimestamps(samples), (std::vector<TimeRange>{{0.1f, 0.3f}, {0.4f, 0.5f}}));
  EXPECT_EQ(AudioProcessor::calculateNonSilentChunks(samples), vad.calculateActiveChunks(samples));
}

TEST(VoiceActivityDetector, LongestSilence) {
  const FixedVAD vad({});
  struct Case {
    std::vector<bool> flags;
    std::optional<IndexRange> expected;
  };
  const std::vector<Case> cases = {
      {{true, false, false, true, false, false}, IndexRange{1, 3}},
      {{false, false, false}, IndexRange{0, 3}},
      {{true, true}, std::nullopt},
      {{}, std::nullopt},
      {{false, true, false, false}, IndexRange{2, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(vad.findLongestSilence(c.flags), c.expected);

  // The shared range walk works on any detector's flags.
  EXPECT_EQ(FixedVAD({true, true, false, true}).calculateActiveChunks(std::vector<float>(6400)),
            (std::vector<IndexRange>{{0, 3200}, {4800, 6400}}));
}

TEST(AudioProcessorEnergy, RelativeEnergyAndLevels) {
  const std::vector<float> quiet(1600, 0.01f);
  EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(quiet, std::nullopt), 1.0f / 3.0f, 1e-5f);
  EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(std::vector<float>(1600, 0.001f), std::nullopt), 0.0f);
  EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(std::vector<float>(1600, 0.0f), std::nullopt), 0.0f);
  EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(std::vector<float>(1600, 1.0f), 0.01f), 1.0f);
  EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(quiet, 0.01f), 0.0f);
  EXPECT_EQ(AudioProcessor::calculateRelativeEnergy({}, std::nullopt), 0.0f);

  const std::vector<float> mixed = {0.5f, -0.25f, 0.1f, -1.0f};
  const AudioEnergy energy = AudioProcessor::calculateEnergy(mixed);
  EXPECT_NEAR(energy.avg, std::sqrt((0.25 + 0.0625 + 0.01 + 1.0) / 4.0), 1e-6);
  EXPECT_EQ(energy.max, 1.0f);
  EXPECT_EQ(energy.min, 0.1f);
  EXPECT_EQ(AudioProcessor::calculateAverageEnergy(mixed), energy.avg);
}

TEST(AudioProcessorEnergy, VoiceDetectionLooksPastTheNewestBuffers) {
  std::vector<float> energies(30, 0.0f);
  energies[25] = 0.9f;  // among the newest ten only
  EXPECT_FALSE(AudioProcessor::isVoiceDetected(energies, 2.0f, 0.3f));
  energies[12] = 0.9f;  // within the last twenty but before the newest ten
  EXPECT_TRUE(AudioProcessor::isVoiceDetected(energies, 2.0f, 0.3f));
  energies[12] = 0.0f;
  energies[5] = 0.9f;  // older than the last twenty
  EXPECT_FALSE(AudioProcessor::isVoiceDetected(energies, 2.0f, 0.3f));
  // Few values: all of them are looked at.
  EXPECT_TRUE(AudioProcessor::isVoiceDetected(std::vector<float>{0.0f, 0.5f}, 2.0f, 0.3f));
  EXPECT_FALSE(AudioProcessor::isVoiceDetected(std::vector<float>{0.5f}, -1.0f, 0.3f));
  EXPECT_FALSE(AudioProcessor::isVoiceDetected({}, 2.0f, 0.3f));
}

TEST(AudioProcessorEnergy, EachBufferIsMeasuredAgainstTheRecentQuietLevel) {
  AudioProcessor processor;
  std::vector<std::size_t> handed;
  processor.setAudioBufferCallback([&](const std::vector<float>& b) { handed.push_back(b.size()); });
  processor.processBuffer(std::vector<float>(1600, 0.01f));  // nothing before it: 0
  processor.processBuffer(std::vector<float>(1600, 0.01f));  // as loud as the quietest: 0
  processor.processBuffer(std::vector<float>(1600, 1.0f));   // full scale: 1
  processor.processBuffer(std::vector<float>(800, 0.1f));    // 20 dB over a -40 dB floor: 0.5
  const auto energy = processor.audioEnergy();
  ASSERT_EQ(energy.size(), 4u);
  EXPECT_EQ(energy[0].rel, 0.0f);
  EXPECT_EQ(energy[1].rel, 0.0f);
  EXPECT_EQ(energy[2].rel, 1.0f);
  EXPECT_NEAR(energy[3].rel, 0.5f, 1e-5f);
  EXPECT_NEAR(energy[2].avg, 1.0f, 1e-6f);
  EXPECT_EQ(energy[3].max, 0.1f);
  EXPECT_EQ(processor.relativeEnergy(),
            (std::vector<float>{energy[0].rel, energy[1].rel, energy[2].rel, energy[3].rel}));
  EXPECT_EQ(processor.audioSampleCount(), 5600u);
  EXPECT_EQ(handed, (std::vector<std::size_t>{1600, 1600, 1600, 800}));

  // Only the last 20 records set the quiet level: after 20 loud buffers a loud one reads 0.
  for (int i = 0; i < 20; ++i) processor.processBuffer(std::vector<float>(1600, 0.5f));
  processor.processBuffer(std::vector<float>(1600, 0.5f));
  EXPECT_EQ(processor.relativeEnergy().back(), 0.0f);
}

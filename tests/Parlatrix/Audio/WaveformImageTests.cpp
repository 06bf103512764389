/*
 * Checks that AudioProcessor::createWaveformImage turns float samples into an image whose pixel
 * buffer holds the samples' raw bytes, row after row. It also checks that a bad size, or too few
 * samples, raises a WhisperError of the audioProcessingFailed case with an exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/WhisperError.hpp"

using namespace Parlatrix;

// The pixels are the samples' own bytes, row after row, for a size given in fractional units; samples
// beyond width x height are not used.
TEST(WaveformImage, PixelsAreTheRawBytesOfTheSamples) {
  std::vector<float> samples(13);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.7f * float(i)) - 0.25f;
  // Width 4.9 and height 3.2 become 4 x 3, so 12 of the 13 samples fill 48 bytes at 4 bytes per
  // float, and the thirteenth sample is left out.
  const WaveformImage image = AudioProcessor::createWaveformImage(samples, 4.9, 3.2);
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.height, 3);
  EXPECT_EQ(image.bytesPerRow, 16u);
  ASSERT_EQ(image.pixels.size(), 48u);
  EXPECT_EQ(std::memcmp(image.pixels.data(), samples.data(), 48), 0);
  // The second row starts with the fifth sample.
  float fifth;
  // A row is 16 bytes long, so the second row begins at byte 16, which is sample index 4.
  std::memcpy(&fifth, image.pixels.data() + image.bytesPerRow, 4);
  EXPECT_EQ(fifth, samples[4]);
}

TEST(WaveformImage, InvalidSizesAndTooFewSamplesAreClearErrors) {
  const std::vector<float> samples(16, 0.5f);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    double width, height;
    const char* message;
  } cases[] = {
      {0.0, 4.0, "Invalid waveform image size 0 x 4"},
      {4.0, 0.9, "Invalid waveform image size 4 x 0.9"},
      {-2.0, 2.0, "Invalid waveform image size -2 x 2"},
      {nan, 2.0, "Invalid waveform image size nan x 2"},
      {2.0, inf, "Invalid waveform image size 2 x inf"},
      {1e300, 1.0, "Invalid waveform image size 1e+300 x 1"},
      {4.0, 5.0, "Too few samples for a 4 x 5 waveform image: 16 of 20"},
  };
  // Every case must throw; a call that returns reports that case's message as a failure.
  for (const auto& c : cases) {
    try {
      AudioProcessor::createWaveformImage(samples, c.width, c.height);
      ADD_FAILURE() << c.message;
    } catch (const WhisperError& e) {
      EXPECT_EQ(e.errorCase(), WhisperError::Case::audioProcessingFailed);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // 16 samples for a 4 x 4 image is the boundary at which the sample-count check passes.
  EXPECT_EQ(AudioProcessor::createWaveformImage(samples, 4, 4).pixels.size(), 64u);  // exactly enough
}

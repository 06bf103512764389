/*
 * Checks the mel spectrogram against reference arrays that the modelgen_nemo_mel build target
 * writes: speech audio, its mel output, the output of a later block of it, and the filterbank. It
 * also pins the frame counts of the flat, transposed and batch variants. The flat result is
 * mel-major, indexed m * numFrames + t, and the transposed one is frame-major, indexed t * 128 +
 * m. A further test shows the two agree once that indexing is swapped. Other tests cover the
 * constant output for silence, pre-emphasis carried over from a previous sample, and the window
 * and filterbank builders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Sonarch/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;

namespace {

// A missing file yields an empty vector plus a recorded failure. The later ASSERTs on emptiness or
// size then stop the test instead of comparing nothing.
std::vector<float> readFloats(const fs::path& path) {
  auto values = sonarchtest::readFloatFile(path);
  if (values.empty()) {
    ADD_FAILURE() << "missing " << path
                  << ": build the modelgen_nemo_mel target (espeak-ng, sox, python3-numpy)";
  }
  return values;
}

// Largest |a - b| / max(1, |b|).
double maxRelativeDifference(const std::vector<float>& a, const std::vector<float>& b) {
  // Only the common prefix is compared, so callers check sizes first. Below |b| = 1 the difference
  // is absolute: a = 0.3, b = 0.1 gives 0.2, while a = 2.5, b = 2 gives 0.25.
  double worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst =
        std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]) / std::max(1.0, std::abs(double(b[i]))));
  }
  return worst;
}

const fs::path referenceDir = fs::path(TONWICK_BINARY_DIR) / "modelgen/nemo-mel";

}  // namespace

TEST(NeMoMelSpectrogramTest, MatchesTheNumPyReferenceOnSpeech) {
  const auto audio = readFloats(referenceDir / "speech.f32");
  const auto reference = readFloats(referenceDir / "speech.mel.f32");
  const auto tailReference = readFloats(referenceDir / "speech.tail.mel.f32");
  const auto bank = readFloats(referenceDir / "filterbank.f32");
  ASSERT_FALSE(audio.empty());
  NeMoMelSpectrogram mel;
  EXPECT_LE(maxRelativeDifference(mel.melFilterbankFlat(), bank), 1e-6);
  const auto whole = mel.computeFlat(audio);
  ASSERT_EQ(whole.mel.size(), reference.size());
  EXPECT_LE(maxRelativeDifference(whole.mel, reference), 1e-4);
  // A later block continues the pre-emphasis from the sample before it.
  const std::vector<float> tail(audio.begin() + 8000, audio.end());
  // The tail starts at sample 8000, so sample 7999 is handed in as the previous sample for
  // pre-emphasis.
  const auto continued = mel.computeFlat(tail, audio[7999]);
  ASSERT_EQ(continued.mel.size(), tailReference.size());
  EXPECT_LE(maxRelativeDifference(continued.mel, tailReference), 1e-4);
}

TEST(NeMoMelSpectrogramTest, FrameCounts) {
  NeMoMelSpectrogram mel;
  const struct {
    std::size_t samples;
    int flatFrames;
    int transposedFrames;
    int transposedLength;
    int batchFrames;
  } cases[] = {
      {16000, 101, 100, 100, 98}, {1, 1, 1, 0, 0},   {159, 2, 1, 0, 0},
      {240, 3, 1, 1, 0},          {400, 4, 2, 2, 1}, {560, 5, 3, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> audio(c.samples, 0.1f);
    const auto flat = mel.computeFlat(audio);
    EXPECT_EQ(flat.numFrames, c.flatFrames);
    EXPECT_EQ(flat.mel.size(), static_cast<std::size_t>(128 * c.flatFrames));
    const auto transposed = mel.computeFlatTransposed(audio);
    EXPECT_EQ(transposed.numFrames, c.transposedFrames);
    EXPECT_EQ(transposed.melLength, c.transposedLength);
    EXPECT_EQ(transposed.mel.size(), static_cast<std::size_t>(128 * c.transposedFrames));
    EXPECT_EQ(mel.compute(audio).melLength, c.batchFrames);
  }
  // Empty input gives zero frames rather than failing.
  EXPECT_EQ(mel.computeFlat({}).numFrames, 0);
}

TEST(NeMoMelSpectrogramTest, FlatVariantsAgreeAndSilenceIsTheGuard) {
  NeMoMelSpectrogram mel;
  std::vector<float> audio(3200);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  const auto flat = mel.computeFlat(audio, 0.2f);
  const auto transposed = mel.computeFlatTransposed(audio, 0.2f);
  // Strides of 7 frames and 5 bins sample the grid instead of checking every cell.
  for (int t = 0; t < transposed.numFrames; t += 7) {
    for (int m = 0; m < 128; m += 5) {
      EXPECT_NEAR(flat.mel[static_cast<std::size_t>(m * flat.numFrames + t)],
                  transposed.mel[static_cast<std::size_t>(t * 128 + m)], 1e-5);
    }
  }
  // Silence maps every cell to one fixed value, so no cell depends on the input.
  const auto silence = mel.computeFlat(std::vector<float>(1600, 0.0f));
  for (const float v : silence.mel) ASSERT_NEAR(v, -16.635532f, 1e-5);
  // A constant 0.5 over 100 samples gives a single frame of 128 zeros.
  const auto zeros = mel.computeFlatTransposed(std::vector<float>(100, 0.5f));
  EXPECT_EQ(zeros.mel, std::vector<float>(128, 0.0f));
}

TEST(NeMoMelSpectrogramTest, PreEmphasisStartsFromThePreviousSample) {
  // Ones after a previous 1.0 pre-emphasise to 0.03 from the first sample on; after 0.0 the first is 1.0.
  // Only the frames whose window reaches the first sample (0 and 1) may differ.
  NeMoMelSpectrogram mel;
  const std::vector<float> ones(1600, 1.0f);
  const auto continued = mel.computeFlat(ones, 1.0f);
  const auto fresh = mel.computeFlat(ones, 0.0f);
  // Both inputs have the same length, so they share one frame count and one index layout.
  const int frames = continued.numFrames;
  for (int t = 0; t < frames; ++t) {
    double difference = 0;
    for (int m = 0; m < 128; ++m) {
      const auto i = static_cast<std::size_t>(m * frames + t);
      difference = std::max(difference, std::abs(double(continued.mel[i]) - fresh.mel[i]));
    }
    if (t < 2) {
      EXPECT_GT(difference, 0.1) << t;
    } else {
      EXPECT_LT(difference, 1e-4) << t;
    }
  }
}

TEST(NeMoMelSpectrogramTest, WindowAndFilterbank) {
  const auto window = NeMoMelSpectrogram::createHannWindow(400, false);
  EXPECT_FLOAT_EQ(window.front(), 0.0f);
  EXPECT_NEAR(window[200], 1.0f, 1e-4);
  EXPECT_TRUE(NeMoMelSpectrogram::createHannWindow(0, false).empty());
  // With the flag set, a length-4 window peaks at index 2. With it clear, a length-400 window
  // starts at 0 and reaches about 1 at index 200.
  EXPECT_NEAR(NeMoMelSpectrogram::createHannWindow(4, true)[2], 1.0f, 1e-6);
  // The arguments are 512-point FFT, 128 mel bands, 16 kHz, 0 to 8000 Hz. Every row must be zero
  // at bin 0 yet peak above zero somewhere.
  const auto bank = NeMoMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
  ASSERT_EQ(bank.size(), 128u);
  for (const auto& row : bank) {
    EXPECT_EQ(row[0], 0.0f);
    float peak = 0;
    for (const float w : row) peak = std::max(peak, w);
    EXPECT_GT(peak, 0.0f);
  }
}

// Voice-activity settings and the segmentation of per-window probabilities into speech ranges (no model).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonarch/VAD/VadManager.hpp"
#include "Sonarch/VAD/VadTypes.hpp"

using namespace Sonarch;

namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Segments with a fixed threshold of 0.85 and the default settings unless others are given.
Ranges ranges(const std::vector<float>& probabilities, std::int64_t length,
              const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) {
  return VadManager::detectSpeechSampleRanges(probabilities, length, 0.85f, config);
}

}  // namespace

TEST(VadTypes, DefaultsAndDerivedValues) {
  EXPECT_FLOAT_EQ(VadConfig::defaultConfig().defaultThreshold, 0.85f);
  EXPECT_FALSE(VadConfig::defaultConfig().debugMode);
  EXPECT_EQ(VadConfig::defaultConfig().computeUnits, ml::ComputeUnits::cpuAndAccelerator);

  const auto& seg = VadSegmentationConfig::defaultConfig();
  // The negative threshold is the threshold minus 0.15 (0.85 → 0.7), yet 0.1 gives 0.01 rather
  // than a negative value; an explicit negativeThreshold overrides both.
  EXPECT_NEAR(seg.effectiveNegativeThreshold(0.85f), 0.7f, 1e-6);
  EXPECT_FLOAT_EQ(seg.effectiveNegativeThreshold(0.1f), 0.01f);
  auto fixed = seg;
  fixed.negativeThreshold = 0.4f;
  EXPECT_FLOAT_EQ(fixed.effectiveNegativeThreshold(0.85f), 0.4f);

  const VadSegment segment{1.25, 2.0};
  EXPECT_DOUBLE_EQ(segment.duration(), 0.75);
  // Sample index = seconds × rate: 1.25 × 16000 = 20000 and 2.0 × 16000 = 32000, and the count is
  // their difference, 12000.
  EXPECT_EQ(segment.startSample(16000), 20000);
  EXPECT_EQ(segment.endSample(16000), 32000);
  EXPECT_EQ(segment.sampleCount(16000), 12000);
  const VadSegment notANumber{std::nan(""), 1.0};
  // A NaN time cannot become a sample index and raises VadError.
  EXPECT_THROW((void)notANumber.startSample(), VadError);

  const auto stream = VadStreamState::initial();
  // The initial stream state holds zeroed 128-value states, a 64-value context, no trigger, no
  // pending end and no counted samples.
  EXPECT_EQ(stream.modelState.hiddenState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(stream.modelState.cellState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(stream.modelState.context, std::vector<float>(64, 0.0f));
  EXPECT_FALSE(stream.triggered);
  EXPECT_FALSE(stream.tempEndSample);
  EXPECT_EQ(stream.processedSamples, 0);

  EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
  EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
  EXPECT_STREQ(VadError::modelProcessingFailed("x").what(), "Model processing failed: x");
}

TEST(VadTypes, SegmentationSettingsOutsideTheirRangesAreRefused) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double minSpeech, minSilence, maxSpeech, padding;
    float split;
    std::optional<float> negative;
    float offset;
    double minSilenceAtMax;
    bool valid;
  };
  // Order: minimum speech, minimum silence, maximum speech, padding, split value, optional
  // negative threshold, offset, minimum silence at maximum speech, flag. Case 0 is a reference
  // set, case 1 puts each field at its bound with no longest span, and case 2 puts both
  // probability fields at 1.0; each later case breaks one field by a negative value, a zero
  // maximum, a value above 1, NaN or an infinite padding.
  const Case cases[] = {
      {0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true},
      {0, 0, inf, 0, 0, 0.0f, 0, 0, true},  // every bound itself; no longest span
      {0.15, 0.75, 14.0, 0.1, 1.0f, 1.0f, 0.15f, 0.098, true},
      {-0.1, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, false},
      {0.15, -1, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, false},
      {0.15, 0.75, 0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, false},
      {0.15, 0.75, 14.0, -0.1, 0.3f, std::nullopt, 0.15f, 0.098, false},
      {0.15, 0.75, 14.0, 0.1, 1.5f, std::nullopt, 0.15f, 0.098, false},
      {0.15, 0.75, 14.0, 0.1, 0.3f, 1.2f, 0.15f, 0.098, false},
      {0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, -0.15f, 0.098, false},
      {0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, -0.098, false},
      {nan, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, false},
      {0.15, 0.75, nan, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, false},
      {0.15, 0.75, 14.0, 0.1, static_cast<float>(nan), std::nullopt, 0.15f, 0.098, false},
      {0.15, 0.75, 14.0, inf, 0.3f, std::nullopt, 0.15f, 0.098, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto make = [&] {
      return VadSegmentationConfig(c.minSpeech, c.minSilence, c.maxSpeech, c.padding, c.split, c.negative,
                                   c.offset, c.minSilenceAtMax, true);
    };
    // Invalid settings throw VadError from the constructor itself.
    if (c.valid)
      EXPECT_NO_THROW(make()) << "case " << i;
    else
      EXPECT_THROW(make(), VadError) << "case " << i;
  }
}

TEST(VadSegmentation, SpeechRangesFromProbabilities) {
  auto wide = VadSegmentationConfig::defaultConfig();
  // 0.3 s × 16000 = 4800 samples.
  wide.speechPadding = 0.3;        // 4800 samples
  // 0.25 s × 16000 = 4000 samples, less than one 4096-sample window.
  wide.minSilenceDuration = 0.25;  // a pause of one window ends a span
  struct Case {
    const char* what;
    std::vector<float> probabilities;
    std::int64_t length;
    VadSegmentationConfig config;
    Ranges expected;
  };
  // Worked numbers (windows of 4096, negative threshold 0.7, padding 1600): in the first case the
  // pending end opens at 4096 and at window 4 spans four windows, so the range ends at 5696 and
  // speech at 20480 starts at 18880. In the wide case spans end at 4096 and resume at 12288;
  // padded by 4800 they would overlap (8896 > 7488), so they meet at 8192. Speech from 4096 starts
  // at 2496 and ends at 9000, the audio's end. Speech over 4096–5000 lasts 904 samples, under the
  // minimum, so it is dropped.
  const Case cases[] = {
      {"a pause of four windows ends the span",
       {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f},
       24576,
       VadSegmentationConfig::defaultConfig(),
       {{0, 5696}, {18880, 24576}}},
      {"three silent windows are too short a pause",
       {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f},
       24576,
       VadSegmentationConfig::defaultConfig(),
       {{0, 24576}}},
      {"probabilities between the thresholds neither start nor end a pause",
       {0.9f, 0.1f, 0.75f, 0.1f, 0.8f, 0.9f},
       24576,
       VadSegmentationConfig::defaultConfig(),
       {{0, 24576}}},
      {"a pause counts from its first silent window through values between the thresholds",
       {0.9f, 0.1f, 0.75f, 0.75f, 0.1f, 0.9f},
       24576,
       VadSegmentationConfig::defaultConfig(),
       {{0, 5696}, {18880, 24576}}},
      {"neighbouring spans closer than twice the padding meet in the middle",
       {0.9f, 0.1f, 0.1f, 0.9f},
       16384,
       wide,
       {{0, 8192}, {8192, 16384}}},
      {"no probabilities above the threshold",
       {0.1f, 0.5f, 0.84f},
       12288,
       VadSegmentationConfig::defaultConfig(),
       {}},
      {"a short last window ends the range at the audio's end",
       {0.1f, 0.9f, 0.9f},
       9000,
       VadSegmentationConfig::defaultConfig(),
       {{4096 - 1600, 9000}}},
      {"speech shorter than the minimum at the end is dropped",
       {0.1f, 0.9f},
       5000,
       VadSegmentationConfig::defaultConfig(),
       {}},
      {"not a number is neither speech nor silence",
       {0.9f, std::nanf(""), 0.9f},
       12288,
       VadSegmentationConfig::defaultConfig(),
       {{0, 12288}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(c.probabilities, c.length, c.config), c.expected) << c.what;
  // No windows give no ranges.
  EXPECT_TRUE(ranges({}, 0).empty());
}

TEST(VadSegmentation, LongSpansAreSplit) {
  // Default maximum: 14 s x 16000 - 4096 - 2 x 1600 = 216704 samples; 60 windows of speech (245760 samples).
  auto noPadding = VadSegmentationConfig::defaultConfig();
  // 14 × 16000 = 224000, minus one window of 4096, gives 219904.
  noPadding.speechPadding = 0;  // longest span then 224000 - 4096 = 219904 samples
  std::vector<float> speech(60, 0.95f);
  // Without any pause: cut at the first window past the longest span; that window does not start the next.
  const auto cut = ranges(speech, 60 * 4096, noPadding);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], std::make_pair(std::int64_t{0}, std::int64_t{54 * 4096}));
  EXPECT_EQ(cut[1], std::make_pair(std::int64_t{55 * 4096}, std::int64_t{60 * 4096}));

  // A remembered pause (two windows at 0.2, shorter than the minimum silence) is where the span splits.
  auto paused = speech;
  // 0.2 is under 0.7, but the two-window pause of 8192 samples is too short to end the span; it is
  // remembered, and the split ends at 20 × 4096 and resumes at 22 × 4096.
  paused[20] = paused[21] = 0.2f;
  const auto split = ranges(paused, 60 * 4096, noPadding);
  ASSERT_GE(split.size(), 2u);
  EXPECT_EQ(split[0], std::make_pair(std::int64_t{0}, std::int64_t{20 * 4096}));
  EXPECT_EQ(split[1].first, 22 * 4096);

  // A pause that is too shallow to qualify is still taken when it is the longest (the default) ...
  auto shallow = speech;
  shallow[10] = 0.5f;
  shallow[30] = shallow[31] = 0.5f;
  // The one-window pause at 10 and the two-window pause at 30–31 are both candidates; the default
  // takes the longer one, ending at 30 × 4096.
  EXPECT_EQ(ranges(shallow, 60 * 4096, noPadding)[0].second, 30 * 4096);
  // ... and the latest one is taken otherwise.
  auto latest = noPadding;
  latest.useMaxPossibleSilenceAtMaxSpeech = false;
  // The two-window pause is now at 10–11 and window 30 stands alone; with the flag off the later
  // pause, at 30, is still chosen.
  shallow[10] = shallow[11] = 0.5f;
  shallow[31] = 0.9f;
  EXPECT_EQ(ranges(shallow, 60 * 4096, latest)[0].second, 30 * 4096);

  auto unlimited = noPadding;
  unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
  // An infinite maximum never splits.
  EXPECT_EQ(ranges(speech, 60 * 4096, unlimited), (Ranges{{0, 60 * 4096}}));

  // Extreme settings handed straight to the range detection: a longest span no sample count can hold is no
  // limit; a duration too long to count in samples, or not a number, is a configuration error.
  struct Extreme {
    const char* what;
    // A member pointer lets each case set a different double field on a copy of the settings.
    double VadSegmentationConfig::*field;
    double value;
    bool refused;
  };
  // 1e15 s × 16000 = 1.6e19 samples exceeds int64, so that span is no limit; 6e13 s gives 9.6e17
  // samples, which fits but is far longer than 60 windows. A padding of 1e15 s cannot be counted
  // and is refused.
  const Extreme extremes[] = {
      {"longest span of 1e15 s", &VadSegmentationConfig::maxSpeechDuration, 1e15, false},
      {"longest span of 1e300 s", &VadSegmentationConfig::maxSpeechDuration, 1e300, false},
      {"longest span of 6e13 s (still counted)", &VadSegmentationConfig::maxSpeechDuration, 6e13, false},
      {"padding of 1e15 s", &VadSegmentationConfig::speechPadding, 1e15, true},
      {"shortest silence of NaN s", &VadSegmentationConfig::minSilenceDuration, std::nan(""), true},
      {"longest span of NaN s", &VadSegmentationConfig::maxSpeechDuration, std::nan(""), true},
  };
  for (const auto& e : extremes) {
    auto config = noPadding;
    config.*e.field = e.value;
    if (e.refused) {
      // The fields are set directly, so the range detection itself must throw.
      EXPECT_THROW(ranges(speech, 60 * 4096, config), VadError) << e.what;
      continue;
    }
    EXPECT_EQ(ranges(speech, 60 * 4096, config), (Ranges{{0, 60 * 4096}})) << e.what;
  }
}

/*
 * Checks segmentation settings and turns segment times into sample positions. The two range
 * helpers throw VadError::invalidConfiguration with a message naming the setting. The full
 * constructor runs validate() before returning, so an object built through it holds every range.
 * samplesOf checks a position before the integer cast.
 */
#include "Sonarch/VAD/VadTypes.hpp"

#include <limits>

namespace Sonarch {

namespace {

// The negated test also rejects NaN, because every comparison with NaN is false.
void requireAtLeastZero(double value, const char* name) {
  if (!(value >= 0)) throw VadError::invalidConfiguration(std::string(name) + " must be at least 0");
}

// Written the same negated way, so NaN throws too; the bounds 0 and 1 themselves pass.
void requireUnit(double value, const char* name) {
  if (!(value >= 0 && value <= 1))
    throw VadError::invalidConfiguration(std::string(name) + " must lie within 0 and 1");
}

std::int64_t samplesOf(double seconds, int sampleRate) {
  // The range test comes before the cast because converting a double outside the int64 range is
  // undefined behaviour. Example: 1.00005 s at 16000 gives 16000.8, which the cast truncates to
  // 16000.
  const double position = seconds * sampleRate;
  // 2^63 is the first double outside the signed 64-bit range.
  if (!std::isfinite(position) || std::fabs(position) >= 9.2233720368547758e18)
    throw VadError::invalidConfiguration("a segment time has no sample position");
  return static_cast<std::int64_t>(position);
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeech, double minSilence, double maxSpeech,
                                             double padding, float splitThreshold,
                                             std::optional<float> negative, float negativeOffset,
                                             double minSilenceAtMax, bool useMaxPossible)
    : minSpeechDuration(minSpeech),
      minSilenceDuration(minSilence),
      maxSpeechDuration(maxSpeech),
      speechPadding(padding),
      silenceThresholdForSplit(splitThreshold),
      negativeThreshold(negative),
      negativeThresholdOffset(negativeOffset),
      minSilenceAtMaxSpeech(minSilenceAtMax),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossible) {
  // Default-constructed objects and fields assigned later are checked only when validate() is
  // called explicitly.
  validate();
}

const VadSegmentationConfig& VadSegmentationConfig::defaultConfig() {
  // Built once, on the first call, from the member defaults.
  static const VadSegmentationConfig config;
  return config;
}

void VadSegmentationConfig::validate() const {
  requireUnit(silenceThresholdForSplit, "silenceThresholdForSplit");
  requireAtLeastZero(minSpeechDuration, "minSpeechDuration");
  requireAtLeastZero(minSilenceDuration, "minSilenceDuration");
  requireAtLeastZero(speechPadding, "speechPadding");
  requireAtLeastZero(negativeThresholdOffset, "negativeThresholdOffset");
  requireAtLeastZero(minSilenceAtMaxSpeech, "minSilenceAtMaxSpeech");
  // Strictly positive, unlike the other durations; infinity passes here and is also left out of
  // the sample-count loop below.
  if (!(maxSpeechDuration > 0))
    throw VadError::invalidConfiguration("maxSpeechDuration must be greater than 0");
  // An unset negative threshold is not checked; the offset then applies.
  if (negativeThreshold) requireUnit(*negativeThreshold, "negativeThreshold");
  // Sample counts of the durations must fit, with room for the sums the segmentation forms (infinity is
  // allowed only as "no longest span"; a longest span beyond that room is no limit either).
  for (double d : {minSpeechDuration, minSilenceDuration, speechPadding, minSilenceAtMaxSpeech})
    if (!(d * 16000 < maxDurationSamples)) throw VadError::invalidConfiguration("a duration is too long");
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  const float derived = baseThreshold - negativeThresholdOffset;
  // Example: base 0.85 with offset 0.15 gives about 0.70; base 0.1 with the same offset gives
  // -0.05, which is raised to 0.01.
  return derived <= 0.01f ? 0.01f : derived;
}

std::int64_t VadSegment::startSample(int sampleRate) const {
  return samplesOf(startTime, sampleRate);
}

std::int64_t VadSegment::endSample(int sampleRate) const {
  return samplesOf(endTime, sampleRate);
}

}  // namespace Sonarch

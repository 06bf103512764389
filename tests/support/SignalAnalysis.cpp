/*
 * Measures captured audio for tests: toneAmplitude correlates a Hann-windowed signal with one
 * frequency, toneLevel takes the median of that over blocks, and rms and decibels give overall
 * levels.
 */
#include "tests/support/SignalAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace testsupport {

double SignalAnalysis::toneAmplitude(std::span<const float> samples, double sampleRate, double frequency) {
  const std::size_t n = samples.size();
  if (n < 2) return 0;
  // Radians per sample; for example, 440 Hz at 48000 Hz gives about 0.0576.
  const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
  double re = 0, im = 0, windowSum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1));
    windowSum += window;
    re += window * samples[i] * std::cos(w * double(i));
    im -= window * samples[i] * std::sin(w * double(i));
  }
  // A sine of peak A adds about A/2 times windowSum at its own frequency, so doubling and dividing
  // by windowSum returns A.
  return 2.0 * std::sqrt(re * re + im * im) / windowSum;
}

double SignalAnalysis::toneLevel(std::span<const float> samples, double sampleRate, double frequency) {
  constexpr std::size_t block = 2048;
  if (samples.size() < 2 * block) return toneAmplitude(samples, sampleRate, frequency);
  std::vector<double> levels;
  // A trailing part shorter than one block is left out.
  for (std::size_t at = 0; at + block <= samples.size(); at += block) {
    levels.push_back(toneAmplitude(samples.subspan(at, block), sampleRate, frequency));
  }
  // With an even count this picks the upper of the two middle levels.
  std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

double SignalAnalysis::rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / double(samples.size()));
}

double SignalAnalysis::decibels(double amplitude, double reference) {
  // A zero or negative ratio has no logarithm, so it reads as the floor.
  if (amplitude <= 0 || reference <= 0) return -200;
  return std::max(-200.0, 20.0 * std::log10(amplitude / reference));
}

}  // namespace testsupport

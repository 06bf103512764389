#pragma once
// Measures of a captured signal for tests: the amplitude of one frequency and the RMS.

#include <span>

namespace testsupport {

struct SignalAnalysis {
  // Peak amplitude of the sinusoid at `frequency` (Goertzel over a Hann window): a sine of peak 0.5
  // reads about 0.5; other frequencies far from it read near 0.
  static double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency);
  // The level of the sinusoid at `frequency` as the median of toneAmplitude over 2048-sample blocks: a
  // recording that holds the tone reads its level even where the sound server slipped a few samples
  // (a slip breaks the phase one long window relies on). Shorter signals are measured whole.
  static double toneLevel(std::span<const float> samples, double sampleRate, double frequency);
  static double rms(std::span<const float> samples);
  // 20 log10(a / reference), floored at -200.
  static double decibels(double amplitude, double reference = 1.0);
};

}  // namespace testsupport

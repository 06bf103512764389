#pragma once
// Test tones: writing a known sine and measuring how much of it comes back.

#include <cmath>
#include <numbers>

#include "Platform/Audio/PCMBuffer.hpp"

namespace tonetest {

// Channel c carries frequency * (c + 1) so swapped channels are caught.
inline float toneSample(double frequency, std::uint32_t channel, std::int64_t frame, double rate,
                        double amplitude = 0.5) {
  return float(amplitude *
               std::sin(2 * std::numbers::pi * frequency * double(channel + 1) * double(frame) / rate));
}

inline audio::PCMBuffer makeTone(double rate, std::uint32_t channels, std::uint32_t frames,
                                 std::int64_t startFrame = 0, double frequency = 440.0) {
  audio::PCMBuffer buffer(audio::Format::standard(rate, channels), frames);
  buffer.setFrameLength(frames);
  for (std::uint32_t c = 0; c < channels; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i)
      buffer.floatChannelData(c)[i] = toneSample(frequency, c, startFrame + i, rate);
  }
  return buffer;
}

// Amplitude of the sine at `frequency` in the samples (least squares over whole samples), and the share of
// the signal's energy it explains (1.0 for a clean tone).
struct ToneFit {
  double amplitude = 0;
  double purity = 0;
};

inline ToneFit fitTone(const float* samples, std::size_t count, double frequency, double rate) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0, yy = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double phase = 2 * std::numbers::pi * frequency * double(i) / rate;
    const double s = std::sin(phase), c = std::cos(phase), y = samples[i];
    ss += s * s;
    cc += c * c;
    sc += s * c;
    ys += y * s;
    yc += y * c;
    yy += y * y;
  }
  const double det = ss * cc - sc * sc;
  if (det <= 0 || yy <= 0) return {};
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  const double explained = a * ys + b * yc;
  return {std::hypot(a, b), explained / yy};
}

}  // namespace tonetest

/*
 * Turns float samples into 0..1 meter levels: level() handles one contiguous run, and
 * calculateLevels() applies it to the first two channels of a buffer, repeating the same
 * arithmetic inline for interleaved channels.
 */
#include "Tonwick/Services/Audio/LevelMeter.hpp"

#include <algorithm>
#include <cmath>

namespace Tonwick {

float LevelMeter::level(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  // Squares are summed in double so long blocks keep their precision.
  for (float s : samples) sum += double(s) * double(s);
  const double rms = std::sqrt(sum / double(samples.size()));
  // Example: an RMS of 0.1 is -20 dB and maps to (-20 + 60) / 60 ≈ 0.667; silence floors at 1e-4
  // (-80 dB) and clamps to 0; an RMS of 1 maps to 1.
  const double decibels = 20.0 * std::log10(std::max(rms, 0.0001));
  return static_cast<float>(std::clamp((decibels + 60.0) / 60.0, 0.0, 1.0));
}

AudioLevels LevelMeter::calculateLevels(const audio::PCMBuffer& buffer) {
  if (buffer.channelCount() == 0 || buffer.frameLength() == 0 || !buffer.floatChannelData(0)) return {};
  const std::uint32_t n = buffer.frameLength();
  // With a stride above 1 the channels are interleaved, so frame f of a channel lies at p[f *
  // stride].
  const std::uint32_t stride = buffer.stride();
  auto channelLevel = [&](std::uint32_t channel) {
    const float* p = buffer.floatChannelData(channel);
    if (stride == 1) return level({p, n});
    double sum = 0;
    for (std::uint32_t f = 0; f < n; ++f) sum += double(p[f * stride]) * double(p[f * stride]);
    const double decibels = 20.0 * std::log10(std::max(std::sqrt(sum / n), 0.0001));
    return static_cast<float>(std::clamp((decibels + 60.0) / 60.0, 0.0, 1.0));
  };
  AudioLevels levels;
  levels.left = channelLevel(0);
  levels.right = buffer.channelCount() > 1 ? channelLevel(1) : levels.left;
  return levels;
}

}  // namespace Tonwick

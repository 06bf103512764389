// Energy and voice-activity measurements of the audio processor.

#include <algorithm>
#include <cmath>
#include <limits>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Audio/EnergyVAD.hpp"

namespace Parlatrix {

namespace {

// Sums in double so long frames keep single-precision accuracy.
float rootMeanSquare(std::span<const float> samples) {
  // Empty input returns 0 instead of dividing by zero.
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace

// Chunk i starts at i × frameLengthSamples and runs frameLengthSamples plus the overlap, cut at
// the end of the samples. Its flag is whether the chunk's RMS is strictly above the threshold. For
// example, 4000 samples, a frame length of 1600, no overlap and 3 chunks give [0,1600),
// [1600,3200) and [3200,4000).
std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> samples,
                                                                 std::int64_t chunkCount,
                                                                 int frameLengthSamples,
                                                                 int frameOverlapSamples,
                                                                 float energyThreshold) {
  std::vector<bool> flags;
  // A non-positive frame length would put every chunk at sample 0, so it yields an empty result,
  // just as a non-positive chunk count does.
  if (chunkCount <= 0 || frameLengthSamples <= 0) return flags;
  flags.reserve(static_cast<std::size_t>(chunkCount));
  const auto count = static_cast<std::int64_t>(samples.size());
  // A negative overlap is treated as none.
  const std::int64_t overlap = std::max(frameOverlapSamples, 0);
  for (std::int64_t i = 0; i < chunkCount; ++i) {
    const std::int64_t start = i * frameLengthSamples;
    // Chunks that start past the audio are flagged silent, so the result always has chunkCount
    // entries.
    if (start >= count) {
      flags.push_back(false);
      continue;
    }
    const std::int64_t end = std::min(start + frameLengthSamples + overlap, count);
    const float rms = rootMeanSquare(
        samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    flags.push_back(rms > energyThreshold);
  }
  return flags;
}

float AudioProcessor::calculateAverageEnergy(std::span<const float> samples) {
  return rootMeanSquare(samples);
}

// Empty input returns 0 for avg and leaves max and min at their defaults. Otherwise max and min
// are the largest and smallest absolute sample values.
AudioEnergy AudioProcessor::calculateEnergy(std::span<const float> samples) {
  AudioEnergy energy;
  energy.avg = rootMeanSquare(samples);
  if (samples.empty()) return energy;
  float largest = 0.0f;
  float smallest = std::numeric_limits<float>::infinity();
  for (float s : samples) {
    const float magnitude = std::fabs(s);
    largest = std::max(largest, magnitude);
    smallest = std::min(smallest, magnitude);
  }
  energy.max = largest;
  energy.min = smallest;
  return energy;
}

// Maps the RMS level in decibels linearly from the reference level (0) to full scale, 0 dB (1).
// With the default reference 0.001 (-60 dB), an RMS of 0.01 (-40 dB) gives (-40 + 60) / 60 ≈ 0.33.
// Silence gives log10(0) = -inf, which clamps to 0.
float AudioProcessor::calculateRelativeEnergy(std::span<const float> samples,
                                              std::optional<float> reference) {
  const float rms = rootMeanSquare(samples);
  const float level = 20.0f * std::log10(rms);
  // The floor of 1e-8 keeps the reference's logarithm finite (-160 dB).
  const float ref = reference ? std::max(*reference, 1e-8f) : 0.001f;
  const float refLevel = 20.0f * std::log10(ref);
  const float relative = (level - refLevel) / (0.0f - refLevel);
  if (std::isnan(relative)) return 0.0f;
  return std::clamp(relative, 0.0f, 1.0f);
}

// Each entry stands for 0.1 s. The method takes the last n entries, then tests only the oldest
// keep of them. For n = 8, all 8 are tested. For n = 15, keep is 10, so the newest 5 are skipped.
// For n = 30, keep is 20.
bool AudioProcessor::isVoiceDetected(std::span<const float> relativeEnergies, float nextBufferInSeconds,
                                     float silenceThreshold) {
  const float buffers = nextBufferInSeconds / 0.1f;
  std::size_t n = 0;
  if (buffers > 0.0f) {
    // A very large or infinite ratio takes every entry instead of overflowing the cast. A zero,
    // negative or NaN ratio leaves n at 0, so the result is false.
    n = buffers >= static_cast<float>(std::numeric_limits<std::int32_t>::max())
            ? relativeEnergies.size()
            : static_cast<std::size_t>(buffers);
  }
  n = std::min(n, relativeEnergies.size());
  const auto recent = relativeEnergies.last(n);
  // The newest ten are left out only when more than twenty are looked at.
  const std::size_t keep =
      std::min(recent.size(), std::max<std::size_t>(recent.size() > 10 ? recent.size() - 10 : 0, 10));
  return std::any_of(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(keep),
                     [&](float e) { return e > silenceThreshold; });
}

// Each call builds a default energy detector: 16 kHz, 1600-sample frames, threshold 0.02.
std::vector<IndexRange> AudioProcessor::calculateNonSilentChunks(std::span<const float> samples) {
  return EnergyVAD().calculateActiveChunks(samples);
}

}  // namespace Parlatrix

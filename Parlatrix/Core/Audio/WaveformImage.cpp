/*
 * Builds a WaveformImage from samples. Width and height are truncated and range-checked, and the
 * sample count is checked against the pixel count. The first width x height samples are then
 * copied byte for byte, one float per pixel.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "Parlatrix/Core/Audio/AudioProcessing.hpp"
#include "Parlatrix/Core/WhisperError.hpp"

namespace Parlatrix {

namespace {

// trunc(value) as a pixel count: at least 1 and small enough that 4 x width x height bytes stay addressable.
std::optional<std::int64_t> pixelCount(double value) {
  // NaN and infinities are rejected before truncation. 2.9 becomes 2, while 0.5 becomes 0 and is
  // rejected.
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  if (whole < 1 || whole > double(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::string sizeText(double width, double height) {
  char text[96];
  std::snprintf(text, sizeof text, "%g x %g", width, height);
  return text;
}

}  // namespace

WaveformImage AudioProcessing::createWaveformImage(std::span<const float> audio, double width,
                                                   double height) {
  const auto w = pixelCount(width), h = pixelCount(height);
  // Dividing instead of multiplying keeps the check itself from overflowing; it ensures w x h x 4
  // bytes fits in int64.
  if (!w || !h || *w > std::numeric_limits<std::int64_t>::max() / 4 / *h)
    throw WhisperError::audioProcessingFailed("Invalid waveform image size " + sizeText(width, height));
  const std::int64_t pixels = *w * *h;
  // Extra samples are ignored; a 2 x 2 image needs at least 4 samples.
  if (std::int64_t(audio.size()) < pixels)
    throw WhisperError::audioProcessingFailed(
        "Too few samples for a " + std::to_string(*w) + " x " + std::to_string(*h) +
        " waveform image: " + std::to_string(audio.size()) + " of " + std::to_string(pixels));
  WaveformImage image;
  image.width = static_cast<int>(*w);
  image.height = static_cast<int>(*h);
  image.bytesPerRow = static_cast<std::size_t>(*w) * 4;
  image.pixels.resize(static_cast<std::size_t>(pixels) * 4);
  static_assert(sizeof(float) == 4);
  // pixels.size() is the pixel count x 4 bytes, exactly one float per pixel, so the copy stays
  // within the samples checked above.
  std::memcpy(image.pixels.data(), audio.data(), image.pixels.size());
  return image;
}

}  // namespace Parlatrix

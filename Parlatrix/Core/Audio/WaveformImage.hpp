#pragma once
// A bitmap made from samples: width x height pixels of 4 bytes (8 bits per component) in rows of
// 4 x width bytes, each pixel a 32-bit little-endian premultiplied-alpha value with alpha in the top byte
// (in memory blue, green, red, alpha; Qt's QImage::Format_ARGB32_Premultiplied on this machine), device RGB.
// The pixel bytes are the raw bytes of the samples, one float per pixel, not drawn or scaled.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Parlatrix {

struct WaveformImage {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;  // 4 x width
  std::vector<std::uint8_t> pixels;
};

}  // namespace Parlatrix

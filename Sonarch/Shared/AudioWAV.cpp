#include "Sonarch/Shared/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Sonarch {
namespace {

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string AudioWAV::data(std::span<const float> samples, double sampleRate) {
  // The peak of the finite samples: an infinite one would turn every other sample into NaN.
  float peak = 0;
  for (float s : samples)
    if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
  const std::uint64_t dataBytes = 2 * static_cast<std::uint64_t>(samples.size());
  std::string out;
  out.reserve(44 + dataBytes);
  out += "RIFF";
  put(out, dataBytes + 36, 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, static_cast<std::uint64_t>(sampleRate), 4);
  put(out, static_cast<std::uint64_t>(sampleRate * 2.0), 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out += "data";
  put(out, dataBytes, 4);
  for (float s : samples) {
    // NaN is written as silence and the infinities as full scale.
    const float y = std::isnan(s) ? 0.0f : (peak > 0 && std::isfinite(s) ? s / peak : s);
    const auto value =
        y >= 1.0f ? std::int16_t{32767} : static_cast<std::int16_t>(std::max(y, -1.0f) * 32767.0f);
    put(out, static_cast<std::uint16_t>(value), 2);
  }
  return out;
}

}  // namespace Sonarch

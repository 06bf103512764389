#pragma once
// A sample array as the bytes of a 16-bit PCM mono WAV file, peak-normalised.

#include <span>
#include <string>

namespace Sonarch {

struct AudioWAV {
  // The 44-byte header and the samples divided by their peak (when above 0), as signed 16-bit values
  // (32767 at 1.0 and above, else max(y, -1) x 32767 truncated toward zero), little-endian. The peak is
  // that of the finite samples; NaN becomes 0 and the infinities full scale (32767, -32767).
  static std::string data(std::span<const float> samples, double sampleRate);
};

}  // namespace Sonarch

#pragma once
#include <cstdint>
#include <vector>

namespace Parlatrix {

// One piece of long audio cut at a silence.
struct AudioChunk {
  // Index of the chunk's first sample in the whole 16 kHz sample array.
  std::int64_t seekOffsetIndex = 0;
  std::vector<float> audioSamples;

  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

}  // namespace Parlatrix

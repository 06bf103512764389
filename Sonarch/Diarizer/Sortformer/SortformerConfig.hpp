#pragma once
// The streaming Sortformer diarizer's chunk and cache geometry, with its three presets. The geometry
// picks the model bundle (ModelNames::Sortformer::bundle).

#include <cstdint>

namespace Sonarch {

struct SortformerConfig {
  std::int64_t subsamplingFactor = 8;  // encoder subsampling
  std::int64_t chunkLen = 6;           // chunk length and its left and right context, in encoder frames
  std::int64_t chunkLeftContext = 1;
  std::int64_t chunkRightContext = 7;
  std::int64_t fifoLen = 40;       // FIFO of recent frames
  std::int64_t spkcacheLen = 188;  // speaker cache

  static const SortformerConfig& defaultConfig() {
    static const SortformerConfig config{8, 6, 1, 7, 40, 188};
    return config;
  }
  static const SortformerConfig& nvidiaLowLatency() {
    static const SortformerConfig config{8, 6, 1, 7, 188, 188};
    return config;
  }
  static const SortformerConfig& nvidiaHighLatency() {
    static const SortformerConfig config{8, 340, 1, 40, 40, 188};
    return config;
  }
};

}  // namespace Sonarch

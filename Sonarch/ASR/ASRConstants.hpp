/*
 * Shared sizes of the recognizer. A 160-sample mel hop with eightfold encoder subsampling gives
 * 1280 samples per encoder frame. calculateEncoderFrames rounds a sample count up to whole frames:
 * 16000 samples give 12.5, so 13 frames.
 */
#pragma once
// Fixed sizes of the transducer recognizer.

#include <cmath>
#include <cstdint>

namespace Sonarch {

struct ASRConstants {
  static constexpr std::int64_t melHopSize = 160;
  static constexpr std::int64_t encoderSubsampling = 8;
  static constexpr std::int64_t encoderHiddenSize = 1024;
  static constexpr std::int64_t decoderHiddenSize = 640;
  static constexpr std::int64_t samplesPerEncoderFrame = melHopSize * encoderSubsampling;  // 80 ms at 16 kHz
  static constexpr double highWERThreshold = 0.15;

  // ceil(samples / 1280).
  static std::int64_t calculateEncoderFrames(std::int64_t samples) {
    return static_cast<std::int64_t>(
        std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
  }
};

}  // namespace Sonarch

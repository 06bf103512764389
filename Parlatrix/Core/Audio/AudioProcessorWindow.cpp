// The window cutter: one model window out of a sample array.

#include <algorithm>
#include <cstring>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Utilities/Logging.hpp"

namespace Parlatrix {

// Always returns exactly toLength samples: the samples available from startAt, then zeros. For
// example, 1000 samples, startAt 800 and toLength 480 copy 200 samples and zero 280.
std::optional<ml::MultiArray> AudioProcessor::padOrTrimAudio(std::span<const float> audioArray,
                                                             std::int64_t startAt, std::int64_t toLength,
                                                             bool /*saveSegment*/) {
  const auto count = static_cast<std::int64_t>(audioArray.size());
  // Empty input always fails here, because no start index lies inside it.
  if (startAt < 0 || startAt >= count) {
    Logging::error("startIndex is outside the buffer size");
    return std::nullopt;
  }
  if (toLength <= 0) {
    Logging::error("Window length must be positive");
    return std::nullopt;
  }
  const std::int64_t end = std::min(startAt + toLength, count);
  const auto copied = static_cast<std::size_t>(end - startAt);
  // The array is sized by toLength, not by the number of samples copied, so a window near the end
  // is padded and not shortened.
  ml::MultiArray window({toLength}, ml::DataType::Float32);
  float* out = window.dataAs<float>();
  std::memcpy(out, audioArray.data() + startAt, copied * sizeof(float));
  std::fill(out + copied, out + toLength, 0.0f);
  return window;
}

std::optional<ml::MultiArray> AudioProcessor::padOrTrim(std::span<const float> audioArray,
                                                        std::int64_t startAt, std::int64_t toLength) {
  return padOrTrimAudio(audioArray, startAt, toLength);
}

}  // namespace Parlatrix

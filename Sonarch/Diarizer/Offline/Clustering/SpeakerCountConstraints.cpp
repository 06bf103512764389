/*
 * Turns optional exact, minimum and maximum speaker-count requests into bounds inside [1, n],
 * where n is the embedding count. An exact request overrides both bounds, and a minimum above the
 * maximum is lowered to it with a warning.
 */
#include "Sonarch/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include <algorithm>
#include <string>

#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

namespace {
const AppLogger& logger() {
  static const AppLogger instance("SpeakerCountConstraints");
  return instance;
}
}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t n, std::optional<std::int64_t> exact,
                                                         std::optional<std::int64_t> min,
                                                         std::optional<std::int64_t> max) {
  // Example: n = 5, no exact request, min 7, max 3 gives lower 7 and upper 3. These clamp to 5 and
  // 3, then the minimum drops to 3, so numSpeakers becomes 3. With n of zero or less, both bounds
  // still end at 1.
  const std::int64_t lower = exact ? *exact : (min ? *min : 1);
  const std::int64_t upper = exact ? *exact : (max ? *max : n);
  std::int64_t minimum = std::max<std::int64_t>(1, std::min(lower, n));
  const std::int64_t maximum = std::max<std::int64_t>(1, std::min(upper, n));
  if (minimum > maximum) {
    logger().warning("minSpeakers (" + std::to_string(minimum) + ") > maxSpeakers (" +
                     std::to_string(maximum) + "); clamping minSpeakers to " + std::to_string(maximum));
    minimum = maximum;
  }
  SpeakerCountConstraints result;
  result.minSpeakers = minimum;
  result.maxSpeakers = maximum;
  if (minimum == maximum) result.numSpeakers = minimum;
  logger().debug("Resolved constraints: numSpeakers=" +
                 (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                 ", min=" + std::to_string(minimum) + ", max=" + std::to_string(maximum));
  return result;
}

}  // namespace Sonarch

#pragma once
// Firm speaker-count bounds of one run, from the optional exact, minimum and maximum requests.

#include <cstdint>
#include <optional>

namespace Sonarch {

struct SpeakerCountConstraints {
  std::optional<std::int64_t> numSpeakers;  // present exactly when minimum equals maximum
  std::int64_t minSpeakers = 1;
  std::int64_t maxSpeakers = 1;

  static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                         std::optional<std::int64_t> minSpeakers,
                                         std::optional<std::int64_t> maxSpeakers);
};

}  // namespace Sonarch

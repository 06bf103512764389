#pragma once
#include <cstdint>

namespace Tonwick {

// A capture time stamp: a frame position at a sample rate.
struct AudioTime {
  std::int64_t sampleTime = 0;
  double sampleRate = 0;
};

}  // namespace Tonwick

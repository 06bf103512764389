#pragma once

namespace Tonwick {

// A left/right pair of meter levels, each 0 to 1.
struct AudioLevels {
  float left = 0;
  float right = 0;
  friend bool operator==(const AudioLevels&, const AudioLevels&) = default;
};

}  // namespace Tonwick

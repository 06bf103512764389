#pragma once
// Console lines of the application: one whole line per call on standard output, never interleaved
// with another thread's line.

#include <string_view>

namespace Tonwick {

class Console {
 public:
  static void print(std::string_view line);
};

}  // namespace Tonwick

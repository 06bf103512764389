#pragma once
// How many times slower a program runs under a sanitizer: behaviour bounds (a cancellation ends within a
// second) are multiplied by it, so that they hold on a loaded machine under ThreadSanitizer too.

#include <chrono>

namespace testsupport {

#if defined(__SANITIZE_THREAD__)
inline constexpr double sanitizerSlowdown = 6.0;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double sanitizerSlowdown = 3.0;
#else
inline constexpr double sanitizerSlowdown = 1.0;
#endif

// A bound on a wait, given as it holds without a sanitizer, scaled by the slowdown of this build.
inline std::chrono::milliseconds sanitizerScaled(std::chrono::milliseconds plain) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(plain.count()) * sanitizerSlowdown));
}

}  // namespace testsupport

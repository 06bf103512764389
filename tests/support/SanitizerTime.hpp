#pragma once
// How many times slower a program runs under a sanitizer: behaviour bounds (a cancellation ends within a
// second) are multiplied by it, so that they hold on a loaded machine under ThreadSanitizer too.

namespace testsupport {

#if defined(__SANITIZE_THREAD__)
inline constexpr double sanitizerSlowdown = 6.0;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double sanitizerSlowdown = 3.0;
#else
inline constexpr double sanitizerSlowdown = 1.0;
#endif

}  // namespace testsupport

#pragma once
// A sleep that a cancellation token cuts short.

#include <algorithm>
#include <chrono>
#include <thread>

#include "Platform/Foundation/Cancellation.hpp"

namespace foundation {

// Sleeps for `duration`; with a token, wakes within a few hundredths of a second of its cancellation and
// throws CancellationError.
inline void sleepFor(std::chrono::duration<double> duration, const CancellationToken* token) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  if (token == nullptr) {
    std::this_thread::sleep_until(until);
    return;
  }
  for (;;) {
    token->checkCancellation();
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

}  // namespace foundation

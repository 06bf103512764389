#pragma once
// Runs the GUI thread's event loop until a condition holds or a timeout passes (tests of Qt services).

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/SanitizerTime.hpp"

namespace testsupport {

template <typename Condition>
bool waitUntil(Condition condition,
               std::chrono::milliseconds timeout = sanitizerScaled(std::chrono::seconds(5))) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the event loop for a while (to let late events show up, or not).
inline void spinFor(std::chrono::milliseconds duration) {
  waitUntil([] { return false; }, duration);
}

// The longest the GUI thread went without running its event loop while this object lived (a 10 ms timer
// notes every turn): how long a window would have stood frozen.
class EventLoopStallMeter {
 public:
  EventLoopStallMeter() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
  }
  std::chrono::milliseconds longest() {
    tick();
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  void tick() {
    const auto now = std::chrono::steady_clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  QTimer timer_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest_{};
};

}  // namespace testsupport

#pragma once
// Runs the GUI thread's event loop until a condition holds or a timeout passes (tests of Qt services).

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <thread>

namespace testsupport {

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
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

}  // namespace testsupport

#pragma once
// Hands work from a worker thread back to the GUI thread, for an object that may be gone by then.

#include <QCoreApplication>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "Tonwick/Services/Threading/QueuedCall.hpp"

namespace Tonwick {

// Runs `fn` on the GUI thread in a later turn of its event loop, unless `alive` has expired by then (the
// owner resets it in its destructor, on the GUI thread, so the check cannot race the destruction).
inline void postToGuiThread(std::weak_ptr<bool> alive, std::function<void()> fn) {
  invokeQueued(QCoreApplication::instance(), [alive = std::move(alive), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

// Runs `work` on a new worker thread; `then` receives its exception (or none) on the GUI thread.
inline void runOnWorker(std::weak_ptr<bool> alive, std::function<void()> work,
                        std::function<void(std::exception_ptr)> then) {
  std::thread([alive = std::move(alive), work = std::move(work), then = std::move(then)]() mutable {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    postToGuiThread(alive, [then = std::move(then), error] { then(error); });
  }).detach();
}

}  // namespace Tonwick

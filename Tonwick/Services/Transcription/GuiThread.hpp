#pragma once
// Hands work from a worker thread back to the GUI thread, for an object that may be gone by then.

#include <QCoreApplication>
#include <functional>
#include <memory>
#include <utility>

#include "Platform/Foundation/WorkerThreads.hpp"
#include "Tonwick/Services/Threading/QueuedCall.hpp"

namespace Tonwick {

// Runs `fn` on the GUI thread in a later turn of its event loop, unless `alive` has expired by then (the
// owner resets it in its destructor, on the GUI thread, so the check cannot race the destruction).
inline void postToGuiThread(std::weak_ptr<bool> alive, std::function<void()> fn) {
  invokeQueued(QCoreApplication::instance(), [alive = std::move(alive), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

// Runs `work` on a new thread of `workers` (its owner's, which waits for it before it ends); `then`
// receives its exception (or none) on the GUI thread, after what the work held has been released.
inline void runOnWorker(foundation::WorkerThreads& workers, std::weak_ptr<bool> alive,
                        std::function<void()> work, std::function<void(std::exception_ptr)> then) {
  workers.start([alive = std::move(alive), work = std::move(work), then = std::move(then)]() mutable {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    work = nullptr;
    postToGuiThread(alive, [then = std::move(then), error] { then(error); });
  });
}

}  // namespace Tonwick

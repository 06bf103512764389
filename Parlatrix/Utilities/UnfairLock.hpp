#pragma once
// A non-recursive mutual-exclusion lock with one scoped operation.

#include <mutex>
#include <utility>

namespace Parlatrix {

class UnfairLock {
 public:
  // Runs the body with the lock held and returns its result; an exception from the body releases the
  // lock and reaches the caller unchanged. The body must not take this lock again.
  template <typename Body>
  decltype(auto) withLock(Body&& body) {
    std::lock_guard guard(mutex_);
    return std::forward<Body>(body)();
  }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

}  // namespace Parlatrix

#pragma once
// Runs a function later in the thread of a Qt object, through that object's event queue: how capture
// callbacks and worker threads hand results to the GUI thread.

#include <QMetaObject>
#include <QObject>
#include <type_traits>
#include <utility>

#include "Platform/Foundation/ThreadSanitizer.hpp"

namespace Tonwick {

namespace detail {

// Qt orders a queued call after everything the calling thread did before it, through a queue inside
// libQt6Core that ThreadSanitizer cannot see. The call object announces the hand-off itself: its last
// construction (the copy Qt keeps, made before the call is queued) releases at its own address, and the
// receiving thread acquires there before it reads anything of it. After running it releases again: the
// sender's thread may drop Qt's last reference and destroy the call (and what it holds) once it ran, with
// Qt's reference count, also out of sight, as the only ordering.
template <typename F>
class QueuedCall {
 public:
  explicit QueuedCall(F function) : function_(std::move(function)) {}
  QueuedCall(QueuedCall&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : function_(std::move(other.function_)) {
    foundation::sanitizer::release(this);
  }
  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;
  QueuedCall& operator=(QueuedCall&&) = delete;
  ~QueuedCall() { foundation::sanitizer::acquire(this); }  // also when Qt drops the call unrun

  void operator()() {
    foundation::sanitizer::acquire(this);
    function_();
    foundation::sanitizer::release(this);
  }

 private:
  F function_;
};

}  // namespace detail

// Queues the call in the object's thread; false, and the function is dropped, when there is no object.
template <typename F>
bool invokeQueued(QObject* context, F&& function) {
  if (!context) return false;
  return QMetaObject::invokeMethod(context, detail::QueuedCall<std::decay_t<F>>(std::forward<F>(function)),
                                   Qt::QueuedConnection);
}

}  // namespace Tonwick

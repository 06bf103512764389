#pragma once
// Cooperative cancellation: a token shared between the caller and the work; the work checks it where
// it can stop and throws CancellationError.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace foundation {

class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Whether `error` holds a CancellationError (false for no error).
inline bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

class CancellationToken {
 public:
  // A token that can be cancelled; a default-constructed token shares fresh state too.
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const;
  bool isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  // Throws CancellationError when cancelled.
  void checkCancellation() const {
    if (isCancelled()) throw CancellationError();
  }
  // Runs the handler on cancel (at once when already cancelled). Handlers run on the cancelling thread.
  void onCancel(std::function<void()> handler) const;
  // Whether both tokens share one state (copies of one token).
  bool sameAs(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::function<void()>> handlers;
  };
  std::shared_ptr<State> state_;
};

inline void CancellationToken::cancel() const {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    handlers.swap(state_->handlers);
  }
  for (auto& h : handlers) h();
}

inline void CancellationToken::onCancel(std::function<void()> handler) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      state_->handlers.push_back(std::move(handler));
      return;
    }
  }
  handler();
}

}  // namespace foundation

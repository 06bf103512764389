#pragma once
// Cooperative cancellation: a token shared between the caller and the work; the work checks it where
// it can stop and throws CancellationError.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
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
  // Returns the registration for removeHandler (0 when the handler already ran).
  std::uint64_t onCancel(std::function<void()> handler) const;
  // Forgets a registered handler (nothing happens when it ran or was removed already), so that a
  // long-lived token does not gather the handlers of work that has ended.
  void removeHandler(std::uint64_t registration) const;
  // How many handlers wait for a cancel.
  std::size_t waitingHandlers() const {
    std::lock_guard lock(state_->mutex);
    return state_->handlers.size();
  }
  // Whether both tokens share one state (copies of one token).
  bool sameAs(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::uint64_t nextRegistration = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers;
  };
  std::shared_ptr<State> state_;
};

inline void CancellationToken::cancel() const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    handlers.swap(state_->handlers);
  }
  for (auto& h : handlers) h.second();
}

inline std::uint64_t CancellationToken::onCancel(std::function<void()> handler) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      const auto registration = state_->nextRegistration++;
      state_->handlers.emplace_back(registration, std::move(handler));
      return registration;
    }
  }
  handler();
  return 0;
}

inline void CancellationToken::removeHandler(std::uint64_t registration) const {
  std::lock_guard lock(state_->mutex);
  auto& handlers = state_->handlers;
  for (auto it = handlers.begin(); it != handlers.end(); ++it)
    if (it->first == registration) {
      handlers.erase(it);
      return;
    }
}

}  // namespace foundation

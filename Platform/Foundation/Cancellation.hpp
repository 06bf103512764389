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

// Why work was cancelled. Work that leaves results behind as it goes (a download's files) keeps them
// whatever the reason, except when its owner asked to throw them away.
enum class CancellationReason {
  stopped,     // no longer wanted for now (the default)
  ending,      // its owner ends: a service going away, the program quitting or told to end
  superseded,  // another request took its place (another model chosen)
  discard,     // the user asked to stop it and throw away what it made
};

class CancellationToken {
 public:
  // A token that can be cancelled; a default-constructed token shares fresh state too.
  CancellationToken() : state_(std::make_shared<State>()) {}

  // The first cancel's reason is kept, except that a later `discard` replaces it: the user's own request
  // to throw the work's results away holds whoever stopped the work first.
  void cancel(CancellationReason reason = CancellationReason::stopped) const;
  bool isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  // The reason of the cancel (`stopped` while not cancelled).
  CancellationReason reason() const { return state_->reason.load(std::memory_order_acquire); }
  // Whether the work was cancelled to throw away what it made.
  bool discards() const { return isCancelled() && reason() == CancellationReason::discard; }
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
    std::atomic<CancellationReason> reason{CancellationReason::stopped};
    std::mutex mutex;
    std::uint64_t nextRegistration = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers;
  };
  std::shared_ptr<State> state_;
};

inline void CancellationToken::cancel(CancellationReason reason) const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers;
  {
    std::lock_guard lock(state_->mutex);
    // The reason is in place before anyone can see the token cancelled.
    if (!state_->cancelled.load(std::memory_order_acquire) || reason == CancellationReason::discard)
      state_->reason.store(reason, std::memory_order_release);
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

#pragma once
// Thread-safe queues. BlockingQueue: bounded or unbounded FIFO with close. Channel: an asynchronous
// stream of values that the producer finishes, optionally with an error the consumer receives.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace foundation {

template <typename T>
class BlockingQueue {
 public:
  // capacity 0 means unbounded.
  explicit BlockingQueue(std::size_t capacity = 0) : capacity_(capacity) {}

  // Blocks while full; false when the queue is closed.
  bool push(T value) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [&] { return closed_ || capacity_ == 0 || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  template <typename Rep, typename Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    notEmpty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mutex_);
    return takeLocked();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : queue_(capacity) {}

  bool send(T value) { return queue_.push(std::move(value)); }

  // Ends the stream; a given error is rethrown to the consumer after the remaining values.
  void finish(std::exception_ptr error = nullptr) {
    {
      std::lock_guard lock(mutex_);
      if (!error_ && !cancelled_) error_ = error;
    }
    queue_.close();
    terminated();
  }

  // The consumer's end: the stream ends at once, its buffered values are dropped, and later sends fail.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      error_ = nullptr;
    }
    queue_.close();
    while (queue_.tryPop()) {
    }
    terminated();
  }

  bool isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Called once, on the thread that ends the stream (finished, failed or cancelled), outside every lock of
  // the channel; at once when the stream has already ended.
  void setTerminationHandler(std::function<void()> handler) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        onTermination_ = std::move(handler);
        return;
      }
    }
    if (handler) handler();
  }

  // The next value; nullopt at the end of the stream; rethrows the producer's error at the end.
  std::optional<T> receive() {
    auto value = queue_.pop();
    if (!value) {
      std::lock_guard lock(mutex_);
      if (error_) std::rethrow_exception(error_);
    }
    return value;
  }

  bool isFinished() const { return queue_.isClosed(); }

 private:
  void terminated() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      handler = std::move(onTermination_);
    }
    if (handler) handler();
  }

  BlockingQueue<T> queue_;
  mutable std::mutex mutex_;
  std::exception_ptr error_;
  bool cancelled_ = false;
  bool ended_ = false;
  std::function<void()> onTermination_;
};

}  // namespace foundation

#pragma once
// A named serial queue: one worker thread runs submitted work in order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace foundation {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs what was submitted, then stops the worker.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  void async(std::function<void()> work);

  // Runs the work on the queue and waits for it; exceptions reach the caller.
  // Called from the queue's own thread it runs the work in place (no deadlock).
  template <typename F>
  auto sync(F&& work) -> decltype(work()) {
    if (isCurrent()) return work();
    std::packaged_task<decltype(work())()> task(std::forward<F>(work));
    auto future = task.get_future();
    async([&task] { task(); });
    return future.get();
  }

  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace foundation

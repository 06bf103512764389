#pragma once
// A named serial queue: one worker thread runs submitted work in order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace foundation {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs what was submitted, then stops the worker. Destroyed by work running on the queue itself (the
  // last owner of the queue's holder let go there), it cannot wait for its own thread: that thread then
  // runs what is still queued and ends on its own. The program's exit waits for such a thread before the
  // statics that exist by then are destroyed (its work may use them).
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

  bool isCurrent() const { return std::this_thread::get_id() == workerId_; }

 private:
  // Shared by the queue and its worker, so that a worker outliving its queue still has them.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stopping = false;
    bool ended = false;  // the worker has run its last work
  };
  static void run(const std::shared_ptr<State>& state);
  // Hands the worker of a queue destroyed on it to the process, which joins it once it has ended, at the
  // latest when the program exits.
  static void leave(std::thread worker, std::shared_ptr<State> state);

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread worker_;
  std::thread::id workerId_;
};

}  // namespace foundation

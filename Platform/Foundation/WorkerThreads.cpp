#include "Platform/Foundation/WorkerThreads.hpp"

#include <cstdlib>

namespace foundation {

namespace {

struct LeftThreads {
  struct Left {
    std::thread thread;
    std::function<bool()> ended;
  };
  std::mutex mutex;
  std::vector<Left> left;
};

LeftThreads& leftThreads() {
  static auto* threads = new LeftThreads;  // never destroyed: the exit hooks use it to the very end
  return *threads;
}

void joinLeftThreads() {
  auto& threads = leftThreads();
  for (;;) {
    std::vector<LeftThreads::Left> joining;
    {
      std::lock_guard lock(threads.mutex);
      joining.swap(threads.left);
    }
    if (joining.empty()) return;
    for (auto& left : joining) {
      // A left thread that ends the program itself cannot wait for its own end: it is kept as it is, and
      // ends with the program.
      if (left.thread.get_id() == std::this_thread::get_id()) {
        static auto* ending = new std::vector<std::thread>;  // never destroyed, like the list
        ending->push_back(std::move(left.thread));
      } else {
        left.thread.join();
      }
    }
  }
}

}  // namespace

void leaveToProgramEnd(std::thread thread, std::function<bool()> ended) {
  auto& threads = leftThreads();
  {
    std::lock_guard lock(threads.mutex);
    // Threads left earlier that have run their last work are joined now (they are ending or gone).
    std::erase_if(threads.left, [](auto& left) {
      const bool done = left.ended();
      if (done) left.thread.join();
      return done;
    });
    threads.left.push_back({std::move(thread), std::move(ended)});
  }
  // Exit hooks run in the reverse order of their registration, and each static's destructor is one: this
  // hook, registered now, runs before the destructors of all statics made so far.
  std::atexit(joinLeftThreads);
}

WorkerThreads::~WorkerThreads() {
  joinAll();
}

void WorkerThreads::start(std::function<void()> work) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The thread is made and recorded under the lock: a work that ends its owner at once waits in joinAll
  // until its thread is in the list (and is then handed to the program), and nothing here touches the
  // owner once the lock is let go.
  std::lock_guard lock(mutex_);
  // Threads whose work is done are joined as new ones start: a long-lived owner keeps only running ones.
  std::erase_if(workers_, [](Worker& w) {
    const bool done = w.ended->load(std::memory_order_acquire);
    if (done) w.thread.join();
    return done;
  });
  // Room first: once the thread runs, recording it must not fail.
  workers_.reserve(workers_.size() + 1);
  std::thread thread([work = std::move(work), ended]() mutable {
    work();
    work = nullptr;
    ended->store(true, std::memory_order_release);
  });
  workers_.push_back({std::move(thread), std::move(ended)});
}

void WorkerThreads::joinAll() {
  for (;;) {
    std::vector<Worker> joining;
    {
      std::lock_guard lock(mutex_);
      joining.swap(workers_);
    }
    if (joining.empty()) return;
    for (auto& w : joining) {
      if (w.thread.get_id() == std::this_thread::get_id())
        leaveToProgramEnd(std::move(w.thread),
                          [ended = w.ended] { return ended->load(std::memory_order_acquire); });
      else
        w.thread.join();
    }
  }
}

}  // namespace foundation

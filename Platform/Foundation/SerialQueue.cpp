#include "Platform/Foundation/SerialQueue.hpp"

#include <pthread.h>

#include <cstdlib>
#include <vector>

namespace foundation {

namespace {

// Workers whose queue was destroyed by their own work, with their queue's state.
template <typename State>
struct LeftWorkers {
  struct Left {
    std::thread thread;
    std::shared_ptr<State> state;
  };
  std::mutex mutex;
  std::vector<Left> left;
};

template <typename State>
LeftWorkers<State>& leftWorkers() {
  static auto* workers = new LeftWorkers<State>;  // never destroyed: the exit hooks use it to the very end
  return *workers;
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  worker_ = std::thread([state = state_] { run(state); });
  workerId_ = worker_.get_id();
  // Thread names are limited to 15 characters: keep the end of the label, which is the specific part.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(worker_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (!worker_.joinable()) return;
  // The worker keeps its own share of the state; it touches nothing of this object after the work that
  // destroys it returns.
  if (isCurrent())
    leave(std::move(worker_), state_);
  else
    worker_.join();
}

void SerialQueue::leave(std::thread worker, std::shared_ptr<State> state) {
  auto& workers = leftWorkers<State>();
  {
    std::lock_guard lock(workers.mutex);
    // Threads left earlier that have run their last work are joined now (they are ending or gone).
    std::erase_if(workers.left, [](auto& left) {
      bool ended = false;
      {
        std::lock_guard stateLock(left.state->mutex);
        ended = left.state->ended;
      }
      if (ended) left.thread.join();
      return ended;
    });
    workers.left.push_back({std::move(worker), std::move(state)});
  }
  // Exit hooks run in the reverse order of their registration, and each static's destructor is one: this
  // hook, registered now, runs before the destructors of all statics made so far.
  std::atexit(joinLeftWorkers);
}

void SerialQueue::joinLeftWorkers() {
  auto& workers = leftWorkers<State>();
  for (;;) {
    std::vector<typename LeftWorkers<State>::Left> joining;
    {
      std::lock_guard lock(workers.mutex);
      joining.swap(workers.left);
    }
    if (joining.empty()) return;
    for (auto& left : joining) {
      // A left worker that ends the program itself cannot wait for its own end.
      if (left.thread.get_id() == std::this_thread::get_id())
        left.thread.detach();
      else
        left.thread.join();
    }
  }
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->work.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->work.empty(); });
      if (state->work.empty()) {
        state->ended = true;
        return;
      }
      next = std::move(state->work.front());
      state->work.pop_front();
    }
    next();
  }
}

}  // namespace foundation

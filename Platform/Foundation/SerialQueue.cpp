#include "Platform/Foundation/SerialQueue.hpp"

#include <pthread.h>

#include "Platform/Foundation/WorkerThreads.hpp"

namespace foundation {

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
  leaveToProgramEnd(std::move(worker), [state = std::move(state)] {
    std::lock_guard lock(state->mutex);
    return state->ended;
  });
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

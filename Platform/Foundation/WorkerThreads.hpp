#pragma once
// Threads that run an owner's work, each joined before its owner ends: the owner asks its work to stop
// (its cancellation), then its WorkerThreads waits for every thread, so that none runs on after the owner,
// nor after the program's statics are destroyed (the log, the engines' tables).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace foundation {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  // Waits for every thread (joinAll).
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `work` on a new thread (std::system_error when none can start). What the work holds is released
  // on that thread as the work returns. The work must not throw.
  void start(std::function<void()> work);
  // Waits until every thread started so far has ended. Called on one of them (its work ended the owner),
  // that thread cannot wait for itself: it is handed to the program (leaveToProgramEnd).
  void joinAll();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::vector<Worker> workers_;
};

// Hands the program a thread that cannot be joined where it is (its own work ended its owner). It is joined
// once `ended` says it ran its last work, at the latest when the program exits: before the statics that
// exist at the hand-over are destroyed, since its work may use them.
void leaveToProgramEnd(std::thread thread, std::function<bool()> ended);

}  // namespace foundation

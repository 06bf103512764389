// Calls handed from worker threads to the GUI thread. Under ThreadSanitizer (scripts/sanitize.sh thread) this
// also shows that the hand-off is seen as ordered: the payloads are written in the worker and read in the
// GUI thread, which would be reported as a race if Qt's queue stayed out of the sanitizer's sight.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Tonwick/Services/Threading/QueuedCall.hpp"
#include "tests/support/EventLoopWait.hpp"

using Tonwick::invokeQueued;

TEST(QueuedCall, RunsInTheObjectsThreadInOrderWithWhatTheSenderWrote) {
  QObject target;
  std::vector<int> seen;  // touched in the GUI thread only
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        auto payload = std::make_shared<std::vector<float>>(256, float(w * 1000 + i));
        (*payload)[255] = float(-i);
        const bool queued = invokeQueued(&target, [&, w, i, payload] {
          EXPECT_EQ(QThread::currentThread(), target.thread());
          EXPECT_EQ((*payload)[0], float(w * 1000 + i));
          EXPECT_EQ((*payload)[255], float(-i));
          seen.push_back(w * 1000 + i);
        });
        EXPECT_TRUE(queued);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // the GUI thread runs calls meanwhile
      }
    });
  }
  // The calls run while the senders still send: nothing but the queue orders them (no join yet).
  const bool all = testsupport::waitUntil([&] { return seen.size() == 200; });
  for (auto& worker : workers) worker.join();
  ASSERT_TRUE(all);
  // Each sender's calls run in the order it made them.
  for (int w = 0; w < 2; ++w) {
    std::vector<int> mine;
    for (int value : seen)
      if (value / 1000 == w) mine.push_back(value % 1000);
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(mine, expected) << "sender " << w;
  }
}

TEST(QueuedCall, NothingRunsWithoutTheObject) {
  EXPECT_FALSE(invokeQueued(nullptr, [] { ADD_FAILURE() << "ran without an object"; }));
  auto* gone = new QObject;
  auto token = std::make_shared<int>(0);
  std::thread([&] {
    EXPECT_TRUE(invokeQueued(gone, [token] { ADD_FAILURE() << "ran after the object"; }));
  }).join();
  delete gone;  // its queued call is dropped, and with it what the call held
  QCoreApplication::processEvents();
  EXPECT_EQ(token.use_count(), 1);
}

// A call that holds the last reference to what it changes: Qt drops its own reference to the call after
// queueing it, so when the GUI thread is quick the call (and what it holds) is destroyed in the sender's
// thread after it ran in the GUI thread. That destruction must be ordered after the run.
TEST(QueuedCall, ACallDestroyedInTheSenderIsOrderedAfterItsRun) {
  QObject target;
  std::atomic<int> ran{0};
  std::atomic<bool> sending{true};
  const int calls = 5000;
  std::thread worker([&] {
    for (int i = 0; i < calls; ++i) {
      auto payload = std::make_shared<std::vector<float>>(64, 0.0f);
      invokeQueued(&target, [payload, &ran] {
        (*payload)[0] = 1.0f;  // written in the GUI thread, freed wherever the call ends
        ++ran;
      });
    }
    sending = false;
  });
  // The GUI thread runs the calls as they come, racing the sender's return from queueing each.
  while (sending || ran < calls) QCoreApplication::processEvents();
  worker.join();
  EXPECT_EQ(ran, calls);
}

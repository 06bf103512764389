/*
 * These tests check that a Progress parent counts a child's completed fraction toward the units it
 * assigned that child, and adds those units in full once the child finishes. They also check that
 * the parent notifies its observer and that cancelling it reaches children, including ones added
 * afterwards.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Foundation/Progress.hpp"

using foundation::Progress;

TEST(Progress, ChildrenCountForTheirPendingUnitsAndFoldInWhenFinished) {
  auto parent = Progress::make(10);
  auto child = Progress::make(4);
  parent->addChild(child, 6);
  parent->setCompletedUnitCount(2);
  // 2 of 10 units gives 0.2; the child's 6 units add nothing yet.
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.2);
  child->setCompletedUnitCount(2);  // half of 6 units
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.5);
  std::vector<double> seen;
  parent->setObserver([&](double f) { seen.push_back(f); });
  // The child finishing folds its 6 units into the parent: 2 + 6 = 8 of 10.
  child->setCompletedUnitCount(4);
  EXPECT_EQ(parent->completedUnitCount(), 8);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.8);
  ASSERT_FALSE(seen.empty());
  EXPECT_DOUBLE_EQ(seen.back(), 0.8);
  parent->setCompletedUnitCount(10);
  EXPECT_TRUE(parent->isFinished());
  // A total of zero reads as 0.0 instead of dividing by zero.
  EXPECT_DOUBLE_EQ(Progress::make(0)->fractionCompleted(), 0.0);
}

TEST(Progress, CancellationReachesChildrenAndConcurrentUpdatesAreSafe) {
  auto parent = Progress::make(100);
  std::vector<std::shared_ptr<Progress>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(Progress::make(1000));
    parent->addChild(children.back(), 25);
  }
  std::vector<std::thread> threads;
  for (auto& child : children)
    threads.emplace_back([child] {
      for (int k = 1; k <= 1000; ++k) child->setCompletedUnitCount(k);
    });
  for (auto& t : threads) t.join();
  // Four children of 25 units each, finished on separate threads, add up to the parent's 100.
  EXPECT_EQ(parent->completedUnitCount(), 100);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);

  auto root = Progress::make(2);
  auto pending = Progress::make(5);
  root->addChild(pending, 1);
  root->cancel();
  EXPECT_TRUE(pending->isCancelled());
  auto late = Progress::make(1);
  root->addChild(late, 1);
  EXPECT_TRUE(late->isCancelled());
}

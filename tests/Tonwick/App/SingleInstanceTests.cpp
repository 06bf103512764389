// One Tonwick per session: a second start reaches the running one, which comes to the front.
#include <gtest/gtest.h>

#include <QUuid>
#include <thread>

#include "Tonwick/App/SingleInstance.hpp"
#include "tests/support/EventLoopWait.hpp"

using namespace Tonwick;
TEST(SingleInstance, ASecondStartActivatesTheFirst) {
  const QString key = "tonwick-test-" + QUuid::createUuid().toString(QUuid::Id128);
  SingleInstance first(key);
  ASSERT_TRUE(first.listen());
  int activations = 0;
  QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
  std::thread second([&] {
    SingleInstance again(key);
    EXPECT_TRUE(again.notifyRunningInstance());
  });
  EXPECT_TRUE(testsupport::waitUntil([&] { return activations == 1; }));
  second.join();
  SingleInstance nobody("tonwick-test-" + QUuid::createUuid().toString(QUuid::Id128));
  EXPECT_FALSE(nobody.notifyRunningInstance());
}

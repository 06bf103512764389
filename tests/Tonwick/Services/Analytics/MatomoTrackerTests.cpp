// The analytics hit: its address, strictly encoded, and one real GET to a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Tonwick/Services/Analytics/MatomoTracker.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/hub/LoopbackHttpServer.hpp"

using namespace Tonwick;

TEST(MatomoTracker, AddressHasTheKeysInOrderAndEncodedValues) {
  EXPECT_EQ(MatomoTracker::trackingUrl("2.1.0"),
            "https://analytics.tonwick.org/matomo.php?idsite=1&rec=1&action_name=Tonwick%20Update%202.1.0"
            "&download=https://tonwick.org/assets/Linux/tonWick/Tonwick-2.1.0.tar.gz&send_image=0");
  struct Case {
    const char *text, *encoded;
  } cases[] = {{"a b", "a%20b"},   {"a&b=c", "a%26b%3Dc"}, {"1+1?#", "1%2B1%3F%23"}, {"é", "%C3%A9"},
               {"x/y:z", "x/y:z"}, {"~._-", "~._-"},       {"%20", "%2520"},         {"\n", "%0A"}};
  for (const auto& c : cases) EXPECT_EQ(MatomoTracker::encodeQueryComponent(c.text), c.encoded) << c.text;
  // A hostile version cannot add keys of its own.
  const auto url = MatomoTracker::trackingUrl("1&idsite=2");
  EXPECT_NE(url.find("action_name=Tonwick%20Update%201%26idsite%3D2"), std::string::npos);
  EXPECT_EQ(url.find("&idsite=2"), std::string::npos);
}

TEST(MatomoTracker, SendsOneGetWithTheVersion) {
  testsupport::LoopbackHttpServer server;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<httplib::Params> hits;
  server.server().Get("/matomo.php", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    hits.push_back(req.params);
    res.status = 204;
    arrived.notify_all();
  });
  server.start();
  foundation::WorkerThreads threads;
  MatomoTracker::trackUpdateDownload("2.1.0", server.baseUrl() + "/matomo.php", threads,
                                     foundation::CancellationToken());
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, testsupport::sanitizerScaled(std::chrono::seconds(10)),
                               [&] { return !hits.empty(); }));
  EXPECT_EQ(hits[0].find("action_name")->second, "Tonwick Update 2.1.0");
  EXPECT_EQ(hits[0].find("send_image")->second, "0");
}

// The program ends while the hit waits for a server gone silent: its owner's end token ends the request
// within about a second, and the owner's threads wait for it, so it runs on after nothing.
TEST(MatomoTracker, AHitEndsWithItsOwnerAndIsWaitedFor) {
  testsupport::LoopbackHttpServer server;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  int waiting = 0;
  server.server().Get("/matomo.php", [&](const httplib::Request&, httplib::Response& res) {
    // The answer's head goes out, then nothing until released or the connection is closed.
    res.set_chunked_content_provider("image/gif", [&](std::size_t, httplib::DataSink& sink) {
      std::unique_lock lock(mutex);
      ++waiting;
      while (!release && sink.is_writable()) released.wait_for(lock, std::chrono::milliseconds(50));
      --waiting;
      return false;
    });
  });
  server.start();
  const auto stalled = [&] {
    std::lock_guard lock(mutex);
    return waiting;
  };
  const auto bound = std::chrono::milliseconds(int(1000 * testsupport::sanitizerSlowdown));
  {
    const foundation::CancellationToken ending;
    foundation::WorkerThreads threads;
    MatomoTracker::trackUpdateDownload("2.1.0", server.baseUrl() + "/matomo.php", threads, ending);
    for (int i = 0; i < 3000 && stalled() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stalled(), 1) << "the hit never reached the server";
    const auto started = std::chrono::steady_clock::now();
    ending.cancel(foundation::CancellationReason::ending);
    threads.joinAll();
    EXPECT_LE(std::chrono::steady_clock::now() - started, bound + std::chrono::milliseconds(300));
  }
  for (int i = 0; i < 300 && stalled() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stalled(), 0) << "the request goes on";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
}

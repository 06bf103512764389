// The analytics hit: its address, strictly encoded, and one real GET to a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Tonwick/Services/Analytics/MatomoTracker.hpp"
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
  MatomoTracker::trackUpdateDownload("2.1.0", server.baseUrl() + "/matomo.php");
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !hits.empty(); }));
  EXPECT_EQ(hits[0].find("action_name")->second, "Tonwick Update 2.1.0");
  EXPECT_EQ(hits[0].find("send_image")->second, "0");
}

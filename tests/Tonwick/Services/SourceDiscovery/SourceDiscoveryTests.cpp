/*
 * Tests SourceDiscoveryService in two groups. Static rules turn stream and source records into
 * sorted application sources and device info. Live behaviour runs against a private sound server
 * started per fixture test: refresh, listener-driven updates, keeping lists on error, the
 * auto-refresh loop, and destruction during a hung refresh. Helpers build SinkInputInfo records
 * and flatten sources to display names. Server-backed tests pass listenerConnect as the listener's
 * connection bound and poll with waitUntil until results are published.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QSignalSpy>
#include <filesystem>

#include "Tonwick/Services/SourceDiscovery/DiscoveryError.hpp"
#include "Tonwick/Services/SourceDiscovery/SourceDiscoveryService.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Tonwick;
using testsupport::PrivateSoundServer;
using testsupport::waitUntil;
using namespace std::chrono_literals;

namespace {

// processBinary is always "player", so a stream without a name is shown as "player", and one
// without an id gets "app-player".
capture::SinkInputInfo stream(std::string name, std::int32_t pid, std::string id = {},
                              std::string role = {}) {
  capture::SinkInputInfo s;
  s.applicationName = std::move(name);
  s.applicationId = std::move(id);
  s.processId = pid;
  s.processBinary = "player";
  s.mediaRole = std::move(role);
  return s;
}

std::vector<std::string> names(const std::vector<AudioSource>& sources) {
  std::vector<std::string> result;
  for (const auto& s : sources) result.push_back(s.displayName());
  return result;
}

// The listener's connection bound, scaled with the sanitizer's slowdown.
const auto listenerConnect = testsupport::sanitizerScaled(SourceDiscoveryService::listenerConnectTimeout);

// Compares display names, so it also matches binary-derived names.
bool hasApplication(const SourceDiscoveryService& service, const std::string& name) {
  auto n = names(service.applications());
  return std::find(n.begin(), n.end(), name) != n.end();
}

}  // namespace

TEST(SourceDiscoveryRules, SortsByNameIgnoringCaseAndLeavesOutWhatIsNotAnApplication) {
  // Eight distinct streams plus a repeat: the empty name falls back to the binary, the "event"
  // role and pid 99 (passed below as the service's own process) are dropped, and pid 11 appears
  // twice.
  const std::vector<capture::SinkInputInfo> streams = {
      stream("zebra", 10),  stream("Beta", 11), stream("alpha", 12),
      stream("Alpha", 13),  stream("", 14),     stream("Ding", 15, {}, "event"),
      stream("Myself", 99), stream("beta", 16), stream("Beta", 11),  // a second stream of 11
  };
  auto apps = SourceDiscoveryService::makeApplicationSources(streams, 99);
  // Six remain: Ding and Myself are dropped, and the second pid-11 Beta adds nothing. Names equal
  // ignoring case keep input order (alpha before Alpha, Beta before beta), and the unnamed stream
  // sorts as "player", at index 4.
  EXPECT_EQ(names(apps), (std::vector<std::string>{"alpha", "Alpha", "Beta", "beta", "player", "zebra"}));
  // No application.name: the binary names it; no application.id: the binary identifies it.
  EXPECT_EQ(apps[4].appInfo()->processID, 14);
  EXPECT_EQ(apps[4].id(), "app-player");
}

TEST(SourceDiscoveryRules, DevicesKeepAStableIdentityAndFallbacks) {
  capture::SourceInfo s;
  s.index = 7;
  s.name = "alsa_input.usb-mic";
  s.description = "USB Mic";
  s.sampleRate = 44100;
  s.channelCount = 1;
  auto d = SourceDiscoveryService::makeDeviceInfo(s);
  // The id is the server index as text, while the uid is the source name, which stays the same
  // across index changes.
  EXPECT_EQ(d.id, "7");
  EXPECT_EQ(d.uid, "alsa_input.usb-mic");
  EXPECT_EQ(d.manufacturer, "Unknown");
  EXPECT_TRUE(d.isInput);
  EXPECT_FALSE(d.isOutput);
  EXPECT_EQ(d.channelCount, 1);

  // A record with only an index shows the fallbacks: "Unknown Device", 44100 Hz and two channels.
  capture::SourceInfo bare;
  bare.index = 3;
  auto first = SourceDiscoveryService::makeDeviceInfo(bare);
  auto again = SourceDiscoveryService::makeDeviceInfo(bare);
  EXPECT_EQ(first.uid, again.uid);  // never a new random identity at each refresh
  EXPECT_EQ(first.name, "Unknown Device");
  EXPECT_EQ(first.sampleRate, 44100);
  EXPECT_EQ(first.channelCount, 2);
}

class SourceDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TONWICK_REQUIRE_SOUND_SERVER();
    // A new server per test; a test may stop it early, and the pointer ends it at teardown.
    server = std::make_unique<PrivateSoundServer>();
  }
  std::unique_ptr<PrivateSoundServer> server;
};

TEST_F(SourceDiscoveryTest, RefreshListsPlayersAndInputDevices) {
  auto beta = server->playTone({.applicationName = "beta player", .applicationId = "org.test.beta"});
  auto alpha = server->playTone(
      {.applicationName = "Alpha Player", .applicationId = "org.test.alpha", .iconName = "alpha"});
  // A stream with the "event" role, which must not appear among applications.
  auto ding = server->playTone({.applicationName = "Notifier", .mediaRole = "event"});
  SourceDiscoveryService service(nullptr, listenerConnect);
  EXPECT_TRUE(service.applications().empty());
  EXPECT_TRUE(service.hasDeviceListener());
  bool done = false;
  service.refresh([&] { done = true; });
  EXPECT_TRUE(service.isRefreshing());
  bool secondDone = false;
  service.refresh([&] { secondDone = true; });  // returns at once while one runs
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // The refused refresh's callback is dropped, not run later.
  EXPECT_FALSE(secondDone);
  EXPECT_FALSE(service.isRefreshing());
  // Notifier is left out for its role; the other two sort ignoring case.
  EXPECT_EQ(names(service.applications()), (std::vector<std::string>{"Alpha Player", "beta player"}));
  // The id is the application id prefixed with "app-".
  EXPECT_EQ(service.applications()[0].id(), "app-org.test.alpha");
  EXPECT_EQ(service.applications()[0].appInfo()->processID, alpha->processId());
  EXPECT_EQ(service.applications()[0].appInfo()->iconName, std::optional<std::string>("alpha"));
  // Only the server's microphone counts as an input device; monitor sources are not listed.
  ASSERT_EQ(service.inputDevices().size(), 1u);
  const auto* mic = service.inputDevices()[0].deviceInfo();
  EXPECT_EQ(mic->uid, "microphone");
  EXPECT_EQ(mic->name, "Test-Microphone");
  EXPECT_EQ(mic->sampleRate, 48000);
  EXPECT_EQ(mic->channelCount, 1);
  EXPECT_FALSE(service.lastError());
}

TEST_F(SourceDiscoveryTest, ListenerFollowsPlayersAndDevicesComingAndGoing) {
  SourceDiscoveryService service(nullptr, listenerConnect);
  bool done = false;
  service.refresh([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // Created after the first refresh, so the initial fill is not counted.
  QSignalSpy devicesChanged(&service, &SourceDiscoveryService::inputDevicesChanged);

  auto player = server->playTone({.applicationName = "Gamma"});
  // No refresh is called: the listener alone must add and later drop the player.
  ASSERT_TRUE(waitUntil([&] { return hasApplication(service, "Gamma"); }));
  player->kill();
  ASSERT_TRUE(waitUntil([&] { return !hasApplication(service, "Gamma"); }));

  int module = server->addInputDevice("usbmic");
  ASSERT_TRUE(waitUntil([&] { return service.inputDevices().size() == 2; }));
  EXPECT_EQ(service.inputDevices()[1].deviceInfo()->uid, "usbmic");
  server->unloadModule(module);
  ASSERT_TRUE(waitUntil([&] { return service.inputDevices().size() == 1; }));
  // At least one change for the added device and one for its removal.
  EXPECT_GE(devicesChanged.count(), 2);
  EXPECT_FALSE(service.isRefreshing());  // device changes do not count as a full refresh
}

TEST_F(SourceDiscoveryTest, AServerErrorKeepsTheListsAndShowsTheError) {
  auto player = server->playTone({.applicationName = "Delta"});
  SourceDiscoveryService service(nullptr, listenerConnect);
  bool done = false;
  service.refresh([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  ASSERT_EQ(service.applications().size(), 1u);

  server->stop();
  done = false;
  service.refresh([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(service.applications().size(), 1u);  // the previous lists stay
  EXPECT_EQ(service.inputDevices().size(), 1u);
  // The failure is reported through lastError while the old lists stay in place.
  ASSERT_TRUE(service.lastError());
  EXPECT_FALSE(service.lastErrorDescription().isEmpty());
}

TEST_F(SourceDiscoveryTest, AutoRefreshRunsOneLoop) {
  SourceDiscoveryService service(nullptr, listenerConnect);
  QSignalSpy refreshing(&service, &SourceDiscoveryService::isRefreshingChanged);
  // The interval is in seconds; a second start must not leave two loops running.
  service.startAutoRefresh(0.05);
  service.startAutoRefresh(0.05);  // replaces the loop
  EXPECT_TRUE(service.isAutoRefreshing());
  ASSERT_TRUE(waitUntil([&] { return refreshing.count() >= 6; }));  // three refreshes began and ended
  service.stopAutoRefresh();
  EXPECT_FALSE(service.isAutoRefreshing());
  // A refresh may still be running when the loop stops; the count is taken only after it ends.
  ASSERT_TRUE(waitUntil([&] { return !service.isRefreshing(); }));
  const auto count = refreshing.count();
  // With a 0.05 s interval, 200 ms would show several new changes if the loop were still running.
  testsupport::spinFor(200ms);
  EXPECT_EQ(refreshing.count(), count);
}

// A refresh under way when the service goes (the program quits) is waited for: its queries end with their
// connection to the sound server (here a hung one, which answers nothing until the queries' time-out), and
// no thread of the service is left once it is gone.
TEST_F(SourceDiscoveryTest, AQuitWaitsForTheRefreshUnderWay) {
  const auto threads = [] {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::size_t(std::distance(begin(tasks), end(tasks)));
  };
  // Counted before the service exists, so its listener and query threads must all be gone after
  // reset.
  const std::size_t before = threads();
  auto service = std::make_unique<SourceDiscoveryService>(nullptr, listenerConnect);
  ASSERT_TRUE(service->hasDeviceListener());
  server->setAnswering(false);
  bool published = false;
  service->refresh([&] { published = true; });
  // The queries are waiting for the hung server now.
  testsupport::spinFor(300ms);
  // Destruction must wait for the hung queries to end rather than leave their threads behind.
  service.reset();
  EXPECT_LE(threads(), before) << "a query's thread outlived the service";
  server->setAnswering(true);
  testsupport::spinFor(200ms);
  // Even once the server answers again, the destroyed service's refresh callback never runs.
  EXPECT_FALSE(published);
}

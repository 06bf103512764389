#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>

#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Services/Permissions/PermissionService.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "tests/support/PrivateSoundServer.hpp"

using namespace Tonwick;
using testsupport::PrivateSoundServer;
using testsupport::waitUntil;

TEST(PermissionService, AsksTheSoundServerAgainAtEveryCheck) {
  TONWICK_REQUIRE_SOUND_SERVER();
  auto server = std::make_unique<PrivateSoundServer>();
  PermissionService service;
  EXPECT_FALSE(service.screenRecordingGranted());
  EXPECT_FALSE(service.microphoneGranted());
  EXPECT_FALSE(service.isCheckingPermissions());

  bool done = false;
  service.checkAllPermissions([&] { done = true; });
  EXPECT_TRUE(service.isCheckingPermissions());
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_TRUE(service.screenRecordingGranted());
  EXPECT_TRUE(service.microphoneGranted());
  EXPECT_FALSE(service.isCheckingPermissions());

  // The server goes away: nothing is remembered, the next check publishes the new state.
  server->stop();
  QSignalSpy screenChanged(&service, &PermissionService::screenRecordingGrantedChanged);
  done = false;
  service.checkAllPermissions([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(service.screenRecordingGranted());
  EXPECT_FALSE(service.microphoneGranted());
  EXPECT_EQ(screenChanged.count(), 1);
}

TEST(PermissionService, TheMicrophoneCheckNeverOpensTheMicrophone) {
  TONWICK_REQUIRE_SOUND_SERVER();
  PrivateSoundServer server;
  // The server reports every recording stream it opens to its event subscribers, in order. A volume change
  // before and after the checks brackets them.
  const auto events = server.directory() / "events.txt";
  testsupport::ChildProcess watcher({"pactl", "subscribe"}, server.clientEnvironment(), false, events);
  const auto sinkEvents = [&] {
    const std::string seen = foundation::readFile(events);
    std::size_t count = 0;
    for (auto at = seen.find("on sink #"); at != std::string::npos; at = seen.find("on sink #", at + 1))
      ++count;
    return count;
  };
  // The watcher may subscribe late on a busy machine, and a volume set again to the same value is no
  // change the server reports: each try sets a new one.
  int volume = 90;
  ASSERT_TRUE(waitUntil([&] {
    server.pactl(
        {"set-sink-volume", PrivateSoundServer::speakerSink, std::to_string(volume++ % 10 + 85) + "%"});
    return sinkEvents() > 0;
  }));

  PermissionService service;
  for (int check = 0; check < 3; ++check) {
    std::optional<bool> microphone;
    service.checkMicrophonePermission([&](bool granted) { microphone = granted; });
    ASSERT_TRUE(waitUntil([&] { return microphone.has_value(); }));
    EXPECT_TRUE(*microphone);
  }
  const std::size_t before = sinkEvents();
  server.pactl({"set-sink-volume", PrivateSoundServer::speakerSink, "70%"});
  ASSERT_TRUE(waitUntil([&] { return sinkEvents() > before; }));
  EXPECT_EQ(foundation::readFile(events).find("'new' on source-output"), std::string::npos)
      << foundation::readFile(events);
  watcher.terminate();
}

TEST(PermissionService, MicrophoneNeedsAnInputDevice) {
  TONWICK_REQUIRE_SOUND_SERVER();
  PrivateSoundServer server;
  // Without the remap source the server has only monitors: no input device to open.
  for (const auto& line : QString::fromStdString(server.pactl({"list", "short", "modules"})).split('\n')) {
    if (line.contains("module-remap-source")) server.unloadModule(line.split('\t').first().toInt());
  }
  PermissionService service;
  std::optional<bool> microphone, screen;
  service.checkMicrophonePermission([&](bool granted) { microphone = granted; });
  service.checkScreenRecordingPermission([&](bool granted) { screen = granted; });
  ASSERT_TRUE(waitUntil([&] { return microphone && screen; }));
  EXPECT_FALSE(*microphone);
  EXPECT_TRUE(*screen);
  EXPECT_FALSE(service.microphoneGranted());
}

TEST(PermissionService, OpeningTheSettingsChangesNoField) {
  std::vector<PermissionService::PermissionType> opened;
  PermissionService service({[] { return true; }, [] { return false; },
                             [&](PermissionService::PermissionType t) { opened.push_back(t); }});
  service.openSoundSettings(PermissionService::PermissionType::microphone);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], PermissionService::PermissionType::microphone);
  EXPECT_FALSE(service.microphoneGranted());
  EXPECT_FALSE(service.screenRecordingGranted());
}

// A check under way when the service goes (the program quits) is waited for: its probes end with their
// connection to the sound server (here a hung one, which answers nothing until the probes' time-out), and
// no thread of the service is left once it is gone.
TEST(PermissionService, AQuitWaitsForTheChecksUnderWay) {
  TONWICK_REQUIRE_SOUND_SERVER();
  PrivateSoundServer server;
  const auto threads = [] {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::size_t(std::distance(begin(tasks), end(tasks)));
  };
  const std::size_t before = threads();
  auto service = std::make_unique<PermissionService>();
  server.setAnswering(false);
  bool published = false;
  service->checkAllPermissions([&] { published = true; });
  // The probes are waiting for the hung server now.
  testsupport::spinFor(std::chrono::milliseconds(300));
  service.reset();
  EXPECT_LE(threads(), before) << "a probe's thread outlived the service";
  server.setAnswering(true);
  testsupport::spinFor(std::chrono::milliseconds(200));
  EXPECT_FALSE(published);
}

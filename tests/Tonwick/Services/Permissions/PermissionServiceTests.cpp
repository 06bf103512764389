#include <gtest/gtest.h>

#include <QSignalSpy>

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

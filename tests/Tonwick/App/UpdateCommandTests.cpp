// The update command: no source by default, no credential of a configured source in the session log, and
// the automatic checks following their stored switch against a loopback update source.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>

#include "Tonwick/App/UpdateController.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "tests/support/hub/LoopbackHttpServer.hpp"

using namespace Tonwick;

namespace {
std::string logText() {
  std::string text;
  for (const auto& entry : SessionLogger::shared().entries()) text += entry.message + "\n";
  return text;
}
}  // namespace

TEST(UpdateCommand, SaysWhenNoSourceIsConfigured) {
  QTemporaryDir dir;
  UpdateController updates(dir.filePath("Tonwick.conf"));
  EXPECT_EQ(updates.checkNow(), "No update source is configured.");
  updates.checkForUpdates();
  EXPECT_FALSE(updates.canCheckForUpdates());
  ASSERT_TRUE(testsupport::waitUntil([&] { return updates.canCheckForUpdates(); }));
  EXPECT_EQ(updates.message(), "No update source is configured.");
}

TEST(UpdateCommand, CredentialsOfTheSourceNeverReachTheLog) {
  QTemporaryDir dir;
  const QString file = dir.filePath("Tonwick.conf");
  const char* sources[] = {"https://user:s3cret-token@127.0.0.1:1/feed.json",
                           "https://127.0.0.1:1/feed.json?token=s3cret-token",
                           "http://user:s3cret-token@example.org/feed.json"};
  for (const char* source : sources) {
    QSettings(file, QSettings::IniFormat).setValue(UpdateController::kFeedUrl, source);
    UpdateController updates(file);
    SessionLogger::shared().startSession();
    const QString message = updates.checkNow();
    EXPECT_TRUE(message.startsWith("The update check failed")) << message.toStdString();
    EXPECT_FALSE(message.contains("s3cret-token"));
    EXPECT_EQ(logText().find("s3cret-token"), std::string::npos) << source;
    EXPECT_NE(logText().find("Update check failed"), std::string::npos) << source;
  }
}

TEST(UpdateCommand, AutomaticChecksFollowTheStoredSwitch) {
  testsupport::LoopbackHttpServer source(testsupport::LoopbackHttpServer::Security::tls);
  std::atomic<int> feeds{0};
  source.server().Get("/feed.json", [&](const httplib::Request&, httplib::Response& res) {
    ++feeds;
    // The running version: nothing to download.
    const std::string version = QCoreApplication::applicationVersion().toStdString();
    res.set_content(R"({"version":")" + version + R"(","url":"https://127.0.0.1/x.tar.gz","signature":""})",
                    "application/json");
  });
  source.start();

  struct Case {
    const char* name;
    QVariant stored;  // invalid: nothing stored
    bool checks;
  };
  const std::vector<Case> cases = {
      {"default", QVariant(), true}, {"on", true, true}, {"off", false, false}, {"garbage", "maybe", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString file = dir.filePath("Tonwick.conf");
    {
      QSettings settings(file, QSettings::IniFormat);
      settings.setValue(UpdateController::kFeedUrl, QString::fromStdString(source.baseUrl() + "/feed.json"));
      if (c.stored.isValid()) settings.setValue(UpdateController::kAutomaticChecks, c.stored);
    }
    feeds = 0;
    UpdateController updates(file);
    updates.setCertificateAuthorities(testsupport::LoopbackHttpServer::certificatePath());
    EXPECT_EQ(updates.automaticallyChecksForUpdates(), c.checks);
    updates.startAutomaticChecks();
    EXPECT_EQ(updates.automaticChecksScheduled(), c.checks);
    // A check started at start-up is under way at once; none is when the switch is off.
    EXPECT_EQ(updates.canCheckForUpdates(), !c.checks);
    if (c.checks) {
      ASSERT_TRUE(testsupport::waitUntil([&] { return updates.canCheckForUpdates(); }));
      EXPECT_EQ(feeds.load(), 1);
      EXPECT_TRUE(updates.message().endsWith("is up to date.")) << updates.message().toStdString();
    } else {
      EXPECT_EQ(feeds.load(), 0);
    }

    // The switch written from the Updates tab is stored and takes effect at once.
    updates.setAutomaticallyChecksForUpdates(!c.checks);
    EXPECT_EQ(updates.automaticChecksScheduled(), !c.checks);
    EXPECT_EQ(QSettings(file, QSettings::IniFormat).value(UpdateController::kAutomaticChecks).toBool(),
              !c.checks);
  }
}

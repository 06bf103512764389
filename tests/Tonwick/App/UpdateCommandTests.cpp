// The update command: no source by default, no credential of a configured source in the session log, and
// the automatic checks following their stored switch against a loopback update source.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Tonwick/App/UpdateController.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "tests/support/SanitizerTime.hpp"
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

// A quit while the update check waits for its source (a connection gone silent): the check's request ends
// within about a second of the program's end and is waited for, so no thread of it runs on once the
// controller is gone.
TEST(UpdateCommand, AQuitDuringACheckEndsItsRequestAndWaitsForIt) {
  testsupport::LoopbackHttpServer source(testsupport::LoopbackHttpServer::Security::tls);
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  int waiting = 0;
  source.server().Get("/feed.json", [&](const httplib::Request&, httplib::Response& res) {
    // The answer's head goes out, then nothing until released or the connection is closed.
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      std::unique_lock lock(mutex);
      ++waiting;
      while (!release && sink.is_writable()) released.wait_for(lock, std::chrono::milliseconds(50));
      --waiting;
      return false;
    });
  });
  source.start();
  const auto stalled = [&] {
    std::lock_guard lock(mutex);
    return waiting;
  };
  QTemporaryDir dir;
  const QString file = dir.filePath("Tonwick.conf");
  QSettings(file, QSettings::IniFormat)
      .setValue(UpdateController::kFeedUrl, QString::fromStdString(source.baseUrl() + "/feed.json"));
  const auto threads = [] {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::size_t(std::distance(begin(tasks), end(tasks)));
  };
  auto updates = std::make_unique<UpdateController>(file);
  updates->setCertificateAuthorities(testsupport::LoopbackHttpServer::certificatePath());
  updates->checkForUpdates();
  ASSERT_TRUE(testsupport::waitUntil([&] { return stalled() > 0; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(30))))
      << "the check never reached its source";
  // The threads while the check waits (the server's among them): the check's is gone with the controller.
  const std::size_t during = threads();
  const auto bound = std::chrono::milliseconds(int(1000 * testsupport::sanitizerSlowdown));
  const auto started = std::chrono::steady_clock::now();
  updates.reset();
  EXPECT_LE(std::chrono::steady_clock::now() - started, bound + std::chrono::milliseconds(300));
  EXPECT_LT(threads(), during) << "the check's thread outlived the controller";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
}

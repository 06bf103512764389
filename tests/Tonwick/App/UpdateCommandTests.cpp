// The update command: no source by default, and no credential of a configured source in the session log.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "Tonwick/App/UpdateController.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "tests/support/EventLoopWait.hpp"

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

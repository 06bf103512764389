/*
 * Gives each manager test its own temporary folder: HOME and XDG_CONFIG_HOME point into it while
 * the test runs and are restored afterwards, and the settings file path is inside it too.
 */
#pragma once
// A private home, configuration and settings file for each manager test.

#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "tests/support/ScopedEnvironment.hpp"

class ManagerFixture : public testing::Test {
 protected:
  void SetUp() override {
    // Only the home folder is made here; the config folder is not created by this fixture.
    std::filesystem::create_directories(dir.path() / "home");
    env.set("HOME", (dir.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  }
  void TearDown() override { env.restore(); }
  QString settingsFile() const { return QString::fromStdString((dir.path() / "Tonwick.conf").string()); }

  foundation::TemporaryDirectory dir{"tonwick-manager"};
  Tonwick::NotificationCenter center;

 private:
  testsupport::ScopedEnvironment env;
};
